// The engine stand-in's HTML controls and tables behind the binding members: form owners and
// submission, selects and options, inputs and text areas with their dirty values, clicks, focus,
// buttons, table sections, rows and cells, maps, scripts and the frame elements' documents.
// Attributes that only reflect their content attribute are answered by reflect (Dom.cpp).
#include <algorithm>
#include <climits>

#include "dom_internal.h"

namespace simengine::dom {
namespace {

// A select's length setter adds one option per unit: it refuses more than this.
constexpr long long kMostOptions = 10000;

// The XHTML namespace that `is` requires of every element it matches, and that each element made
// here (options, rows, cells, bodies, table parts) is created in.
const std::u16string kXhtml = u"http://www.w3.org/1999/xhtml";

// Set through setFrameSourceHook; when still null, a new frame source is only stored and nothing
// reloads.
void (*gFrameHook)(Object*) = nullptr;

// A member of the core stand-in (tree changes raise as they do for the Java side).
Value call(const char* key, Object* self, const Args& args) { return members().at(key)(self, args); }

// Matches only element nodes (type 1) in the XHTML namespace whose local name equals the tag
// exactly, so a null node, another namespace or a different case gives false.
bool is(const Object* n, const char16_t* tag) {
    return n != nullptr && n->nodeType == 1 && n->hasNamespace && n->namespaceURI == kXhtml && n->localName == tag;
}
template <typename... Tags>
bool isAny(const Object* n, Tags... tags) {
    // A fold over the tags: true as soon as one matches, false when none is given.
    return (is(n, tags) || ...);
}

std::u16string lowered(std::u16string s) {
    // Lowers ASCII letters only: "CheckBox" becomes "checkbox", other characters stay as they are.
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

std::u16string textOf(Object* n) { return tree::textContent(n); }

// Starts at the parent, so an element never counts as its own ancestor.
Object* ancestor(Object* n, const char16_t* tag) {
    for (Object* p = n->parent; p != nullptr; p = p->parent)
        if (is(p, tag)) return p;
    return nullptr;
}
// The form owner is the nearest form ancestor; a control outside any form, or one whose form is
// detached from it, has none.
Object* formOwner(Object* control) { return ancestor(control, u"form"); }

// Climbs to the top of whatever tree holds the node, so detached subtrees are searched on their
// own.
Object* rootOf(Object* n) {
    while (n->parent != nullptr) n = n->parent;
    return n;
}

// The element children of `n` that are one of the tags.
template <typename... Tags>
std::vector<Object*> childrenOf(Object* n, Tags... tags) {
    std::vector<Object*> out;
    // Direct children only; grandchildren never count.
    for (Object* c : n->children)
        if (isAny(c, tags...)) out.push_back(c);
    return out;
}

long long indexIn(const std::vector<Object*>& list, const Object* n) {
    auto it = std::find(list.begin(), list.end(), n);
    // Gives the position in the list, or -1 when the node is absent.
    return it == list.end() ? -1 : it - list.begin();
}

// Ints: an optional sign and digits; anything else, or overflow, gives the default.
long long parseInt(const std::u16string& s, long long fallback) {
    // Empty input, a lone sign or any non-digit returns the fallback, as does a value past the int
    // range.
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    if (i == s.size()) return fallback;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < u'0' || s[i] > u'9') return fallback;
        v = v * 10 + (s[i] - u'0');
        // The bound allows one more on the negative side: "-2147483648" passes and reads back,
        // while "2147483648" goes past INT_MAX and gives the fallback.
        if (v > static_cast<long long>(INT_MAX) + (negative ? 1 : 0)) return fallback;
    }
    return negative ? -v : v;
}

// Forms.

bool isControl(const Object* n) { return isAny(n, u"button", u"fieldset", u"input", u"object", u"select", u"textarea"); }

// Searches the whole tree the form sits in, in tree order, keeping each control whose nearest form
// ancestor is this form.
std::vector<Object*> controlsOf(Object* form) {
    std::vector<Object*> out;
    for (Object* n : descendants(rootOf(form)))
        if (isControl(n) && formOwner(n) == form) out.push_back(n);
    return out;
}

// Selects and options.

std::vector<Object*> optionsOf(Object* select) {
    // Collects options that are direct children, and those one level down inside an optgroup, in
    // tree order; options nested deeper are skipped.
    std::vector<Object*> out;
    for (Object* c : select->children) {
        if (is(c, u"option")) out.push_back(c);
        if (is(c, u"optgroup"))
            for (Object* o : childrenOf(c, u"option")) out.push_back(o);
    }
    return out;
}
// An option belongs to a select only as its child or as the child of an optgroup that is the
// select's child; otherwise null.
Object* selectOf(Object* option) {
    Object* p = option->parent;
    if (is(p, u"optgroup")) p = p->parent;
    return is(p, u"select") ? p : nullptr;
}
bool isMultiple(const Object* select) { return hasAttribute(select, u"multiple"); }

// Once anything has set the option's selectedness, its own flag rules; before that, the selected
// content attribute decides.
bool explicitlySelected(const Object* option) {
    return option->dirtySelected ? option->selected : hasAttribute(option, u"selected");
}
// A single select whose selection nobody set shows its first enabled option when none is
// selected by its markup: that option, or none.
Object* implicitSelection(Object* select, const std::vector<Object*>& options) {
    // On a select, dirtyChecked marks that a script or a click set the selection; after that no
    // option is picked implicitly, and neither is one in a multiple select or one with size above
    // 1.
    if (isMultiple(select) || select->dirtyChecked || parseInt(attribute(select, u"size"), 0) > 1) return nullptr;
    // If any option is selected by markup or script, nothing is implicit.
    if (std::any_of(options.begin(), options.end(), explicitlySelected)) return nullptr;
    // With options A (disabled), B, C and nothing selected, B is the implicit selection.
    for (Object* o : options)
        if (!hasAttribute(o, u"disabled")) return o;
    return nullptr;
}
// An option reads selected either by its own state or as its select's implicit pick.
bool selectedness(Object* option) {
    if (explicitlySelected(option)) return true;
    Object* select = selectOf(option);
    return select != nullptr && implicitSelection(select, optionsOf(select)) == option;
}
void setSelectedness(Object* option, bool on) {
    // Marks the option and its select as set, so markup and the implicit first option no longer
    // apply to either.
    option->dirtySelected = true;
    option->selected = on;
    Object* select = selectOf(option);
    if (select == nullptr) return;
    select->dirtyChecked = true;
    // In a single select, turning one option on turns every other one off; turning one off leaves
    // the rest as they are and may leave none selected.
    if (on && !isMultiple(select))
        for (Object* o : optionsOf(select))
            if (o != option) {
                o->dirtySelected = true;
                o->selected = false;
            }
}
std::u16string optionValue(Object* option) {
    // Without a value attribute, the option's text with its whitespace collapsed stands as the
    // value.
    return hasAttribute(option, u"value") ? attribute(option, u"value") : collapsedWhitespace(textOf(option));
}
// Sets every option and the select as set: the option at `index` is selected and all the others
// are not, so an index of -1 or past the end leaves none selected and no implicit pick.
void selectIndex(Object* select, long long index) {
    const auto options = optionsOf(select);
    select->dirtyChecked = true;
    for (std::size_t i = 0; i < options.size(); ++i) {
        options[i]->dirtySelected = true;
        options[i]->selected = static_cast<long long>(i) == index;
    }
}
// The first option that is explicitly selected or is the implicit pick, or -1 when neither exists.
long long selectedIndex(Object* select) {
    const auto options = optionsOf(select);
    const Object* implicit = implicitSelection(select, options);
    for (std::size_t i = 0; i < options.size(); ++i)
        if (explicitlySelected(options[i]) || options[i] == implicit) return static_cast<long long>(i);
    return -1;
}

// The new element goes before `before` or, with no `before`, at the end; a null element does
// nothing.
Value selectAdd(Object* select, const Args& a) {
    Object* element = nodeArg(a, 0);
    Object* before = nodeArg(a, 1);
    if (element == nullptr) return none();
    // `before` must be a direct child of the select; an option inside an optgroup fails with
    // kNotFound.
    if (before != nullptr && before->parent != select) return fail(kNotFound);
    call("Node.insertBefore", select, {obj(element), obj(before)});
    return none();
}

Value selectSetLength(Object* select, const Args& a) {
    // The number is cut to an int and read as unsigned: -1 becomes 4294967295, which is over the
    // limit and fails.
    const long long length = static_cast<unsigned>(static_cast<int>(numberArg(a, 0)));
    if (length > kMostOptions) return fail(kIndexSize);
    auto options = optionsOf(select);
    // Removes options from the end, each from its own parent (the select or an optgroup), until
    // `length` remain.
    for (auto n = static_cast<long long>(options.size()); n > length; --n) {
        Object* o = options[static_cast<std::size_t>(n - 1)];
        call("Node.removeChild", o->parent, {obj(o)});
    }
    // New options are appended to the select itself, after any optgroups.
    for (auto n = static_cast<long long>(options.size()); n < length; ++n)
        append(select, makeElement(select->document, kXhtml, u"option").get());
    return none();
}

// Inputs and text areas.

// Types read back lower-cased; anything else reads text.
std::u16string inputType(const Object* input) {
    // Only these type values are kept; any other, or none, reads as text.
    static const char16_t* const kKnown[] = {
        u"text",  u"password", u"file",   u"color",  u"date",  u"datetime", u"datetime-local", u"email",
        u"month", u"number",   u"search", u"tel",    u"url",   u"time",     u"checkbox",       u"radio",
        u"submit", u"reset",   u"button", u"hidden", u"image", u"range",    u"week"};
    // Lowered first, so "CHECKBOX" reads back as "checkbox".
    const std::u16string type = lowered(attribute(input, u"type"));
    for (const char16_t* known : kKnown)
        if (type == known) return type;
    return u"text";
}
bool checkable(const Object* input) {
    const std::u16string type = inputType(input);
    return type == u"checkbox" || type == u"radio";
}
// Like an option's selectedness: once set, the checked flag rules; before that, the checked
// content attribute.
bool checkedness(const Object* input) { return input->dirtyChecked ? input->checked : hasAttribute(input, u"checked"); }

// Checks an input; a checked radio button unchecks the others of its group (same name, same
// form owner, same tree).
void setCheckedness(Object* input, bool on) {
    input->dirtyChecked = true;
    input->checked = on;
    // Unchecking, or checking anything but a radio, touches no other input.
    if (!on || inputType(input) != u"radio") return;
    const std::u16string name = attribute(input, u"name");
    // A radio without a name forms no group, so checking it unchecks nothing else.
    if (name.empty()) return;
    Object* form = formOwner(input);
    // Scans the whole tree; inputs with no form owner form one group, since both owners then
    // compare as null.
    for (Object* n : descendants(rootOf(input)))
        if (n != input && is(n, u"input") && inputType(n) == u"radio" && attribute(n, u"name") == name &&
            formOwner(n) == form) {
            n->dirtyChecked = true;
            n->checked = false;
        }
}

// The default value of a text area is its text content; of any other control, its value attribute.
std::u16string defaultValue(Object* control) {
    return is(control, u"textarea") ? textOf(control) : attribute(control, u"value");
}
std::u16string controlValue(Object* control) {
    // Once a script sets the value it rules; until then the value follows the default as that
    // changes.
    return control->dirtyValue ? control->controlValue : defaultValue(control);
}
Value setControlValue(Object* control, const Args& a) {
    // Sets only the dirty value, leaving the value attribute unchanged, so a later reset shows the
    // attribute again.
    control->dirtyValue = true;
    control->controlValue = textArg(a, 0);
    return none();
}

// Clears every dirty flag so markup rules again: values fall back to their defaults, checkboxes
// and radios to the checked attribute, selects to the selected attributes and their implicit pick.
void resetForm(Object* form) {
    for (Object* c : controlsOf(form)) {
        c->dirtyValue = false;
        c->controlValue.clear();
        c->dirtyChecked = false;
        if (is(c, u"select")) {
            for (Object* o : optionsOf(c)) o->dirtySelected = false;
        }
    }
}

// The successful controls' name=value pairs, in tree order.
void submitForm(Object* form) {
    // Names and values are joined as they are, with no escaping: two fields give "a=1&b=2".
    std::u16string out;
    auto add = [&](const std::u16string& name, const std::u16string& value) {
        if (!out.empty()) out += u'&';
        out += name + u"=" + value;
    };
    for (Object* c : controlsOf(form)) {
        const std::u16string name = attribute(c, u"name");
        // Unnamed or disabled controls, and buttons, fieldsets and objects, which no branch below
        // handles, add nothing.
        if (name.empty() || hasAttribute(c, u"disabled")) continue;
        if (is(c, u"input")) {
            const std::u16string type = inputType(c);
            // Button-like and file inputs are never sent here.
            if (type == u"submit" || type == u"reset" || type == u"button" || type == u"image" || type == u"file")
                continue;
            if (checkable(c) && !checkedness(c)) continue;
            // A checked box or radio without a value attribute sends "on".
            add(name, checkable(c) && !hasAttribute(c, u"value") ? u"on" : controlValue(c));
        } else if (is(c, u"select")) {
            const auto options = optionsOf(c);
            const Object* implicit = implicitSelection(c, options);
            // A select sends one pair for each selected option, so a multiple select can send
            // several with the same name and a select with nothing selected sends none.
            for (Object* o : options)
                if (explicitlySelected(o) || o == implicit) add(name, optionValue(o));
        } else if (is(c, u"textarea")) {
            add(name, controlValue(c));
        }
    }
    // The string is recorded in the submissions list, and an empty form records an empty string.
    submissions().push_back(out);
}

// A click: a checkbox toggles and a radio button checks before the event goes out and are put
// back if a listener cancels it; an uncancelled click of a submit or reset button acts on the
// form. The element and its form are held throughout: a listener may remove or release them.
Value click(Object* input, const Args&) {
    // A disabled input ignores the click: no change and no event.
    if (hasAttribute(input, u"disabled")) return none();
    const Ref keepInput(input);
    const Ref keepForm(formOwner(input));
    const std::u16string type = inputType(input);
    const bool wasChecked = checkedness(input);
    const bool wasDirty = input->dirtyChecked;
    // Records every radio in the tree, whatever its name, so a cancelled click can put each one
    // back.
    std::vector<std::pair<Ref, bool>> group;  // a radio group's states to put back
    if (type == u"radio")
        for (Object* n : descendants(rootOf(input)))
            if (is(n, u"input") && inputType(n) == u"radio") group.emplace_back(Ref(n), checkedness(n));
    if (type == u"checkbox") setCheckedness(input, !wasChecked);
    if (type == u"radio") setCheckedness(input, true);
    Ref event = makeObject(Kind::Event, 2);
    initEvent(event.get(), u"click", true, true);
    // The dispatch result counts as non-zero when the event was not cancelled.
    const bool proceed = call("Node.dispatchEvent", input, {obj(event.get())}).number() != 0;
    if (!proceed) {
        // A checkbox gets back both its state and whether it was dirty; radios are put back as
        // dirty with their saved states.
        if (type == u"checkbox") {
            input->checked = wasChecked;
            input->dirtyChecked = wasDirty;
        }
        for (auto& [n, on] : group) {
            n->dirtyChecked = true;
            n->checked = on;
        }
        return none();
    }
    // The form is looked up again after listeners ran; only a form that still owns the input and
    // is the one it had before is submitted or reset.
    Object* form = formOwner(input);
    if (form != nullptr && form == keepForm.get()) {
        if (type == u"submit") submitForm(form);
        if (type == u"reset") resetForm(form);
    }
    return none();
}

// Focus: one element of a document at a time.
Value focus(Object* e, const Args&) {
    // The document holds one reference to its focused element: the new one is taken before the old
    // one is let go.
    Object* d = e->document;
    // Focusing the element already focused, or one with no document, does nothing.
    if (d == nullptr || d->focused == e) return none();
    ref(e);
    deref(d->focused);
    d->focused = e;
    return none();
}
Value blur(Object* e, const Args&) {
    Object* d = e->document;
    // Blurring an element that is not the focused one does nothing.
    if (d == nullptr || d->focused != e) return none();
    d->focused = nullptr;
    deref(e);
    return none();
}

// Tables.

// A table's rows: those of its head, then of its bodies and its own, then of its foot.
std::vector<Object*> tableRows(Object* table) {
    std::vector<Object*> out;
    auto take = [&](Object* section) {
        for (Object* r : childrenOf(section, u"tr")) out.push_back(r);
    };
    // Each thead's rows come first, even when a thead sits after bodies; tfoot rows come last
    // wherever the tfoot is.
    for (Object* s : childrenOf(table, u"thead")) take(s);
    // Bodies and rows that are the table's own children keep their relative tree order.
    for (Object* c : table->children) {
        if (is(c, u"tbody")) take(c);
        if (is(c, u"tr")) out.push_back(c);
    }
    for (Object* s : childrenOf(table, u"tfoot")) take(s);
    return out;
}
Object* firstChild(Object* n, const char16_t* tag) {
    for (Object* c : n->children)
        if (is(c, tag)) return c;
    return nullptr;
}
// A new XHTML element in the same document as `near`, not yet placed in the tree.
Ref newElement(Object* near, const char16_t* tag) { return makeElement(near->document, kXhtml, tag); }

// Puts a head or caption in its place: the caption first, a head after the caption and column
// groups, a foot before the first body or row.
void place(Object* table, Object* section) {
    Object* before = nullptr;
    // A caption goes before the first child; a head goes before the first child that is not a
    // caption or a column element; a foot goes before the first body or row; with no match it is
    // appended.
    for (Object* c : table->children) {
        if (is(section, u"caption") ||
            (is(section, u"thead") && !isAny(c, u"caption", u"colgroup", u"col")) ||
            (is(section, u"tfoot") && isAny(c, u"tbody", u"tr"))) {
            before = c;
            break;
        }
    }
    call("Node.insertBefore", table, {obj(section), obj(before)});
}
Value createPart(Object* table, const char16_t* tag) {
    // Only when the table has no such part yet is one made and placed; otherwise the first
    // existing one is returned.
    if (Object* existing = firstChild(table, tag)) return obj(existing);
    Ref made = newElement(table, tag);
    place(table, made.get());
    return obj(made.get());
}
Value deletePart(Object* table, const char16_t* tag) {
    // Removes only the first direct child with the tag; any further ones stay.
    if (Object* existing = firstChild(table, tag)) call("Node.removeChild", table, {obj(existing)});
    return none();
}
// set caption, tHead, tFoot: null removes; an element of another tag gives 3.
Value setPart(Object* table, const Args& a, const char16_t* tag) {
    Object* part = nodeArg(a, 0);
    // A part of the wrong tag fails with kHierarchyRequest and leaves the table unchanged.
    if (part != nullptr && !is(part, tag)) return fail(kHierarchyRequest);
    // Held because deletePart may remove this same element from the table before it is placed
    // again.
    const Ref keep(part);
    deletePart(table, tag);
    if (part != nullptr) place(table, part);
    return none();
}

// insertRow and insertCell: -1 or the count appends, past it or below -1 gives 1.
bool insertIndex(long long index, std::size_t count) {
    // Raises kIndexSize and tells the caller to return null; for 3 items the indices -1 through 3
    // are accepted.
    if (index < -1 || index > static_cast<long long>(count)) return raise(kIndexSize), false;
    return true;
}
Value insertTableRow(Object* table, const Args& a) {
    const long long index = numberArg(a, 0);
    const auto rows = tableRows(table);
    if (!insertIndex(index, rows.size())) return obj(nullptr);
    Ref row = newElement(table, u"tr");
    // Appending puts the row at the end of the last tbody, creating and appending a tbody first
    // when there is none, even if the table's existing rows are all in a head or foot.
    if (index == -1 || index == static_cast<long long>(rows.size())) {
        std::vector<Object*> bodies = childrenOf(table, u"tbody");
        Object* body = bodies.empty() ? nullptr : bodies.back();
        Ref made;
        if (body == nullptr) {
            made = newElement(table, u"tbody");
            body = made.get();
            call("Node.appendChild", table, {obj(body)});
        }
        call("Node.appendChild", body, {obj(row.get())});
    } else {
        // Otherwise the row goes before the row now at that index, in that row's own section, so
        // index 0 in a table with a head lands in the head.
        Object* at = rows[static_cast<std::size_t>(index)];
        call("Node.insertBefore", at->parent, {obj(row.get()), obj(at)});
    }
    return obj(row.get());
}
Value insertChild(Object* parent, const Args& a, const char16_t* tag, const std::vector<Object*>& list) {
    const long long index = numberArg(a, 0);
    if (!insertIndex(index, list.size())) return obj(nullptr);
    Ref made = newElement(parent, tag);
    // Index -1 or the count inserts at the end of the parent; any other index inserts before that
    // item.
    Object* before = index == -1 || index == static_cast<long long>(list.size()) ? nullptr : list[static_cast<std::size_t>(index)];
    call("Node.insertBefore", parent, {obj(made.get()), obj(before)});
    return obj(made.get());
}
// deleteRow and deleteCell: -1 the last (nothing when there is none), out of range gives 1.
Value deleteFrom(const Args& a, const std::vector<Object*>& list) {
    long long index = numberArg(a, 0);
    // -1 stands for the last item, and with no items it does nothing.
    if (index == -1) {
        if (list.empty()) return none();
        index = static_cast<long long>(list.size()) - 1;
    }
    // For 3 items, 0 to 2 delete; 3, -2 and below fail with kIndexSize.
    if (index < 0 || index >= static_cast<long long>(list.size())) return fail(kIndexSize);
    Object* gone = list[static_cast<std::size_t>(index)];
    // Each item is removed from its own parent, so a table's row leaves whichever section holds
    // it.
    call("Node.removeChild", gone->parent, {obj(gone)});
    return none();
}
std::vector<Object*> cellsOf(Object* row) { return childrenOf(row, u"td", u"th"); }
// A row's table is its parent, or its section's parent; a row nested any deeper has no table.
Object* tableOf(Object* row) {
    Object* p = row->parent;
    if (isAny(p, u"thead", u"tbody", u"tfoot")) p = p->parent;
    return is(p, u"table") ? p : nullptr;
}

// The live collections the controls and tables give: (element, root) predicates.
bool isElementOf(const Object* e, const Object* form) {
    // The casts only serve formOwner and selectOf, which take non-const nodes; they only read.
    return isControl(e) && formOwner(const_cast<Object*>(e)) == form;
}
bool isOptionOf(const Object* e, const Object* select) {
    return is(e, u"option") && selectOf(const_cast<Object*>(e)) == select;
}
bool isArea(const Object* e, const Object*) { return is(e, u"area"); }
// Matches rows whose table is this one, so rows of nested tables stay out.
bool isRowOf(const Object* e, const Object* table) { return is(e, u"tr") && tableOf(const_cast<Object*>(e)) == table; }
bool isBodyOf(const Object* e, const Object* table) { return is(e, u"tbody") && e->parent == table; }
bool isChildRow(const Object* e, const Object* section) { return is(e, u"tr") && e->parent == section; }
bool isCellOf(const Object* e, const Object* row) { return isAny(e, u"td", u"th") && e->parent == row; }
Value collection(Object* root, CollectionMatch match, bool options = false) {
    // The collection is made once per read and answers by testing each element against `match`
    // with this root.
    return obj(makeCollection(root, match, options).get());
}

// Frames: the source is set, then the engine loads the sub-frame again.
Value setFrameSource(Object* e, const Args& a, const char16_t* content) {
    // The content attribute is set first, so the hook sees the new source when it loads the frame.
    setAttribute(e, content, textArg(a, 0));
    if (gFrameHook != nullptr) gFrameHook(e);
    return none();
}

}  // namespace

// A function-local static: every submission of the program lands in this one list, in the order
// the forms were submitted.
std::vector<std::u16string>& submissions() {
    static std::vector<std::u16string> list;
    return list;
}
void setFrameSourceHook(void (*hook)(Object*)) { gFrameHook = hook; }

// Parses the content attribute with the same sign, digit and range rules as above, so a missing or
// bad value gives the fallback.
long long reflectedInt(const Object* element, const std::u16string& content, long long fallback) {
    return parseInt(attribute(element, content), fallback);
}

void addControlMembers(std::map<std::string, Member>& table) {
    static const std::map<std::string, Member> kMembers = {
        // Shared by the HTML elements.
        {"HTMLElement.blur", &blur},
        {"HTMLElement.focus", &focus},
        // Forms.
        {"HTMLFormElement.submit",
         [](Object* s, const Args&) {
             // Held while submitting, so the form object stays alive throughout.
             const Ref keep(s);
             submitForm(s);
             return none();
         }},
        {"HTMLFormElement.reset",
         [](Object* s, const Args&) {
             resetForm(s);
             return none();
         }},
        {"HTMLFormElement.elements", [](Object* s, const Args&) { return collection(s, &isElementOf); }},
        {"HTMLFormElement.length", [](Object* s, const Args&) { return num(static_cast<long long>(controlsOf(s).size())); }},
        // Selects.
        {"HTMLSelectElement.add", &selectAdd},
        {"HTMLSelectElement.remove",
         [](Object* s, const Args& a) {
             // An index out of range removes nothing and raises nothing.
             const auto options = optionsOf(s);
             const long long i = numberArg(a, 0);
             if (i >= 0 && i < static_cast<long long>(options.size())) {
                 Object* o = options[static_cast<std::size_t>(i)];
                 call("Node.removeChild", o->parent, {obj(o)});
             }
             return none();
         }},
        {"HTMLSelectElement.type",
         [](Object* s, const Args&) { return str(isMultiple(s) ? u"select-multiple" : u"select-one"); }},
        {"HTMLSelectElement.setSelectedIndex",
         [](Object* s, const Args& a) {
             selectIndex(s, numberArg(a, 0));
             return none();
         }},
        {"HTMLSelectElement.selectedIndex", [](Object* s, const Args&) { return num(selectedIndex(s)); }},
        {"HTMLSelectElement.setValue",
         [](Object* s, const Args& a) {
             const std::u16string v = textArg(a, 0);
             const auto options = optionsOf(s);
             long long found = -1;
             // Finds the first option whose value matches; with no match, found stays -1 and every
             // option is deselected.
             for (std::size_t i = 0; i < options.size() && found < 0; ++i)
                 if (optionValue(options[i]) == v) found = static_cast<long long>(i);
             selectIndex(s, found);
             return none();
         }},
        {"HTMLSelectElement.value",
         [](Object* s, const Args&) {
             const long long i = selectedIndex(s);
             // Empty when nothing is selected; otherwise the value of the option selectedIndex
             // picks.
             return str(i < 0 ? u"" : optionValue(optionsOf(s)[static_cast<std::size_t>(i)]));
         }},
        {"HTMLSelectElement.setLength", &selectSetLength},
        {"HTMLSelectElement.length", [](Object* s, const Args&) { return num(static_cast<long long>(optionsOf(s).size())); }},
        {"HTMLSelectElement.options", [](Object* s, const Args&) { return collection(s, &isOptionOf, true); }},
        {"HTMLSelectElement.form", [](Object* s, const Args&) { return obj(formOwner(s)); }},
        // Options.
        {"HTMLOptionElement.form",
         [](Object* s, const Args&) {
             Object* select = selectOf(s);
             // An option's form is the form of its select; without a select it has none.
             return obj(select == nullptr ? nullptr : formOwner(select));
         }},
        {"HTMLOptionElement.text", [](Object* s, const Args&) { return str(collapsedWhitespace(textOf(s))); }},
        {"HTMLOptionElement.index",
         [](Object* s, const Args&) {
             Object* select = selectOf(s);
             // Zero for an option that has no select, and zero as well when the option is not in
             // its select's options.
             return num(select == nullptr ? 0 : std::max(0LL, indexIn(optionsOf(select), s)));
         }},
        {"HTMLOptionElement.setSelected",
         [](Object* s, const Args& a) {
             setSelectedness(s, numberArg(a, 0) != 0);
             return none();
         }},
        {"HTMLOptionElement.selected", [](Object* s, const Args&) { return num(selectedness(s)); }},
        {"HTMLOptionElement.setValue",
         [](Object* s, const Args& a) {
             setAttribute(s, u"value", textArg(a, 0));
             return none();
         }},
        {"HTMLOptionElement.value", [](Object* s, const Args&) { return str(optionValue(s)); }},
        // Inputs.
        {"HTMLInputElement.select", [](Object*, const Args&) { return none(); }},
        {"HTMLInputElement.click", &click},
        {"HTMLInputElement.form", [](Object* s, const Args&) { return obj(formOwner(s)); }},
        {"HTMLInputElement.setChecked",
         [](Object* s, const Args& a) {
             setCheckedness(s, numberArg(a, 0) != 0);
             return none();
         }},
        {"HTMLInputElement.checked", [](Object* s, const Args&) { return num(checkedness(s)); }},
        {"HTMLInputElement.type", [](Object* s, const Args&) { return str(inputType(s)); }},
        {"HTMLInputElement.setValue", &setControlValue},
        {"HTMLInputElement.value", [](Object* s, const Args&) { return str(controlValue(s)); }},
        // Text areas: the default value is the text content.
        {"HTMLTextAreaElement.select", [](Object*, const Args&) { return none(); }},
        {"HTMLTextAreaElement.setDefaultValue", [](Object* s, const Args& a) { return call("Node.setTextContent", s, a); }},
        {"HTMLTextAreaElement.defaultValue", [](Object* s, const Args&) { return str(textOf(s)); }},
        {"HTMLTextAreaElement.form", [](Object* s, const Args&) { return obj(formOwner(s)); }},
        {"HTMLTextAreaElement.type", [](Object*, const Args&) { return str(u"textarea"); }},
        {"HTMLTextAreaElement.setValue", &setControlValue},
        {"HTMLTextAreaElement.value", [](Object* s, const Args&) { return str(controlValue(s)); }},
        // Buttons and the grouping elements.
        {"HTMLButtonElement.form", [](Object* s, const Args&) { return obj(formOwner(s)); }},
        {"HTMLButtonElement.type",
         [](Object* s, const Args&) {
             const std::u16string type = lowered(attribute(s, u"type"));
             // Only "reset" and "button", in any case, are kept; any other value, or none, reads
             // as submit.
             return str(type == u"reset" || type == u"button" ? type : u"submit");
         }},
        {"HTMLLabelElement.form", [](Object* s, const Args&) { return obj(formOwner(s)); }},
        {"HTMLFieldSetElement.form", [](Object* s, const Args&) { return obj(formOwner(s)); }},
        {"HTMLLegendElement.form", [](Object* s, const Args&) { return obj(formOwner(s)); }},
        // Objects and frames.
        {"HTMLObjectElement.form", [](Object* s, const Args&) { return obj(formOwner(s)); }},
        {"HTMLObjectElement.setData", [](Object* s, const Args& a) { return setFrameSource(s, a, u"data"); }},
        {"HTMLObjectElement.contentDocument", [](Object* s, const Args&) { return obj(s->contentDocument); }},
        {"HTMLFrameElement.setSrc", [](Object* s, const Args& a) { return setFrameSource(s, a, u"src"); }},
        {"HTMLFrameElement.contentDocument", [](Object* s, const Args&) { return obj(s->contentDocument); }},
        {"HTMLIFrameElement.setSrc", [](Object* s, const Args& a) { return setFrameSource(s, a, u"src"); }},
        {"HTMLIFrameElement.contentDocument", [](Object* s, const Args&) { return obj(s->contentDocument); }},
        {"HTMLMapElement.areas", [](Object* s, const Args&) { return collection(s, &isArea); }},
        // Scripts: the text is the element's child text.
        {"HTMLScriptElement.setText", [](Object* s, const Args& a) { return call("Node.setTextContent", s, a); }},
        {"HTMLScriptElement.text",
         [](Object* s, const Args&) {
             // Only direct text and CDATA children count; text inside child elements does not.
             std::u16string out;
             for (Object* c : s->children)
                 if (c->nodeType == 3 || c->nodeType == 4) out += c->value;
             return str(out);
         }},
        // Tables.
        {"HTMLTableElement.createTHead", [](Object* s, const Args&) { return createPart(s, u"thead"); }},
        {"HTMLTableElement.deleteTHead", [](Object* s, const Args&) { return deletePart(s, u"thead"); }},
        {"HTMLTableElement.createTFoot", [](Object* s, const Args&) { return createPart(s, u"tfoot"); }},
        {"HTMLTableElement.deleteTFoot", [](Object* s, const Args&) { return deletePart(s, u"tfoot"); }},
        {"HTMLTableElement.createCaption", [](Object* s, const Args&) { return createPart(s, u"caption"); }},
        {"HTMLTableElement.deleteCaption", [](Object* s, const Args&) { return deletePart(s, u"caption"); }},
        {"HTMLTableElement.insertRow", &insertTableRow},
        {"HTMLTableElement.deleteRow", [](Object* s, const Args& a) { return deleteFrom(a, tableRows(s)); }},
        {"HTMLTableElement.setCaption", [](Object* s, const Args& a) { return setPart(s, a, u"caption"); }},
        {"HTMLTableElement.caption", [](Object* s, const Args&) { return obj(firstChild(s, u"caption")); }},
        {"HTMLTableElement.setTHead", [](Object* s, const Args& a) { return setPart(s, a, u"thead"); }},
        {"HTMLTableElement.tHead", [](Object* s, const Args&) { return obj(firstChild(s, u"thead")); }},
        {"HTMLTableElement.setTFoot", [](Object* s, const Args& a) { return setPart(s, a, u"tfoot"); }},
        {"HTMLTableElement.tFoot", [](Object* s, const Args&) { return obj(firstChild(s, u"tfoot")); }},
        {"HTMLTableElement.rows", [](Object* s, const Args&) { return collection(s, &isRowOf); }},
        {"HTMLTableElement.tBodies", [](Object* s, const Args&) { return collection(s, &isBodyOf); }},
        {"HTMLTableSectionElement.rows", [](Object* s, const Args&) { return collection(s, &isChildRow); }},
        {"HTMLTableRowElement.cells", [](Object* s, const Args&) { return collection(s, &isCellOf); }},
        {"HTMLTableSectionElement.insertRow",
         [](Object* s, const Args& a) { return insertChild(s, a, u"tr", childrenOf(s, u"tr")); }},
        {"HTMLTableSectionElement.deleteRow", [](Object* s, const Args& a) { return deleteFrom(a, childrenOf(s, u"tr")); }},
        {"HTMLTableRowElement.insertCell", [](Object* s, const Args& a) { return insertChild(s, a, u"td", cellsOf(s)); }},
        {"HTMLTableRowElement.deleteCell", [](Object* s, const Args& a) { return deleteFrom(a, cellsOf(s)); }},
        {"HTMLTableRowElement.rowIndex",
         [](Object* s, const Args&) {
             Object* owner = tableOf(s);
             return num(owner == nullptr ? -1 : indexIn(tableRows(owner), s));
         }},
        {"HTMLTableRowElement.sectionRowIndex",
         [](Object* s, const Args&) { return num(s->parent == nullptr ? -1 : indexIn(childrenOf(s->parent, u"tr"), s)); }},
        {"HTMLTableCellElement.cellIndex",
         [](Object* s, const Args&) { return num(s->parent == nullptr ? -1 : indexIn(cellsOf(s->parent), s)); }},
    };
    // insert_or_assign lets these entries replace any member already registered under the same
    // key.
    for (const auto& [key, member] : kMembers) table.insert_or_assign(key, member);
}

}  // namespace simengine::dom
