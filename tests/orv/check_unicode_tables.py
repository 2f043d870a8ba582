#!/usr/bin/env python3
"""Re-runs the Unicode table generator and fails on any difference from the committed output."""
import os
import subprocess
import sys
import tempfile

source, ucd, special = sys.argv[1:4]
base = os.path.join(source, 'runtime/orv/src/base')
with tempfile.TemporaryDirectory() as tmp:
    fresh = os.path.join(tmp, 'sl_unicode_data.cpp')
    subprocess.run([sys.executable, os.path.join(source, 'tools/gen_unicode_tables.py'), ucd, special, fresh],
                   check=True)
    for name in ('sl_unicode_data.cpp', 'sl_break_data.cpp'):
        if open(os.path.join(tmp, name), 'rb').read() != open(os.path.join(base, name), 'rb').read():
            sys.exit('the committed %s differs from the generator output; re-run tools/gen_unicode_tables.py' % name)
print('Unicode tables match the generator output')
