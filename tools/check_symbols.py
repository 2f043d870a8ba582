#!/usr/bin/env python3
"""Fails when a library we build defines a global symbol that glibc or libstdc++ also defines, or
when libZephrinWebKit.so exports anything but its list.

The system library's POSIX-named functions live in namespace zlibc; nothing of ours may take over
a C or C++ runtime symbol (malloc, open, operator new, ...). Weak definitions (inline functions and
template instances the compiler emits from the standard headers) are identical copies and are not
counted.

Nothing we build (tests and benchmarks aside) opens a font by path through FreeType or starts
FreeType on glibc's heap: fonts reach FreeType as memory or a stream, over the engine's allocator.
FreeType's roads to a file by its path are FT_New_Face and FT_Attach_File, and FT_Open_Face and
FT_Attach_Stream with FT_OPEN_PATHNAME in their FT_Open_Args (its own stream opener is not
exported). No object may call the first two, nor FT_Attach_Stream; FT_Open_Face only the object of
the one source that opens faces from a stream, and that source may fill its FT_Open_Args (made
empty, `{}`) with FT_OPEN_STREAM only.
"""
import fnmatch
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

RUNTIME_LIBS = ["libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0", "libdl.so.2"]
STRONG = set("TDBRGSC")


def lib_path(name):
    out = subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True).stdout.strip()
    return out if out and Path(out).exists() else None


def defined(path, dynamic):
    args = ["nm", "--defined-only", "-g"] + (["-D"] if dynamic else []) + [str(path)]
    out = subprocess.run(args, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and len(parts[-2]) == 1:
            syms[parts[-1].split("@")[0]] = parts[-2]
    return syms


# What libZephrinWebKit.so may export (demangled names), and what it must.
EXPORTED = ["main", "OSNDKApiVersion", "zephrin*", "Raster*", "Qwi*", "Qgi*", "Qdi*", "Qpi*", "MemoryManager::S*",
            "zlibc::*", "Zephrin::Platform::*", "TextAPI::*", "GetEncryptionInfoFromZephrinBridge*",
            "Zephrin::Runtime::freeEncryptionInfo*",
            # The EGL front-end's 19 exported operations.
            "eglGetError", "eglGetDisplay", "eglInitialize", "eglTerminate", "eglBindAPI", "eglChooseConfig",
            "eglGetConfigAttrib", "eglCreateWindowSurface", "eglCreatePbufferSurface",
            "eglCreatePbufferFromClientBuffer", "eglDestroySurface", "eglQuerySurface", "eglSwapBuffers",
            "eglCreateContext", "eglDestroyContext", "eglMakeCurrent", "eglGetCurrentContext",
            "eglGetCurrentDisplay", "eglGetCurrentSurface",
            # The graphics kit's OpenVG functions, which the library exports for the engine.
            "vg*"]
ENTRY_POINTS = ["main", "OSNDKApiVersion", "zephrin_main(int, char**)", "zephrinMalloc(unsigned long)",
                "QpiBirth(MemoryManager*, MemReader*)", "MemoryManager::S(bool)", "zlibc::malloc(unsigned long)"]


# FreeType functions no object of ours may call, and the one that only the stream opener may.
FORBIDDEN_CALLS = ["FT_New_Face", "FT_Attach_File", "FT_Attach_Stream", "FT_Init_FreeType"]
ARGS_OPENER = "FT_Open_Face"
STREAM_OPENER = "runtime/orv/src/freetype/or_freetype_face.cpp"
# Objects built into these folders of the build are programs that test or measure against
# FreeType itself (and the tools that make test fonts from FreeType's faces).
NOT_OURS = ("tests", "bench")


def undefined(path):
    out = subprocess.run(["nm", "--undefined-only", str(path)], capture_output=True, text=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.split()}


def compiled_objects(build, source):
    """(object relative to the build, source relative to the checkout) of every compile of the
    build, from its compile database: the objects the build makes now, each with its source."""
    objects = []
    for entry in json.loads((build / "compile_commands.json").read_text()):
        args = shlex.split(entry["command"])
        if "-o" not in args:
            continue
        obj = (Path(entry["directory"]) / args[args.index("-o") + 1]).resolve()
        try:
            obj = obj.relative_to(build.resolve())
        except ValueError:
            pass
        try:
            rel = Path(entry["file"]).resolve().relative_to(source.resolve()).as_posix()
        except ValueError:
            rel = entry["file"]
        objects.append((obj, rel))
    return objects


def opens_streams_only(text):
    """What in the stream opener's source could give FreeType a path: an FT_OPEN_ flag other than
    FT_OPEN_STREAM, a pathname, FT_Open_Args not made empty or whose flags get anything else."""
    bad = [f"uses {flag}" for flag in sorted(set(re.findall(r"\bFT_OPEN_\w+", text))) if flag != "FT_OPEN_STREAM"]
    if re.search(r"\bpathname\b", text):
        bad.append("names a pathname")
    declared = re.findall(r"\bFT_Open_Args\s*([*&]?)\s*(\w+)\s*([^;,)]*)", text)
    for pointer, name, init in declared:
        if pointer or init.strip() != "{}":
            bad.append(f"FT_Open_Args {pointer}{name} is not made empty ({{}})")
        for value in re.findall(rf"\b{name}\s*(?:\.|->)\s*flags\s*([^;]*);", text):
            if re.sub(r"\s+", "", value) != "=FT_OPEN_STREAM":
                bad.append(f"{name}.flags {value.strip()}")
    if not declared:
        bad.append("fills no FT_Open_Args of its own")
    return bad


def freetype_roads(objects, source, calls):
    """Problems of the objects (object in the build, source) whose undefined symbols are `calls`
    (one set each)."""
    bad = []
    for (obj, rel), needs in zip(objects, calls):
        if obj.parts[:1] and obj.parts[0] in NOT_OURS:
            continue
        bad += [f"{rel}: calls {sym}" for sym in FORBIDDEN_CALLS if sym in needs]
        if ARGS_OPENER in needs:
            if rel != STREAM_OPENER:
                bad.append(f"{rel}: calls {ARGS_OPENER} (only {STREAM_OPENER} opens faces from a stream)")
            else:
                bad += [f"{rel}: {problem}" for problem in opens_streams_only((source / rel).read_text())]
    return bad


def check_library(path, runtime):
    """Problems of the shared library's dynamic table."""
    raw = defined(path, True)
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", str(path)], capture_output=True, text=True).stdout
    names = [line.split(maxsplit=2)[2] for line in out.splitlines() if len(line.split(maxsplit=2)) == 3]
    bad = [f"{path.name}: exports runtime symbol {sym}" for sym in raw if sym in runtime]
    bad += [f"{path.name}: exports {name}" for name in names
            if not any(fnmatch.fnmatchcase(name, pattern) for pattern in EXPORTED)]
    bad += [f"{path.name}: missing entry point {name}" for name in ENTRY_POINTS if name not in names]
    return bad


def main():
    build = Path(sys.argv[1])
    runtime = set()
    for name in RUNTIME_LIBS:
        p = lib_path(name)
        if p:
            runtime |= set(defined(p, True))
    ours = [p for p in build.rglob("*.a") if "tests" not in p.relative_to(build).parts[:1]]
    ours += [p for p in build.rglob("lib*.so") if "tests" not in p.relative_to(build).parts[:1]]
    bad = []
    ours = sorted(ours)
    # nm over every library at once (the libraries are many and large).
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        symbols = list(pool.map(lambda lib: defined(lib, lib.suffix == ".so"), ours))
    for lib, table in zip(ours, symbols):
        for sym, kind in table.items():
            if kind in STRONG and sym in runtime:
                bad.append(f"{lib.relative_to(build)}: {sym} ({kind})")
    source = Path(__file__).resolve().parent.parent
    objects = compiled_objects(build, source)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        calls = list(pool.map(lambda entry: undefined(build / entry[0]), objects))
    bad += freetype_roads(objects, source, calls)
    for lib in ours:
        if lib.name == "libZephrinWebKit.so":
            bad += check_library(lib, runtime)
    if bad:
        print("symbols that shadow the C or C++ runtime, leave the library's export list or are forbidden calls:")
        print("\n".join(bad))
        return 1
    print(f"checked {len(ours)} libraries against {len(runtime)} runtime symbols: none shadowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
