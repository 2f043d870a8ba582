#!/usr/bin/env python3
"""Re-runs the Unicode table generator and fails on any difference from the committed output."""
import os
import subprocess
import sys
import tempfile

source, ucd, special = sys.argv[1:4]
committed = os.path.join(source, 'runtime/orv/src/base/sl_unicode_data.cpp')
with tempfile.TemporaryDirectory() as tmp:
    fresh = os.path.join(tmp, 'sl_unicode_data.cpp')
    subprocess.run([sys.executable, os.path.join(source, 'tools/gen_unicode_tables.py'), ucd, special, fresh],
                   check=True)
    if open(fresh, 'rb').read() != open(committed, 'rb').read():
        sys.exit('the committed Unicode tables differ from the generator output; re-run tools/gen_unicode_tables.py')
print('Unicode tables match the generator output')
