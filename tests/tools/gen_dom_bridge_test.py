#!/usr/bin/env python3
"""The DOM table generator stops on a faulty row and names it; the real tables pass."""
import subprocess
import sys
import tempfile
from pathlib import Path

source = Path(sys.argv[1])
generator = source / "tools/gen_dom_bridge.py"
interfaces = source / "players/webkit/src/dom/interfaces.tsv"
HEADER = "# interface\tmember\tkind\tname\tbinding\targuments\tresult\n"
CASES = [
    ("Node\t19\tget\tnodeName\t-\t-\tstring\nNode\t19\tget\tnodeName\t-\t-\tstring\n", "duplicate request id 0x8119"),
    ("Node\t0\tget\tnodeName\t-\t-\tstring\n", "member 0 outside Node's range"),
    ("NodeList\t3\tget\tlength\t-\t-\tint\n", "member 3 outside NodeList's range"),
    ("DOMWindow\t6\top\tx\t-\t-\tnone\n", "member 6 outside DOMWindow's range"),
    ("Node\t19\tget\tnodeName\t-\t-\tstrng\n", "unknown type word 'strng'"),
    ("Node\t38\top\taddEventListener\t-\tstring type,listener l,bool c\tnone\n", "'listener' has no reader yet"),
    ("Node\t4\top\tappendChild\t-\tfilter f\tNode\n", "'filter' has no reader yet"),
    ("Nod\t4\top\tappendChild\t-\t-\tNode\n", "unknown interface 'Nod'"),
]
failures = 0
with tempfile.TemporaryDirectory() as tmp:
    for rows, expected in CASES:
        table = Path(tmp) / "requests.tsv"
        table.write_text(HEADER + rows)
        run = subprocess.run([sys.executable, str(generator), "--interfaces", str(interfaces), "--requests", str(table),
                              "--bridge", str(Path(tmp) / "out.cpp")], capture_output=True, text=True)
        row = len(rows.splitlines()) + 1
        if run.returncode == 0 or expected not in run.stderr or f"requests.tsv:{row}:" not in run.stderr:
            print(f"not refused as expected ({expected}, row {row}): rc={run.returncode} {run.stderr.strip()}")
            failures += 1
    good = subprocess.run([sys.executable, str(generator), "--interfaces", str(interfaces), "--requests",
                           str(source / "players/webkit/src/dom/requests.tsv"), "--bridge", str(Path(tmp) / "ok.cpp")],
                          capture_output=True, text=True)
    if good.returncode != 0:
        print("the real tables were refused: " + good.stderr)
        failures += 1
sys.exit(1 if failures else 0)
