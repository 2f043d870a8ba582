#!/usr/bin/env python3
"""Generates the DOM bridge's request code and the engine's DOM binding classes from two tables.

players/webkit/src/dom/interfaces.tsv names the DOM interfaces (type id, name, base, binding
class, element tags); requests.tsv names the requests the generic member handler answers. Out:

  --engine-header FILE  the binding classes WebDOM<Name> (declarations, engine/WebDOMClasses.h)
  --stand-in FILE       the engine stand-in's definitions of those classes' members
  --bridge FILE         the dispatch table, one handler per request row, createWrapper and
                        deleteWrapper, the tag and derivation tables

A row's binding may name a member of a base class (Base::member, Base with or without WebDOM):
the call goes to that class's member, which the base binding class declares. A row's stand-in
column reflect[:name] makes the stand-in answer a string, bool or int attribute from the element's
content attribute (the W3C name lower-cased unless named; className is class, httpEquiv
http-equiv): a string reads "" when absent, a bool is the attribute's presence, an int reads an
optional sign and digits (anything else, or overflow, reads its default: INT_DEFAULTS, else 0).

Stops (exit 1, naming the row or the interface) on a duplicate id, a member number 0 or outside
its interface's range, an unknown type word, a listener or filter word on an interface without its
reader, an interface with rows whose count is missing or differs, a row whose member is listed
unhandled, a member of a counted interface's range that is neither a row nor unhandled, a Base
that is not the row's interface or one of its bases, a base member whose signature differs between
rows, or a reflection on a row that is not a string, bool or int attribute.
"""
import argparse
import sys
from pathlib import Path

SCALARS = {
    "int": ("int", "readInt32()", "writeInt32"),
    "bool": ("bool", "readUInt8() != 0", "writeUInt8"),
    "ushort": ("unsigned short", "readUInt16()", "writeUInt16"),
    "float": ("float", "readFloat()", "writeFloat"),
    "int64": ("long long", "readInt64()", "writeInt64"),
}
# The Java object words and the interfaces whose target their readers take: a node's document, a
# window's document, or the document itself for a filter.
OBJECT_WORDS = {
    "listener": {"Node": "readNodeEventListener", "DOMWindow": "readWindowEventListener"},
    "filter": {"Document": "readNodeFilter"},
}
OBJECT_TYPES = {"listener": "WebDOMEventListener", "filter": "WebDOMNodeFilter"}
LAST_ID = 0x85E5

# Declarations a binding class has besides its members: the engine's values around the user's
# own listeners and filters.
STATICS = {
    "EventListener": ["static WebDOMEventListener fromUserListener(WebUserEventListener* listener);"],
    "NodeFilter": ["static WebDOMNodeFilter fromUserFilter(WebUserNodeFilter* filter);"],
}

# Members the bridge's own logic calls besides the request rows (type queries and the like):
# interface -> [(binding member, result type word)].
QUERIES = {
    "Node": [("nodeType", "ushort"), ("namespaceURI", "string"), ("localName", "string"),
             ("ownerDocument", "Document")],
    "Document": [("isHTMLDocument", "bool")],
    "CSSRule": [("type", "ushort")],
    "CSSValue": [("cssValueType", "ushort")],
    "StyleSheet": [("isCSSStyleSheet", "bool")],
    "Event": [("isMutationEvent", "bool"), ("isMouseEvent", "bool"), ("isUIEvent", "bool")],
    "EventTarget": [("toNode", "Node"), ("toDOMWindow", "DOMWindow")],
    "DOMWindow": [("document", "Document")],
    "HTMLInputElement": [("type", "string")],
}


# The int attributes whose missing or unreadable content attribute reads other than 0:
# (interface, content attribute) -> default.
INT_DEFAULTS = {("HTMLTableColElement", "span"): 1, ("HTMLTableCellElement", "colspan"): 1,
                ("HTMLTableCellElement", "rowspan"): 1, ("HTMLTextAreaElement", "rows"): 2,
                ("HTMLTextAreaElement", "cols"): 20}

# Content attribute names that are not the W3C name lower-cased.
REFLECT_NAMES = {"className": "class", "httpEquiv": "http-equiv"}


class Fail(Exception):
    pass


def ancestors(interfaces, name):
    while name is not None:
        yield name
        name = interfaces[name]["base"]


def rows(path):
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if line.strip() and not line.startswith("#"):
            yield number, line.split("\t")


def member_set(text, where):
    out = set()
    if text == "-":
        return out
    for part in text.split(","):
        low, _, high = part.partition("-")
        try:
            first, last = int(low), int(high or low)
        except ValueError:
            raise Fail(f"{where}: bad member list '{text}'")
        out.update(range(first, last + 1))
    return out


def load_interfaces(path):
    by_name, by_id = {}, {}
    for number, cols in rows(path):
        if len(cols) != 8:
            raise Fail(f"{path}:{number}: eight columns expected")
        ident, name, base, binding, tags, count, unhandled, family = cols
        value = int(ident, 16)
        if value in by_id or name in by_name:
            raise Fail(f"{path}:{number}: duplicate interface {ident} {name}")
        entry = {"id": value, "name": name, "base": None if base == "-" else base,
                 "binding": binding != "none", "tags": [] if tags == "-" else tags.split(","),
                 "count": None if count == "-" else int(count),
                 "unhandled": member_set(unhandled, f"{path}:{number}"),
                 "family": None if family == "-" else family}
        by_name[name] = entry
        by_id[value] = entry
    for entry in by_name.values():
        if entry["base"] is not None and entry["base"] not in by_name:
            raise Fail(f"{path}: {entry['name']}: unknown base {entry['base']}")
    ordered = sorted(by_id)
    for index, value in enumerate(ordered):
        by_id[value]["last"] = (ordered[index + 1] - 1) if index + 1 < len(ordered) else LAST_ID
    by_id[0x85E0]["last"] = LAST_ID
    return by_name


def check_word(word, interfaces, where, iface=None):
    if word in OBJECT_WORDS:
        if iface not in OBJECT_WORDS[word]:
            raise Fail(f"{where}: type word '{word}' has no reader for a {iface} target")
        return
    if word not in SCALARS and word != "string" and word not in interfaces:
        raise Fail(f"{where}: unknown type word '{word}'")


def load_requests(path, interfaces):
    out, seen, signatures = [], {}, {}
    for number, cols in rows(path):
        where = f"{path}:{number}"
        if len(cols) != 8:
            raise Fail(f"{where}: eight columns expected")
        iface, member, kind, name, binding, args, result, impl = cols
        if iface not in interfaces:
            raise Fail(f"{where}: unknown interface '{iface}'")
        info = interfaces[iface]
        n = int(member)
        request = info["id"] + n
        if n <= 0 or request > info["last"]:
            raise Fail(f"{where}: member {n} outside {iface}'s range (1 to {info['last'] - info['id']})")
        if request in seen:
            raise Fail(f"{where}: duplicate request id 0x{request:04X} (also row {seen[request]})")
        seen[request] = number
        if kind not in ("op", "get", "set"):
            raise Fail(f"{where}: kind must be op, get or set")
        owner = iface
        if "::" in binding:
            owner, _, binding = binding.partition("::")
            if owner.startswith("WebDOM") and owner[len("WebDOM"):] in interfaces:
                owner = owner[len("WebDOM"):]
            if owner not in interfaces or owner not in ancestors(interfaces, iface):
                raise Fail(f"{where}: '{owner}' is not {iface} or one of its bases")
            if not binding:
                raise Fail(f"{where}: no member after '{owner}::'")
        if binding == "-":
            binding = ("set" + name[0].upper() + name[1:]) if kind == "set" else name
        arguments = []
        if args != "-":
            for part in args.split(","):
                words = part.split()
                if not words or len(words) > 2:
                    raise Fail(f"{where}: bad argument '{part}'")
                check_word(words[0], interfaces, where, iface)
                arguments.append(words[0])
        if result != "none":
            if result in OBJECT_WORDS:
                raise Fail(f"{where}: '{result}' is no result type")
            check_word(result, interfaces, where)
        if kind == "set" and (result != "none" or len(arguments) != 1):
            raise Fail(f"{where}: a setter takes one argument and has no result")
        if n in info["unhandled"]:
            raise Fail(f"{where}: {iface} +{n} is a row and listed unhandled")
        known = signatures.setdefault((owner, binding), (arguments, result))
        if known != (arguments, result):
            raise Fail(f"{where}: {owner}::{binding} differs from an earlier row's arguments or result")
        reflect = None
        if impl == "reflect" or impl.startswith("reflect:"):
            words = arguments if kind == "set" else [result]
            if kind == "op" or words[0] not in ("string", "bool", "int"):
                raise Fail(f"{where}: only a string, bool or int attribute reflects")
            reflect = impl.partition(":")[2] or REFLECT_NAMES.get(name, name.lower())
            impl = "reflect:" + reflect
        out.append({"iface": iface, "owner": owner, "member": n, "id": request, "binding": binding,
                    "args": arguments, "result": result, "row": number, "reflect": reflect,
                    "impl": None if impl == "none" else (f"{owner}.{binding}" if impl == "-" else impl)})
    check_counts(interfaces, out)
    return out


def check_counts(interfaces, requests):
    members = {}
    for r in requests:
        members.setdefault(r["iface"], set()).add(r["member"])
    for name, info in sorted(interfaces.items(), key=lambda item: item[1]["id"]):
        rows_here = members.get(name, set())
        if info["count"] is None:
            if rows_here:
                raise Fail(f"interface {name}: {len(rows_here)} rows but no count")
            continue
        if info["count"] != len(rows_here):
            raise Fail(f"interface {name}: count {info['count']} but {len(rows_here)} rows")
        for n in range(1, info["last"] - info["id"] + 1):
            if n not in rows_here and n not in info["unhandled"]:
                raise Fail(f"interface {name}: member +{n} is neither a row nor unhandled")


def cxx_type(word):
    if word in SCALARS:
        return SCALARS[word][0]
    if word in OBJECT_TYPES:
        return OBJECT_TYPES[word]
    if word == "string":
        return "Zephrin::WebKit::DOMStringValue"
    return "WebDOM" + word


def cxx_param(word):
    if word in SCALARS:
        return SCALARS[word][0]
    return "const " + cxx_type(word) + "&"


def members_of(interfaces, requests):
    """interface -> ordered {binding member: (argument words, result word)}"""
    members = {name: {} for name in interfaces}
    for r in requests:
        members[r["owner"]].setdefault(r["binding"], (r["args"], r["result"], r["reflect"]))
    for iface, queries in QUERIES.items():
        for name, result in queries:
            members[iface].setdefault(name, ([], result, None))
    return members


def class_order(interfaces):
    done, order = set(), []

    def visit(name):
        if name in done:
            return
        base = interfaces[name]["base"]
        if base is not None:
            visit(base)
        done.add(name)
        order.append(name)

    for name in sorted(interfaces, key=lambda n: interfaces[n]["id"]):
        visit(name)
    return order


def signature(name, args, result, owner=""):
    params = ", ".join(f"{cxx_param(w)} a{i}" for i, w in enumerate(args))
    ret = "void" if result == "none" else cxx_type(result)
    return f"{ret} {owner}{name}({params}) const"


def engine_header(interfaces, members):
    out = ["// Generated by tools/gen_dom_bridge.py from players/webkit/src/dom/*.tsv; do not edit.",
           "// The engine's DOM binding classes: value objects around one engine object.",
           "#pragma once", "", '#include "engine/WebDOMObject.h"', ""]
    order = class_order(interfaces)
    for name in order:
        out.append(f"class WebDOM{name};")
    out.append("")
    for name in order:
        base = interfaces[name]["base"]
        parent = f"WebDOM{base}" if base else "WebDOMObject"
        cls = f"WebDOM{name}"
        out += [f"class {cls} : public {parent} {{", "public:",
                f"    {cls}() = default;",
                f"    explicit {cls}(void* engineObject) : {parent}(engineObject) {{}}"]
        for declaration in STATICS.get(name, []):
            out.append(f"    {declaration}")
        for member, (args, result, _) in members[name].items():
            out.append(f"    {signature(member, args, result)};")
        out += ["};", ""]
    return "\n".join(out)


def stand_in(interfaces, members):
    out = ["// Generated by tools/gen_dom_bridge.py; do not edit. Every member goes through the",
           "// stand-in's one entry, which answers from the tree or from the probe.",
           '#include "engine/WebDOM.h"', '#include "simengine/dom.h"', "",
           "using simengine::dom::Value;", ""]
    for name in class_order(interfaces):
        for member, (args, result, reflect) in members[name].items():
            out.append(signature(member, args, result, f"WebDOM{name}::") + " {")
            values = []
            for i, w in enumerate(args):
                if w in SCALARS:
                    values.append(f"Value::ofNumber(static_cast<long long>(a{i}))" if w != "float"
                                  else f"Value::ofReal(a{i})")
                elif w == "string":
                    values.append(f"Value::ofString(a{i})")
                else:
                    values.append(f"Value::ofObject(a{i}.engineObject())")
            call = f'simengine::dom::invoke("{name}", "{member}", engineObject(), {{{", ".join(values)}}})'
            if reflect is not None:
                flag = "true" if "bool" in args or result == "bool" else "false"
                call = (f'simengine::dom::reflect("{name}", "{member}", engineObject(), {{{", ".join(values)}}}, '
                        f'u"{reflect}", {flag})')
                if "int" in args or result == "int":
                    call = (f'simengine::dom::reflectInt("{name}", "{member}", engineObject(), '
                            f'{{{", ".join(values)}}}, u"{reflect}", {INT_DEFAULTS.get((name, reflect), 0)})')
            if result == "none":
                out.append(f"    {call};")
            elif result in SCALARS:
                getter = "real()" if result == "float" else "number()"
                out.append(f"    return static_cast<{cxx_type(result)}>({call}.{getter});")
            elif result == "string":
                out.append(f"    return {call}.string();")
            else:
                out.append(f"    return {cxx_type(result)}({call}.object());")
            out.append("}")
    return "\n".join(out) + "\n"


def bridge(interfaces, requests):
    out = ["// Generated by tools/gen_dom_bridge.py from players/webkit/src/dom/*.tsv; do not edit.",
           '#include <array>', '#include <cstdint>', '#include <new>', "",
           '#include "dom/DOMRequest.h"', '#include "engine/Script.h"', '#include "zlibc/stdlib.h"', "",
           "namespace Zephrin::Bridge {", "",
           "namespace {", ""]
    for r in requests:
        iface = interfaces[r["iface"]]
        out.append(f"// {r['iface']} +{r['member']} {r['owner']}::{r['binding']}")
        out.append(f"void request{r['id']:04X}(DOMBridge& bridge, DataListReader& in, DataListWriter& out) {{")
        out.append("    DOMRequestScope scope(bridge, true);")
        out.append("    void* targetObject;")
        out.append(f"    if (!bridge.readObject(in, out, 0x{iface['id']:04X}, targetObject, true)) return;")
        out.append(f"    const WebDOM{r['iface']} target(targetObject);")
        names = []
        for i, w in enumerate(r["args"]):
            if w in SCALARS:
                out.append(f"    const {SCALARS[w][0]} a{i} = in.{SCALARS[w][1]};")
            elif w == "string":
                out.append(f"    const Zephrin::WebKit::DOMStringValue a{i} = readString(in);")
            elif w in OBJECT_WORDS:
                reader = OBJECT_WORDS[w][r["iface"]]
                out.append(f"    {OBJECT_TYPES[w]} a{i};")
                out.append(f"    if (!bridge.{reader}(in, out, target, a{i})) return;")
            else:
                out.append(f"    void* object{i};")
                out.append(f"    if (!bridge.readObject(in, out, 0x{interfaces[w]['id']:04X}, object{i}, false)) return;")
                out.append(f"    const WebDOM{w} a{i}(object{i});")
            names.append(f"a{i}")
        qualifier = "" if r["owner"] == r["iface"] else f"WebDOM{r['owner']}::"
        call = f"target.{qualifier}{r['binding']}({', '.join(names)})"
        res = r["result"]
        if res == "none":
            out += [f"    {call};", "    bridge.writePendingException(out);"]
        else:
            out += [f"    const {cxx_type(res)} result = {call};",
                    "    if (bridge.writePendingException(out)) return;"]
            if res in SCALARS:
                value = "result ? 1 : 0" if res == "bool" else "result"
                out.append(f"    out.{SCALARS[res][2]}({value});")
            elif res == "string":
                out.append("    writeString(out, result);")
            else:
                out.append(f"    bridge.writeObject(out, result.engineObject(), 0x{interfaces[res]['id']:04X});")
        out += ["}", ""]
    out += ["}  // namespace", "",
            "const std::array<DOMRequestHandler, kDOMRequestSpan> kDOMRequestHandlers = [] {",
            "    std::array<DOMRequestHandler, kDOMRequestSpan> table{};"]
    for r in requests:
        out.append(f"    table[0x{r['id'] - 0x8000:03X}] = &request{r['id']:04X};")
    out += ["    return table;", "}();", ""]
    bound = sorted((i for i in interfaces.values() if i["binding"]), key=lambda i: i["id"])
    out += ["WebDOMObject* DOMBridge::createWrapper(void* object, DOMInterfaceId type) {",
            "    switch (type) {"]
    for i in bound:
        out.append(f"    case 0x{i['id']:04X}: return makeBinding<WebDOM{i['name']}>(object);")
    out += ["    default: return nullptr;", "    }", "}", "",
            "bool DOMBridge::hasBindingClass(DOMInterfaceId type) {", "    switch (type) {"]
    out += [f"    case 0x{i['id']:04X}:" for i in bound]
    out += ["        return true;", "    default: return false;", "    }", "}", "",
            "DOMInterfaceId domBaseOf(DOMInterfaceId type) {", "    switch (type) {"]
    for i in sorted(interfaces.values(), key=lambda i: i["id"]):
        if i["base"]:
            out.append(f"    case 0x{i['id']:04X}: return 0x{interfaces[i['base']]['id']:04X};")
    out += ["    default: return 0;", "    }", "}", "",
            "const DOMTag kDOMTags[] = {"]
    tags = [(t, i["id"]) for i in interfaces.values() for t in i["tags"]]
    for t, ident in sorted(tags):
        out.append(f'    {{"{t}", {len(t)}, 0x{ident:04X}}},')
    out += ["};", f"const int kDOMTagCount = {len(tags)};", ""]
    out += ["const DOMRequestRow kDOMRequestRows[] = {"]
    for r in requests:
        target = interfaces[r["iface"]]["id"]
        impl = f'"{r["impl"]}"' if r["impl"] else "nullptr"
        out.append(f'    {{0x{r["id"]:04X}, 0x{target:04X}, "{r["owner"]}.{r["binding"]}", "{" ".join(r["args"])}", '
                   f'"{r["result"]}", {impl}}},')
    out += ["};", f"const int kDOMRequestRowCount = {len(requests)};", ""]
    out += ["const DOMClassName kDOMClassNames[] = {"]
    named = sorted((i for i in interfaces.values() if i["family"]), key=lambda i: i["id"])
    for i in named:
        out.append(f'    {{"{i["name"]}", 0x{i["id"]:04X}, WebKit::ScriptDOMFamily::{i["family"]}}},')
    out += ["};", f"const int kDOMClassNameCount = {len(named)};", "",
            "}  // namespace Zephrin::Bridge", ""]
    return "\n".join(out)


def write_if_changed(path, text):
    p = Path(path)
    p.parent.mkdir(parents=True, exist_ok=True)
    if not p.exists() or p.read_text() != text:
        p.write_text(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--interfaces", required=True)
    ap.add_argument("--requests", required=True)
    ap.add_argument("--engine-header")
    ap.add_argument("--stand-in")
    ap.add_argument("--bridge")
    a = ap.parse_args()
    try:
        interfaces = load_interfaces(a.interfaces)
        requests = load_requests(a.requests, interfaces)
    except Fail as failure:
        print(f"gen_dom_bridge: {failure}", file=sys.stderr)
        return 1
    members = members_of(interfaces, requests)
    if a.engine_header:
        write_if_changed(a.engine_header, engine_header(interfaces, members))
    if a.stand_in:
        write_if_changed(a.stand_in, stand_in(interfaces, members))
    if a.bridge:
        write_if_changed(a.bridge, bridge(interfaces, requests))
    return 0


if __name__ == "__main__":
    sys.exit(main())
