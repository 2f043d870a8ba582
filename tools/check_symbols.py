#!/usr/bin/env python3
"""Fails when a library we build defines a global symbol that glibc or libstdc++ also defines, or
when libZephrinWebKit.so exports anything but its list.

The system library's POSIX-named functions live in namespace zlibc; nothing of ours may take over
a C or C++ runtime symbol (malloc, open, operator new, ...). Weak definitions (inline functions and
template instances the compiler emits from the standard headers) are identical copies and are not
counted.

Nothing we build opens a font by path through FreeType or starts FreeType on glibc's heap: fonts
reach FreeType as memory or a stream, over the engine's allocator.
"""
import fnmatch
import concurrent.futures
import os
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


# FreeType functions our libraries may not call.
FORBIDDEN_CALLS = ["FT_New_Face", "FT_Attach_File", "FT_Init_FreeType"]


def undefined(path):
    out = subprocess.run(["nm", "--undefined-only", str(path)], capture_output=True, text=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.split()}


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
        bad += [f"{lib.relative_to(build)}: calls {sym}" for sym in sorted(undefined(lib)) if sym in FORBIDDEN_CALLS]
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
