#!/usr/bin/env python3
"""Fails when a program runs on another heap than docs/ARCHITECTURE.md says, or on one it does not say.

The table between the markers "heaps: begin" and "heaps: end" in the architecture notes names the
programs, in as many rows per heap as there are reasons, (exact names, or patterns with *; an exact name wins) on the main heap and on glibc.
Every executable built is looked up in it. A program runs on the main heap when it links the main
heap's seam (zlibc::malloc_reaches_main_heap defined by it, not by zlibc's weak default); a test
program is also asked at run time (ZEPHRIN_REPORT_HEAP=1: it answers whether a block from
zlibc::malloc lies in the main heap).

Usage: check_heaps.py BUILD_DIR ARCHITECTURE_MD
"""
import concurrent.futures
import fnmatch
import os
import re
import subprocess
import time
import sys
from pathlib import Path

PROBE = "_ZN5zlibc24malloc_reaches_main_heapEv"


def table(doc):
    text = Path(doc).read_text()
    section = text.split("heaps: begin", 1)[1].split("heaps: end", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 2 and cells[0] in ("main", "glibc"):
            rows.setdefault(cells[0], []).extend(re.findall(r"`([^`]+)`", cells[1]))
    return rows


def declared(name, rows):
    for heap, names in rows.items():
        if name in names:
            return heap
    for heap, names in rows.items():
        if any(fnmatch.fnmatchcase(name, n) for n in names if "*" in n):
            return heap
    return None


def linked(path):
    out = subprocess.run(["nm", "--defined-only", str(path)], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == PROBE:
            return "main" if parts[1] == "T" else "glibc"
    return "glibc"


def executables(build):
    for path in sorted(build.rglob("*")):
        if not path.is_file() or not os.access(path, os.X_OK) or path.suffix in (".so", ".sh", ".py"):
            continue
        if "CMakeFiles" in path.parts:
            continue
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        yield path


def main():
    build, doc = Path(sys.argv[1]), sys.argv[2]
    rows = table(doc)
    def check(path):
        name = path.name
        want = declared(name, rows)
        if want is None:
            return f"{name}: not in the heap table of {doc}"
        got = linked(path)
        if got == want and name.endswith("_test"):
            env = dict(os.environ, ZEPHRIN_REPORT_HEAP="1")
            got = subprocess.run([str(path)], capture_output=True, text=True, env=env, timeout=120).stdout.strip()
        if got != want:
            return f"{name}: runs on {got or 'nothing it could tell'}, the table says {want}"
        return None

    programs = list(executables(build))
    tests = sum(1 for p in programs if p.name.endswith("_test"))
    started = time.monotonic()
    # Says what it does: this takes a while (nm on every program, each test program run once).
    print(f"checking the heap of {len(programs)} programs against {doc}: nm on each, and each of the "
          f"{tests} test programs run once with ZEPHRIN_REPORT_HEAP=1", flush=True)
    # Every program at once: each is started and its symbols read, which adds up over hundreds.
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        errors = [e for e in pool.map(check, programs) if e]
    for e in errors:
        print(e)
    print(f"{len(programs)} programs checked in {time.monotonic() - started:.0f} s, {len(errors)} not as documented",
          flush=True)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
