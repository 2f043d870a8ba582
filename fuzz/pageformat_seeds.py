#!/usr/bin/env python3
"""Writes the seed corpus of pageformat_fuzz under the directory given: the demo's page and small
pages with every attribute, entities, unclosed tags, nested bands and pictures (valid, out of
range, relative and absolute URLs), and a page of 256 KiB of unclosed titles (whose parse must
cost in proportion to its size: a search per title took over a minute)."""
import sys
from pathlib import Path

SEEDS = {
    "bands": '<html><head><title> T </title></head><body bgcolor="#102030">'
             '<div bgcolor="#ff8000" height="20">a</div><div bgcolor="#00c0ff" height="300">b</div></body>',
    "text": '<div bgcolor="#ffffff" height="40" color="#102030" size="20" font="Garuda" '
            'style="bold|italic underline">Tea &amp; cake &lt;b&gt; &quot;q&quot; &amp</div>',
    "nested": '<div bgcolor="#010203" height="9">x<div bgcolor="#040506" height="3">y</div>z</DIV>',
    "broken": '<div bgcolor="#010203" height="9" size="999" color="#zz">a <b unclosed',
    "pictures": 'file:///demo/index.html\n<div bgcolor="#e2e8f0" height="120">'
                '<img src="pictures/a.qpi" width="104" height="78"><IMG SRC="/b.qgi" Width="9" height="2049">'
                '<img src="http://127.0.0.1:8080/c.qdi" width="2048" height="1"/><img src="" width="1" height="1">'
                '<img width="5" height="5" src="//host/d.qwi">x<img src="e" width="0" height="3"></div>',
    "utf8": '<div bgcolor="#fdf6e3" height="50">\u039a\u03b1\u03bb\u03b7 \u043f\u0440\u0438 '
            '\u0645\u0631\u062d\u0628\u0627 \u0e20\u0e32\u0e29\u0e32 \ud55c \u4e2d</div>',
    "titles": "<title>" * (256 * 1024 // 7),
}

folder = Path(sys.argv[1]) / "pageformat_fuzz"
folder.mkdir(parents=True, exist_ok=True)
for name, text in SEEDS.items():
    (folder / name).write_bytes(text.encode("utf-8"))
demo = Path(__file__).resolve().parent.parent / "demo" / "site" / "index.html"
(folder / "demo").write_bytes(demo.read_bytes())
