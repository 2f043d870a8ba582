#!/usr/bin/env python3
"""Writes the seed corpus of charset_fuzz and feed_fuzz under the directory given."""
import sys
from pathlib import Path

SEEDS = {
    "charset_fuzz": {
        "utf8": b"\x00\x00caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\xa0\x80 \x82\x80",
        "table": b"\x01\x05\xd6\xd0\xce\xc4abc\x81",
        "corrupt": b"\x02\x07\x00\x30\xff\xff\x00\x00\x81\x40",
        "jis": b"\x03\x40\x1b$B4A\x1b(Bab\x1b(J\x5c\x7e",
    },
    # Feeds: the kind and the event inside which the chain is deleted (none for 0), then how the
    # response arrives (pieces, a sniffed type, a redirect after the first piece).
    "feed_fuzz": {
        "rss": b"\x00\x00<rss><channel><title>T</title><link>http://a/</link><item><title>I</title>"
               b"<description>&lt;b onclick=x&gt;d&lt;/b&gt;</description>"
               b"<enclosure url=\"http://a/b.png\" type=\"image/png\"/></item></channel></rss>",
        "rdf": b"\x01\x01<RDF><channel><title>T</title></channel><item><title>I</title><link>javascript:x</link></item></RDF>",
        "atom": b"\x02\x02<feed><title>A</title><entry xml:base=\"b\"><link href=\"p\"/><content type=\"xhtml\">"
                b"<div><a href=\"x\">y</a></div></content></entry></feed>",
        "latin1": b"\x03\x00<rss><channel><title>caf\xe9</title></channel></rss>",
        "rss-deleted-in-a-header": b"\x0c\x03<rss><channel><title>T</title><item><title>I</title></item></channel></rss>",
        "atom-redirect-deleted": b"\x16\x13<feed><title>A</title><entry><title>E</title></entry></feed>",
        "sniffed-html-deleted": b"\x10\x2a<rss><channel><title>T</title></channel></rss>",
    },
}

for target, files in SEEDS.items():
    folder = Path(sys.argv[1]) / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (folder / name).write_bytes(data)
