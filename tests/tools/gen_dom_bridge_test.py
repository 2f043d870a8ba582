#!/usr/bin/env python3
"""The DOM table generator stops on a faulty row or interface and names it; the real tables pass."""
import subprocess
import sys
import tempfile
from pathlib import Path

source = Path(sys.argv[1])
generator = source / "tools/gen_dom_bridge.py"
interfaces = source / "players/webkit/src/dom/interfaces.tsv"
requests = source / "players/webkit/src/dom/requests.tsv"
HEADER = "# interface\tmember\tkind\tname\tbinding\targuments\tresult\timpl\n"
# Faulty rows, each in a table of its own (the row is named by its line).
ROW_CASES = [
    ("Node\t19\tget\tnodeName\t-\t-\tstring\t-\nNode\t19\tget\tnodeName\t-\t-\tstring\t-\n", "duplicate request id 0x8119"),
    ("Node\t0\tget\tnodeName\t-\t-\tstring\t-\n", "member 0 outside Node's range"),
    ("NodeList\t3\tget\tlength\t-\t-\tint\t-\n", "member 3 outside NodeList's range"),
    ("DOMWindow\t6\top\tx\t-\t-\tnone\t-\n", "member 6 outside DOMWindow's range"),
    ("Node\t19\tget\tnodeName\t-\t-\tstrng\t-\n", "unknown type word 'strng'"),
    ("Element\t2\top\tx\t-\tstring type, listener l, bool c\tnone\t-\n", "'listener' has no reader for a Element target"),
    ("Node\t4\top\tappendChild\t-\tfilter f\tNode\t-\n", "'filter' has no reader for a Node target"),
    ("Nod\t4\top\tappendChild\t-\t-\tNode\t-\n", "unknown interface 'Nod'"),
    ("Node\t16\top\tgetFeature\t-\t-\tNode\t-\n", "Node +16 is a row and listed unhandled"),
    ("Node\t19\tget\tnodeName\t-\t-\tstring\n", "eight columns expected"),
    ("HTMLOptionsCollection\t1\top\titem\tNodeList::item\tint index\tNode\t-\n",
     "'NodeList' is not HTMLOptionsCollection or one of its bases"),
    ("HTMLCollection\t1\top\titem\t-\tint index\tNode\t-\n"
     "HTMLOptionsCollection\t1\top\titem\tWebDOMHTMLCollection::item\tint index\tNodeList\t-\n",
     "HTMLCollection::item differs from an earlier row"),
    ("HTMLBodyElement\t2\top\taLink\t-\t-\tstring\treflect\n", "only a string, bool or int attribute reflects"),
    ("HTMLFormElement\t3\tget\telements\t-\t-\tHTMLCollection\treflect\n",
     "only a string, bool or int attribute reflects"),
]


def run(tmp, interfaces_text, requests_text):
    i = Path(tmp) / "interfaces.tsv"
    r = Path(tmp) / "requests.tsv"
    i.write_text(interfaces_text)
    r.write_text(requests_text)
    return subprocess.run([sys.executable, str(generator), "--interfaces", str(i), "--requests", str(r),
                           "--bridge", str(Path(tmp) / "out.cpp")], capture_output=True, text=True)


def interface_line(text, name, column, value):
    out = []
    for line in text.splitlines():
        cols = line.split("\t")
        if not line.startswith("#") and cols[1] == name:
            cols[column] = value
        out.append("\t".join(cols))
    return "\n".join(out) + "\n"


failures = 0
real_interfaces = interfaces.read_text()
real_requests = requests.read_text()
with tempfile.TemporaryDirectory() as tmp:
    for rows, expected in ROW_CASES:
        # A row fault stops the generator before the counts are checked.
        result = run(tmp, real_interfaces, HEADER + rows)
        row = len(rows.splitlines()) + 1
        if result.returncode == 0 or expected not in result.stderr or f"requests.tsv:{row}:" not in result.stderr:
            print(f"not refused as expected ({expected}, row {row}): rc={result.returncode} {result.stderr.strip()}")
            failures += 1
    # Counts: (interfaces, requests, expected message).
    without_one = "".join(l + "\n" for l in real_requests.splitlines() if not l.startswith("Node\t37\t"))
    COUNT_CASES = [
        (real_interfaces, without_one, "interface Node: count 37 but 36 rows"),
        (interface_line(real_interfaces, "Node", 5, "-"), real_requests, "interface Node: 37 rows but no count"),
        (interface_line(real_interfaces, "Node", 6, "16-17"), real_requests, "interface Node: member +18 is neither"),
        (interface_line(real_interfaces, "Text", 5, "4"), real_requests, "interface Text: count 4 but 3 rows"),
    ]
    for interfaces_text, requests_text, expected in COUNT_CASES:
        result = run(tmp, interfaces_text, requests_text)
        if result.returncode == 0 or expected not in result.stderr:
            print(f"not refused as expected ({expected}): rc={result.returncode} {result.stderr.strip()}")
            failures += 1
    good = run(tmp, real_interfaces, real_requests)
    if good.returncode != 0:
        print("the real tables were refused: " + good.stderr)
        failures += 1
sys.exit(1 if failures else 0)
