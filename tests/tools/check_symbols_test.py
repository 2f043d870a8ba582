#!/usr/bin/env python3
"""The symbol check's FreeType roads: only the stream opener may call FT_Open_Face, and only with
empty FT_Open_Args flagged FT_OPEN_STREAM; FT_New_Face, FT_Attach_File, FT_Attach_Stream and
FT_Init_FreeType nowhere but in what is built into the build's tests and benchmarks; objects come
from the compile database."""
import json
import sys
import tempfile
from pathlib import Path

source = Path(sys.argv[1])
sys.path.insert(0, str(source / "tools"))
import check_symbols as cs  # noqa: E402

failures = []


def expect(what, got, wanted):
    if got != wanted:
        failures.append(f"{what}: {got!r}, expected {wanted!r}")


opener = (source / cs.STREAM_OPENER).read_text()
expect("the stream opener as it is", cs.opens_streams_only(opener), [])
# Each edit of the opener's arguments that could give FreeType a path, and what is said of it.
EDITS = [
    ("args.flags = FT_OPEN_STREAM;", "args.flags = FT_OPEN_PATHNAME;", "uses FT_OPEN_PATHNAME"),
    ("args.flags = FT_OPEN_STREAM;", "args.flags = 4;", "args.flags = 4"),
    ("args.flags = FT_OPEN_STREAM;", "args.flags = FT_OPEN_STREAM; args.flags |= 4;", "args.flags |= 4"),
    ("args.stream = &stream;", "args.pathname = name;", "names a pathname"),
    ("FT_Open_Args args{};", "FT_Open_Args args{4};", "FT_Open_Args args is not made empty ({})"),
    ("FT_Open_Args args{};", "FT_Open_Args args = Path();", "FT_Open_Args args is not made empty ({})"),
]
for old, new, said in EDITS:
    if old not in opener:
        failures.append(f"the stream opener no longer has {old!r}")
        continue
    problems = cs.opens_streams_only(opener.replace(old, new))
    if said not in problems:
        failures.append(f"{new!r}: {problems!r} does not say {said!r}")

# Which objects may call what (the calls given, as nm would list them).
objects = [
    (Path("runtime/orv/src/render/a.o"), cs.STREAM_OPENER),
    (Path("runtime/orv/src/render/b.o"), "runtime/orv/src/render/or_engine.cpp"),
    (Path("sim/host/c.o"), "sim/host/tool.cpp"),
    (Path("tests/orv/d.o"), "tests/orv/freetype_test.cpp"),
    (Path("tests/orv/f.o"), "runtime/orv/tools/orvfont.cpp"),
    (Path("bench/render/e.o"), "tests/orv/support/cbtf_writer.cpp"),
]
calls = [
    {"FT_Open_Face", "FT_New_Memory_Face"},
    {"FT_Open_Face", "FT_Attach_Stream"},
    {"FT_New_Face", "FT_Init_FreeType", "FT_Attach_File"},
    {"FT_New_Face", "FT_Open_Face"},
    {"FT_Init_FreeType", "FT_New_Face"},
    {"FT_Init_FreeType", "FT_New_Memory_Face"},
]
expect("roads", sorted(cs.freetype_roads(objects, source, calls)), sorted([
    f"runtime/orv/src/render/or_engine.cpp: calls FT_Open_Face (only {cs.STREAM_OPENER} opens faces from a stream)",
    "runtime/orv/src/render/or_engine.cpp: calls FT_Attach_Stream",
    "sim/host/tool.cpp: calls FT_New_Face",
    "sim/host/tool.cpp: calls FT_Attach_File",
    "sim/host/tool.cpp: calls FT_Init_FreeType",
]))

with tempfile.TemporaryDirectory() as tmp:
    build = Path(tmp)
    (build / "compile_commands.json").write_text(json.dumps([
        {"directory": str(build), "file": str(source / cs.STREAM_OPENER),
         "command": f"c++ -DX -o runtime/x.cpp.o -c {source / cs.STREAM_OPENER}"},
        {"directory": str(build), "file": str(source / "tests/t.cpp"), "command": "c++ -c tests/t.cpp"},
    ]))
    expect("compile database", cs.compiled_objects(build, source), [(Path("runtime/x.cpp.o"), cs.STREAM_OPENER)])

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("the FreeType roads are checked")
