#!/usr/bin/env python3
"""Writes the seed corpus of css_sheet_fuzz under the directory given: style sheets with every rule
kind, values of every kind, nesting and broken text."""
import sys
from pathlib import Path

SEEDS = {
    "kinds": '@charset "utf-8"; @import url("a.css") print; p.x { color: red; margin: 2px !important }'
             ' @media tv, print { div { color: blue } } @font-face { font-family: f } @page :first { margin: 1in }'
             ' @unknown stuff;',
    "values": "a { width: 1.5px; b: rgb(1, 2, 3); c: rect(1px, 2px, 3px, 4px); d: counter(x, upper-roman);"
              " e: counters(y, \".\"); f: url(\"i.png\"); g: attr(title); h: \"s\"; i: #abc; j: 1px 2px, 3em; k: inherit }",
    "nested": "@media a { @media b { @media c { p { x: 1 } } } }",
    "broken": "p { color: red ; } } { @media { a { b: \"} c {",
    "comments": "/* a */ <!-- p { x: 1 } --> /* open",
}

folder = Path(sys.argv[1]) / "css_sheet_fuzz"
folder.mkdir(parents=True, exist_ok=True)
for name, text in SEEDS.items():
    (folder / name).write_text(text)
