#!/usr/bin/env python3
"""Re-runs the Unicode table generator and fails on any difference from the committed output."""
import os
import subprocess
import sys
import tempfile

source, ucd, special = sys.argv[1:4]
tree = os.path.join(source, 'runtime/orv/src')
with tempfile.TemporaryDirectory() as tmp:
    fresh = os.path.join(tmp, 'base', 'sl_unicode_data.cpp')
    os.makedirs(os.path.dirname(fresh))
    subprocess.run([sys.executable, os.path.join(source, 'tools/gen_unicode_tables.py'), ucd, special, fresh],
                   check=True)
    for name in ('base/sl_unicode_data.cpp', 'base/sl_break_data.cpp', 'render/or_arabic_forms.cpp'):
        if open(os.path.join(tmp, name), 'rb').read() != open(os.path.join(tree, name), 'rb').read():
            sys.exit('the committed %s differs from the generator output; re-run tools/gen_unicode_tables.py' % name)
print('Unicode tables match the generator output')
