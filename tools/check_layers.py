#!/usr/bin/env python3
"""Fails when a source includes a header of an area it may not include, or a library links one.

LAYERS is the one table of the areas, bottom up: each row names an area, the folders that hold
it, and the areas it may include. An area may include only areas listed before it, so the graph
has no cycle (checked too). A quoted include is resolved to the area that holds the header: the
including file's own area when its folder has it, else the one area that has a header at that
path. The CMake targets an area's folders define may link only the targets of the areas it may
include. Tests, benchmarks and fuzz targets are above every area and are not checked.

Usage: check_layers.py SOURCE_DIR           check every area
       check_layers.py SOURCE_DIR --graph   print each area's includes as found
"""
import re
import sys
from pathlib import Path

# (area, folders, the areas right below it). An area may include those and whatever they may
# include. Keep docs/ARCHITECTURE.md's drawing in step.
LAYERS = [
    ("hostabi", ["libc/include/zlibc/host_abi.h"], []),
    # What the programs a person runs share (files, PNG output): plain Linux, below every tool.
    ("ztools", ["tools/support"], []),
    ("simhost", ["sim/host"], ["hostabi"]),
    # zephrin-sim: the simulator program over the simulated host, for people and tests.
    ("simtools", ["sim/host/tools"], ["simhost", "ztools"]),
    ("zutf8", ["zutf8"], []),
    ("zlibc", ["libc"], ["hostabi", "zutf8"]),
    ("zmemory", ["webkitsupport/platform/memorymanagement"], ["zlibc"]),
    ("zutil", ["util"], ["zlibc"]),
    ("zplatform", ["webkitsupport/platform"], ["zmemory", "zutil"]),
    ("zgraphics", ["graphics/include", "graphics/src"], ["zplatform"]),
    ("zbridge", ["bridge"], ["zutil"]),
    # The engine's records are the platform's (geometry, array holders).
    ("engine", ["engine"], ["zplatform"]),
    ("orvbase", ["runtime/orv/src/base"], ["zlibc"]),
    ("orvrender", ["runtime/orv/src"], ["zutil", "orvbase"]),
    # The platform text module: the text engine over the platform (font files through the page pool).
    ("zplatform_text", ["webkitsupport/platform/text"], ["zplatform", "orvrender"]),
    # The platform's upper services (streams and network, charsets and feeds, timers, graphics
    # buffers), which may need the text engine's base; the buffers draw with the raster operations.
    ("zplatform_services", ["webkitsupport/platform/services"], ["zgraphics", "zplatform", "orvbase"]),
    # The services' tools (codectool): run on the simulated host, never in the library.
    ("servicestools", ["webkitsupport/platform/services/tools"], ["zplatform_services", "simhost", "ztools"]),
    ("imagecodecs", ["imagecodecs/include", "imagecodecs/src"], ["zutil", "engine"]),
    ("zdatabase", ["vendor/sqlite/include", "vendor/sqlite/src"], ["zmemory", "zutil"]),
    # The graphics kit stand-in runs on the porting layer and the native window layer.
    ("simgfxkit", ["sim/gfxkit"], ["zgraphics"]),
    # The text engine's OpenVG call table over the EGL front-end and the kit (header only): what the
    # library installs at load, and what tests and the text demo install.
    ("kitopenvg", ["library/include"], ["orvrender", "simgfxkit"]),
    # The text demo: the platform text module on the simulated host, for people and tests.
    ("texttools", ["webkitsupport/platform/text/tools"], ["zplatform_text", "kitopenvg", "simhost", "ztools"]),
    # The stand-in loads pages through the platform's streams, draws through the kit's OpenVG,
    # sets its text through the platform text module and decodes its pictures with the codecs.
    ("simengine", ["sim/engine"], ["engine", "zplatform_services", "simgfxkit", "zplatform_text", "imagecodecs"]),
    # The raster scene tool: for people and tests, never in the library.
    ("gfxscene", ["graphics/tools"], ["simgfxkit", "simhost", "ztools"]),
    ("simjava", ["sim/java"], ["simhost", "zbridge", "ztools"]),
    # Encoders and the codec tool: for tests, seeds, benchmarks and people, never in the library.
    ("qovencoders", ["imagecodecs/encoders", "imagecodecs/tools"], ["imagecodecs", "simengine", "simhost", "ztools"]),
    # zephrin-encdb: SQL on an encrypted database through the layer, on the simulated host.
    ("zdatabase_tools", ["vendor/sqlite/tools"], ["zdatabase", "simhost", "ztools"]),
    # Start-up, players and the command and data bridges; libZephrinWebKit.so is built from them.
    ("zplayers", ["players/webkit/src"],
     ["zgraphics", "zbridge", "orvrender", "zplatform_services", "imagecodecs", "zdatabase"]),
]

# Headers generated into the build tree, by the area that holds them.
GENERATED_HEADERS = {"engine/WebDOMClasses.h": "engine"}

# Targets that stand for an area other than the folder that defines them.
TARGET_AREAS = {"zlibc_abi": "hostabi", "simengine_reader": "engine", "zephrin-sim": "simtools"}

SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
TARGET = re.compile(r"add_(?:library|executable)\(\s*([\w-]+)")
LINK = re.compile(r"target_link_libraries\(\s*([\w-]+)([^)]*)\)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def check_table():
    """Every area's areas below are listed before it, so the graph has no cycle."""
    seen = set()
    errors = []
    for name, _, deps in LAYERS:
        for dep in deps:
            if dep not in seen:
                errors.append(f"table: {name} lists {dep}, which is not below it")
        seen.add(name)
    return errors


def closure():
    """Each area and everything it may include, directly or through the areas below it."""
    allowed = {}
    for name, _, deps in LAYERS:
        allowed[name] = set(deps)
        for dep in deps:
            allowed[name] |= allowed.get(dep, set())
    return allowed


def area_of(relative, folders):
    """The area whose folder holds the file (the longest folder that matches)."""
    best, length = None, -1
    for name, paths in folders:
        for folder in paths:
            if (relative == folder or relative.startswith(folder + "/")) and len(folder) > length:
                best, length = name, len(folder)
    return best


def check_links(source, folders, allowed):
    """Every link between two areas' targets goes downward."""
    lists = []
    for path in source.rglob("CMakeLists.txt"):
        relative = path.parent.relative_to(source).as_posix()
        if relative.split("/")[0].startswith("build"):
            continue
        area = area_of(relative, folders)
        if area is not None:
            lists.append((relative, area, path.read_text()))
    targets = {}
    for _, area, text in lists:
        for name in TARGET.findall(text):
            targets[name] = TARGET_AREAS.get(name, area)
    errors = []
    for relative, _, text in lists:
        for name, rest in LINK.findall(text):
            area = targets.get(name)
            if area is None:
                continue
            for dep in rest.split():
                below = targets.get(dep)
                if below is not None and below != area and below not in allowed[area]:
                    errors.append(f"{relative}/CMakeLists.txt: {name} ({area}) links {dep} ({below}), which it may not")
    return errors


def main():
    source = Path(sys.argv[1]).resolve()
    graph = "--graph" in sys.argv[2:]
    folders = [(name, paths) for name, paths, _ in LAYERS]
    allowed = closure()
    errors = check_table()

    files = {}
    for path in source.rglob("*"):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(source).as_posix()
        if relative.split("/")[0].startswith("build"):
            continue
        area = area_of(relative, folders)
        if area is not None:
            files[relative] = area
    headers = [f for f in files if Path(f).suffix in {".h", ".hpp"}]

    found = {}
    for relative, area in sorted(files.items()):
        text = (source / relative).read_text(errors="replace")
        for target in INCLUDE.findall(text):
            local = (Path(relative).parent / target).as_posix()
            if local in files and files[local] == area:
                continue
            providers = {files[h] for h in headers if h == target or h.endswith("/" + target)}
            if target in GENERATED_HEADERS:
                providers.add(GENERATED_HEADERS[target])
            if area in providers:
                continue
            if len(providers) != 1:
                what = "no area has it" if not providers else "several areas have it: " + ", ".join(sorted(providers))
                errors.append(f"{relative}: \"{target}\": {what}")
                continue
            provider = providers.pop()
            found.setdefault(area, set()).add(provider)
            if provider not in allowed[area]:
                errors.append(f"{relative}: {area} includes \"{target}\" of {provider}, which it may not include")

    errors += check_links(source, folders, allowed)

    if graph:
        for name, _, _ in LAYERS:
            if name in found:
                print(f"{name} -> {', '.join(sorted(found[name]))}")
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
