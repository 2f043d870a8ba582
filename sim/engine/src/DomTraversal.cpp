// The engine stand-in's traversal and ranges: the node iterator (reference node and before flag),
// the tree walker's seven moves and current node, and ranges between two boundary points.
//
// A filter's acceptNode may run the peer's code, which can detach or release the iterator or
// walker or remove the nodes it stands on: a walk holds references on its nodes and, after each
// verdict, ends with 11 once its iterator is detached.
#include <algorithm>

#include "dom_internal.h"

namespace simengine::dom {
namespace {

constexpr int kInvalidNodeType = 24;

// Per-object state that makeWalk attaches to each iterator or walker it creates. judge reads the
// detached flag after every filter call, and the expandEntityReferences getters read the other
// flag.
struct TraversalData : Extra {
    bool detached = false;
    bool expandEntityReferences = false;
};

// The dynamic_cast yields null when the object has no extra or an extra of another type, so every
// caller checks for null.
TraversalData* traversal(Object* t) { return dynamic_cast<TraversalData*>(t->extra.get()); }

// A traversal object that carries no TraversalData counts as not detached.
bool detached(Object* t) {
    const TraversalData* d = traversal(t);
    return d != nullptr && d->detached;
}

// The new node is referenced before the old one is released, so setting the same node again never
// drops its last reference in between.
void setReference(Object* t, Object* node) {
    ref(node);
    deref(t->reference);
    t->reference = node;
}

// The verdict on a node (1 accept, 2 reject, 3 skip), or 0 when the walk must end: the filter's
// call detached the iterator (11 raised).
int judge(Object* t, Object* node) {
    // tree::verdict may run the peer's filter, so the detached check has to come after the call
    // and not before it.
    const int v = tree::verdict(t, node);
    if (detached(t)) {
        raise(kInvalidState);
        return 0;
    }
    return v;
}

// Descends through last children to the deepest last node. Returns n itself when it has no
// children.
Object* lastDescendant(Object* n) {
    while (!n->children.empty()) n = n->children.back();
    return n;
}
// Null for a parentless node or for the last child. The position comes from tree::indexOf.
Object* nextSibling(Object* n) {
    if (n->parent == nullptr) return nullptr;
    const auto& list = n->parent->children;
    const std::size_t i = tree::indexOf(n) + 1;
    return i < list.size() ? list[i] : nullptr;
}
// Null for a parentless node or for the first child.
Object* previousSibling(Object* n) {
    if (n->parent == nullptr) return nullptr;
    const std::size_t i = tree::indexOf(n);
    return i > 0 ? n->parent->children[i - 1] : nullptr;
}
// The node before `node` in document order inside `root` (null at root).
Object* preceding(Object* node, const Object* root) {
    // Stopping at root keeps a backward walk inside root's subtree.
    if (node == root) return nullptr;
    // The deepest last descendant of the previous sibling comes right before node in document
    // order. For example, if node's previous sibling P has last child Q, and Q has no children,
    // the result is Q. With no previous sibling, the parent comes first.
    if (Object* p = previousSibling(node)) return lastDescendant(p);
    return node->parent;
}

// Moves by the reference node plus the before flag. Going forward with the flag set, the candidate
// is the reference itself; otherwise it is the node that follows it within target. Going backward
// is the mirror case. Every candidate becomes the reference before it is judged, so a skipped or
// rejected node still advances the iterator. Skip and reject are treated alike here: an iterator
// never jumps over a subtree. Returns null at the end and none once judge ends the walk.
Value iteratorMove(Object* it, bool forward) {
    // An iterator without a root yields null.
    if (it->target == nullptr) return obj(nullptr);
    if (detached(it)) return fail(kInvalidState);
    // The Ref keeps the current node alive while the filter runs, because the filter may remove it
    // from the tree.
    Ref node(it->reference);
    bool before = it->beforeReference;
    for (;;) {
        Object* candidate;
        if (forward) candidate = before ? node.get() : tree::following(node.get(), it->target);
        else candidate = !before ? node.get() : preceding(node.get(), it->target);
        if (candidate == nullptr) return obj(nullptr);
        node = Ref(candidate);
        setReference(it, candidate);
        // For example, after previousNode lands on X, the flag is true. The next nextNode then
        // tries X itself first and does not move past it.
        before = !forward;
        it->beforeReference = before;
        const int v = judge(it, candidate);
        if (v == 0) return none();
        if (v == 1) return obj(candidate);
    }
}

// The walker's moves, as the DOM standard words them.
Value accept(Object* w, Object* node) {
    setReference(w, node);
    return obj(node);
}

// Climbs from the current node toward the root and returns the first ancestor the filter accepts.
// The root itself is judged when reached and ends the climb. Returns null when the current node is
// the root or no ancestor is accepted.
Value walkerParent(Object* w, const Args&) {
    Ref node(w->reference);
    while (node.get() != nullptr && node.get() != w->target) {
        node = Ref(node->parent);
        if (node.get() == nullptr) break;
        const int v = judge(w, node.get());
        if (v == 0) return none();
        if (v == 1) return accept(w, node.get());
    }
    return obj(nullptr);
}

// Searches current's subtree depth-first, starting from its first or last child. A skipped node
// with children is entered. A rejected node, or a childless one, passes to its sibling. When the
// siblings run out, the search climbs to the parent's sibling.
Value walkerChildren(Object* w, bool first) {
    Ref current(w->reference);
    if (current.get() == nullptr || current->children.empty()) return obj(nullptr);
    Ref node(first ? current->children.front() : current->children.back());
    while (node.get() != nullptr) {
        const int v = judge(w, node.get());
        if (v == 0) return none();
        if (v == 1) return accept(w, node.get());
        if (v == 3 && !node->children.empty()) {
            node = Ref(first ? node->children.front() : node->children.back());
            continue;
        }
        for (;;) {
            if (Object* s = first ? nextSibling(node.get()) : previousSibling(node.get())) {
                node = Ref(s);
                break;
            }
            Object* parent = node->parent;
            // Stopping at current keeps the search inside its subtree. Reaching the root or a
            // parentless node also ends it.
            if (parent == nullptr || parent == w->target || parent == current.get()) return obj(nullptr);
            node = Ref(parent);
        }
    }
    return obj(nullptr);
}

// Looks along current's siblings. A skipped sibling with children is searched into, starting from
// its first or last child, while a rejected sibling is passed over whole. When the siblings run
// out, it climbs to the parent and carries on with the parent's siblings.
Value walkerSiblings(Object* w, bool next) {
    Ref node(w->reference);
    if (node.get() == nullptr || node.get() == w->target) return obj(nullptr);
    for (;;) {
        Ref sibling(next ? nextSibling(node.get()) : previousSibling(node.get()));
        while (sibling.get() != nullptr) {
            node = sibling;
            const int v = judge(w, node.get());
            if (v == 0) return none();
            if (v == 1) return accept(w, node.get());
            // The child is tried next only after a skip. On reject, or when there is no child, the
            // next line moves to the sibling instead.
            sibling = Ref(node->children.empty() ? nullptr : (next ? node->children.front() : node->children.back()));
            if (v == 2 || sibling.get() == nullptr) sibling = Ref(next ? nextSibling(node.get()) : previousSibling(node.get()));
        }
        node = Ref(node->parent);
        if (node.get() == nullptr || node.get() == w->target) return obj(nullptr);
        const int v = judge(w, node.get());
        if (v == 0) return none();
        // An accepted parent ends the search with null rather than being returned: the sibling
        // search would otherwise leave that parent's children.
        if (v == 1) return obj(nullptr);
    }
}

// Takes the previous sibling and keeps descending through last children until a node is rejected
// or has no children, judging each one on the way. Only the node where that descent stops can be
// returned from it. When the siblings are used up, the parent is judged and returned if accepted.
// The root is judged too but ends the walk either way.
Value walkerPrevious(Object* w, const Args&) {
    Ref node(w->reference);
    while (node.get() != nullptr && node.get() != w->target) {
        Ref sibling(previousSibling(node.get()));
        while (sibling.get() != nullptr) {
            node = sibling;
            int v = judge(w, node.get());
            // For example, if the previous sibling P is accepted and its last child Q is skipped,
            // the walk continues from Q's previous sibling. P itself is then reached later through
            // the parent step.
            while (v != 0 && v != 2 && !node->children.empty()) {
                node = Ref(node->children.back());
                v = judge(w, node.get());
            }
            if (v == 0) return none();
            if (v == 1) return accept(w, node.get());
            sibling = Ref(previousSibling(node.get()));
        }
        // A parentless node here means the current node lay in a subtree outside any parent chain
        // to the root, so there is nothing before it.
        if (node->parent == nullptr) return obj(nullptr);
        node = Ref(node->parent);
        if (node.get() == w->target) {
            const int v = judge(w, node.get());
            if (v == 0) return none();
            return v == 1 ? accept(w, node.get()) : obj(nullptr);
        }
        const int v = judge(w, node.get());
        if (v == 0) return none();
        if (v == 1) return accept(w, node.get());
    }
    return obj(nullptr);
}

// v starts at 1, so the current node's children are entered without judging the current node
// again. Children are entered until a node is rejected or has none. Then the walk moves to the
// next sibling of that node or of its nearest ancestor that has one.
Value walkerNext(Object* w, const Args&) {
    Ref node(w->reference);
    if (node.get() == nullptr) return obj(nullptr);
    int v = 1;
    for (;;) {
        while (v != 2 && !node->children.empty()) {
            node = Ref(node->children.front());
            v = judge(w, node.get());
            if (v == 0) return none();
            if (v == 1) return accept(w, node.get());
        }
        Object* temp = node.get();
        Object* sibling = nullptr;
        while (temp != nullptr) {
            // Reaching the root while climbing means nothing follows within its subtree.
            if (temp == w->target) return obj(nullptr);
            sibling = nextSibling(temp);
            if (sibling != nullptr) break;
            temp = temp->parent;
        }
        if (sibling == nullptr) return obj(nullptr);
        node = Ref(sibling);
        v = judge(w, node.get());
        if (v == 0) return none();
        if (v == 1) return accept(w, node.get());
    }
}

// Ranges: items[0] and items[1] hold the start and end containers (references), offsets[] their
// offsets, code 1 marks a detached range. An offset is clamped to its container's length when
// used (the container may have shrunk since).
bool isData(const Object* n) { return n->nodeType == 3 || n->nodeType == 4 || n->nodeType == 7 || n->nodeType == 8; }
// Data nodes measure in UTF-16 units of their value; other nodes measure in children. Offsets
// index into this length.
long long lengthOf(const Object* n) {
    return static_cast<long long>(isData(n) ? n->value.size() : n->children.size());
}
// The size check guarantees that container(r, 0) and container(r, 1) are both in range.
bool isRange(const Object* r) { return r->kind == Kind::Range && r->items.size() == 2; }
Object* container(const Object* r, int i) { return r->items[static_cast<std::size_t>(i)]; }
// For example, a stored offset of 7 on a text node that has since shrunk to 4 units reads as 4.
long long offsetOf(const Object* r, int i) {
    return std::clamp<long long>(r->offsets[i], 0, lengthOf(container(r, i)));
}
Object* rootOf(Object* n) {
    while (n->parent != nullptr) n = n->parent;
    return n;
}
// Builds the child indexes from the root down to node, with the offset last. For example, the node
// at index 2 under the root's first child, at offset 5, gives [0, 2, 5].
std::vector<long long> pathOf(Object* node, long long offset) {
    std::vector<long long> path{offset};
    for (Object* n = node; n->parent != nullptr; n = n->parent) path.push_back(static_cast<long long>(tree::indexOf(n)));
    std::reverse(path.begin(), path.end());
    return path;
}
// -1, 0 or 1: the first point before, at or after the second (both in one tree).
int comparePoints(Object* a, long long ao, Object* b, long long bo) {
    const auto pa = pathOf(a, ao), pb = pathOf(b, bo);
    // Lexicographic order of the paths is document order. (p, 0) gives [0], which is a prefix of
    // [0, x] for the first child of p, so it sorts first. (p, 1) gives [1], which sorts after [0,
    // x].
    if (pa == pb) return 0;
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end()) ? -1 : 1;
}
// The offset is stored narrowed to int.
void setPoint(Object* r, int i, Object* node, long long offset) {
    ref(node);
    deref(r->items[static_cast<std::size_t>(i)]);
    r->items[static_cast<std::size_t>(i)] = node;
    r->offsets[i] = static_cast<int>(offset);
}
// A non-range fails without raising anything. A detached range raises before returning false.
bool usable(Object* r) {
    if (!isRange(r)) return false;
    if (r->code == 1) return raise(kInvalidState), false;
    return true;
}
// Node types 10, 6 and 12 cannot hold a boundary point.
bool invalidContainer(const Object* n) { return n->nodeType == 10 || n->nodeType == 6 || n->nodeType == 12; }

// The checks run in order: usable range, node present, valid container, offset within length, then
// the same document as the start container. Each check fails with its own code.
Value setBoundary(Object* r, int i, Object* node, long long offset) {
    if (!usable(r)) return none();
    if (node == nullptr) return fail(kNotFound);
    if (invalidContainer(node)) return fail(kInvalidNodeType);
    if (offset < 0 || offset > lengthOf(node)) return fail(kIndexSize);
    if (tree::documentOf(node) != tree::documentOf(container(r, 0))) return fail(kWrongDocument);
    setPoint(r, i, node, offset);
    // A start after the end (or the reverse) collapses the range at the new point.
    const int other = 1 - i;
    // The other point sits in a different tree, so it moves onto the new point and the range
    // collapses there.
    if (rootOf(node) != rootOf(container(r, other))) {
        setPoint(r, other, node, offset);
    } else {
        // A positive order means the start is after the end. For example, setting the end before
        // the current start moves the start onto the new end.
        const int order = comparePoints(container(r, 0), offsetOf(r, 0), container(r, 1), offsetOf(r, 1));
        if (order > 0) setPoint(r, other, node, offset);
    }
    return none();
}
// For example, a node at index 2 in its parent gives the boundary (parent, 2) for before and
// (parent, 3) for after.
Value setAround(Object* r, int i, Object* node, bool after) {
    if (!usable(r)) return none();
    if (node == nullptr) return fail(kNotFound);
    if (node->parent == nullptr || invalidContainer(node->parent)) return fail(kInvalidNodeType);
    return setBoundary(r, i, node->parent, static_cast<long long>(tree::indexOf(node)) + (after ? 1 : 0));
}

Ref fragmentFor(Object* r) { return makeNode(tree::documentOf(container(r, 0)), 11, u"#document-fragment"); }

// Delete (0), extract (1) or clone (2) the contents, within one container here.
Value contents(Object* r, int mode) {
    if (!usable(r)) return none();
    Object* c = container(r, 0);
    if (c != container(r, 1)) return fail(kNotSupported);
    // Taking the max keeps the count non-negative even when the clamped end lies before the start.
    const long long s = offsetOf(r, 0), e = std::max(s, offsetOf(r, 1));
    Ref fragment = mode == 0 ? Ref() : fragmentFor(r);
    // Holds the container alive while its children are detached or its text changes.
    Ref keep(c);
    if (isData(c)) {
        const auto start = static_cast<std::size_t>(s), count = static_cast<std::size_t>(e - s);
        if (mode != 0) {
            Ref copy = tree::cloneInto(c, c->document, false);
            copy->value = c->value.substr(start, count);
            tree::insertBefore(fragment.get(), copy.get(), nullptr);
        }
        if (mode != 2) c->value.erase(start, count);
    } else {
        std::vector<Ref> nodes;
        // The children are collected as references before any detach shifts the indexes. For
        // example, s=1 and e=3 gathers children 1 and 2 up front.
        for (long long k = s; k < e; ++k) nodes.emplace_back(c->children[static_cast<std::size_t>(k)]);
        for (const Ref& n : nodes) {
            if (mode == 2) {
                tree::insertBefore(fragment.get(), tree::cloneInto(n.get(), n->document, true).get(), nullptr);
            } else {
                tree::detach(n.get());
                if (mode == 1) tree::insertBefore(fragment.get(), n.get(), nullptr);
            }
        }
    }
    // After a delete or an extract, the end moves to (c, s), which collapses the range at its
    // start. A clone leaves the range as it was.
    if (mode != 2) setPoint(r, 1, c, s);
    return mode == 0 ? none() : obj(fragment.get());
}

// Inserts at the start point. A start offset at or past the child count appends.
Value insertNode(Object* r, Object* node) {
    if (!usable(r)) return none();
    if (node == nullptr) return fail(kNotFound);
    Object* c = container(r, 0);
    const long long offset = offsetOf(r, 0);
    if (c->nodeType == 3 || c->nodeType == 4) {
        if (c->parent == nullptr) return fail(kHierarchyRequest);
        // The text splits at the offset; the node goes between its halves.
        Ref rest = tree::cloneInto(c, c->document, false);
        rest->value = c->value.substr(static_cast<std::size_t>(offset));
        Ref keepNode(node);
        // This check comes before the text is truncated, so a failure leaves the text whole.
        if (tree::isAncestorOrSelf(node, c->parent)) return fail(kHierarchyRequest);
        c->value.resize(static_cast<std::size_t>(offset));
        Object* parent = c->parent;
        tree::insertBefore(parent, rest.get(), nextSibling(c));
        return tree::insertBefore(parent, node, rest.get()), none();
    }
    // Data nodes other than these two types cannot be split, so nothing is inserted into them.
    if (isData(c)) return fail(kHierarchyRequest);
    Object* before = offset < static_cast<long long>(c->children.size()) ? c->children[static_cast<std::size_t>(offset)] : nullptr;
    tree::insertBefore(c, node, before);
    return none();
}

// Extracts the contents and empties parent. It then inserts parent at the start point, appends the
// extracted fragment to it, and finally makes the range select parent.
Value surround(Object* r, Object* parent) {
    if (!usable(r)) return none();
    if (parent == nullptr) return fail(kNotFound);
    if (parent->nodeType == 9 || parent->nodeType == 10 || parent->nodeType == 11 || invalidContainer(parent))
        return fail(kInvalidNodeType);
    if (container(r, 0) != container(r, 1)) return fail(kNotSupported);
    Ref keep(parent);
    Value fragment = contents(r, 1);
    auto* made = static_cast<Object*>(fragment.object());
    // A failed extract returns none, with no fragment, so the call stops here.
    if (made == nullptr) return none();
    while (!parent->children.empty()) tree::detach(parent->children.back());
    insertNode(r, parent);
    tree::insertBefore(parent, made, nullptr);
    // Start goes before parent and end after it. The result is that of the second call.
    return setAround(r, 0, parent, false), setAround(r, 1, parent, true);
}

// When one data node holds both points, the result is a clamped substring of it. Otherwise the
// whole tree is walked in document order, collecting text of node types 3 and 4, each clipped at
// the start and end offsets. Points in different trees give an empty string.
std::u16string rangeText(Object* r) {
    Object* start = container(r, 0);
    Object* end = container(r, 1);
    const long long so = offsetOf(r, 0), eo = offsetOf(r, 1);
    if (start == end && isData(start)) return start->value.substr(static_cast<std::size_t>(so), static_cast<std::size_t>(std::max(0LL, eo - so)));
    std::u16string out;
    Object* root = rootOf(start);
    if (root != rootOf(end)) return out;
    for (Object* n = root; n != nullptr; n = tree::following(n, root)) {
        if (n->nodeType != 3 && n->nodeType != 4) continue;
        const long long a = n == start ? so : 0;
        const long long b = n == end ? eo : lengthOf(n);
        if (a >= b) continue;
        // Skips text that lies wholly before the start or after the end point.
        if (comparePoints(n, a, start, so) < 0 || comparePoints(n, b, end, eo) > 0) continue;
        out += n->value.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
    }
    return out;
}

// Runs the original creation member, then attaches TraversalData to what it made. A non-zero
// fourth argument sets expandEntityReferences.
Value makeWalk(Member core, Object* d, const Args& a) {
    Value made = core(d, a);
    if (auto* t = static_cast<Object*>(made.object())) {
        auto data = std::make_unique<TraversalData>();
        data->expandEntityReferences = numberArg(a, 3) != 0;
        t->extra = std::move(data);
    }
    return made;
}

// Holds the creation members that addTraversalMembers captures before replacing them in the table.
Member gMakeIterator = nullptr;
Member gMakeWalker = nullptr;

}  // namespace

// The table must already hold the two creation members, because they are captured before the
// entries below overwrite them. A missing key reads as a null Member through operator[].
void addTraversalMembers(std::map<std::string, Member>& table) {
    gMakeIterator = table["Document.createNodeIterator"];
    gMakeWalker = table["Document.createTreeWalker"];
    const std::pair<const char*, Member> entries[] = {
        {"Document.createNodeIterator", [](Object* d, const Args& a) { return makeWalk(gMakeIterator, d, a); }},
        {"Document.createTreeWalker", [](Object* d, const Args& a) { return makeWalk(gMakeWalker, d, a); }},
        {"NodeIterator.nextNode", [](Object* s, const Args&) { return iteratorMove(s, true); }},
        {"NodeIterator.previousNode", [](Object* s, const Args&) { return iteratorMove(s, false); }},
        {"NodeIterator.detach",
         [](Object* s, const Args&) {
             // Only sets the flag. The next judge after a filter call, or the next move, fails on
             // it.
             if (TraversalData* d = traversal(s)) d->detached = true;
             return none();
         }},
        {"NodeIterator.root", [](Object* s, const Args&) { return obj(s->target); }},
        {"NodeIterator.whatToShow", [](Object* s, const Args&) { return num(s->whatToShow); }},
        {"NodeIterator.filter", [](Object* s, const Args&) { return obj(s->filter); }},
        {"NodeIterator.expandEntityReferences",
         [](Object* s, const Args&) { return num(traversal(s) != nullptr && traversal(s)->expandEntityReferences); }},
        {"TreeWalker.parentNode", &walkerParent},
        {"TreeWalker.firstChild", [](Object* s, const Args&) { return walkerChildren(s, true); }},
        {"TreeWalker.lastChild", [](Object* s, const Args&) { return walkerChildren(s, false); }},
        {"TreeWalker.previousSibling", [](Object* s, const Args&) { return walkerSiblings(s, false); }},
        {"TreeWalker.nextSibling", [](Object* s, const Args&) { return walkerSiblings(s, true); }},
        {"TreeWalker.previousNode", &walkerPrevious},
        {"TreeWalker.nextNode", &walkerNext},
        {"TreeWalker.root", [](Object* s, const Args&) { return obj(s->target); }},
        {"TreeWalker.whatToShow", [](Object* s, const Args&) { return num(s->whatToShow); }},
        {"TreeWalker.filter", [](Object* s, const Args&) { return obj(s->filter); }},
        {"TreeWalker.expandEntityReferences",
         [](Object* s, const Args&) { return num(traversal(s) != nullptr && traversal(s)->expandEntityReferences); }},
        {"TreeWalker.setCurrentNode",
         [](Object* s, const Args& a) {
             // A null node fails. Any other node becomes current, with no check that it lies under
             // the root.
             Object* node = nodeArg(a, 0);
             if (node == nullptr) return fail(kNotSupported);
             setReference(s, node);
             return none();
         }},
        {"TreeWalker.currentNode", [](Object* s, const Args&) { return obj(s->reference); }},
        {"Range.setStart", [](Object* s, const Args& a) { return setBoundary(s, 0, nodeArg(a, 0), numberArg(a, 1)); }},
        {"Range.setEnd", [](Object* s, const Args& a) { return setBoundary(s, 1, nodeArg(a, 0), numberArg(a, 1)); }},
        {"Range.setStartBefore", [](Object* s, const Args& a) { return setAround(s, 0, nodeArg(a, 0), false); }},
        {"Range.setStartAfter", [](Object* s, const Args& a) { return setAround(s, 0, nodeArg(a, 0), true); }},
        {"Range.setEndBefore", [](Object* s, const Args& a) { return setAround(s, 1, nodeArg(a, 0), false); }},
        {"Range.setEndAfter", [](Object* s, const Args& a) { return setAround(s, 1, nodeArg(a, 0), true); }},
        {"Range.collapse",
         [](Object* s, const Args& a) {
             if (!usable(s)) return none();
             // A non-zero argument copies the start onto the end; zero copies the end onto the
             // start.
             const int from = numberArg(a, 0) != 0 ? 0 : 1;
             setPoint(s, 1 - from, container(s, from), offsetOf(s, from));
             return none();
         }},
        {"Range.selectNode",
         [](Object* s, const Args& a) {
             if (!usable(s)) return none();
             Object* node = nodeArg(a, 0);
             if (node == nullptr) return fail(kNotFound);
             // For example, a node at index 2 gives (parent, 2) to (parent, 3). The start is set
             // first and then moved to the end.
             if (node->parent == nullptr || invalidContainer(node->parent)) return fail(kInvalidNodeType);
             const auto i = static_cast<long long>(tree::indexOf(node));
             setBoundary(s, 0, node->parent, i);
             return setBoundary(s, 1, node->parent, i + 1);
         }},
        {"Range.selectNodeContents",
         [](Object* s, const Args& a) {
             if (!usable(s)) return none();
             Object* node = nodeArg(a, 0);
             if (node == nullptr) return fail(kNotFound);
             if (invalidContainer(node)) return fail(kInvalidNodeType);
             // Spans from offset 0 to lengthOf(node), so text nodes are covered by units and other
             // nodes by children.
             setBoundary(s, 0, node, 0);
             return setBoundary(s, 1, node, lengthOf(node));
         }},
        // how: 0 start to start, 1 start to end (this end against the source's start), 2 end to
        // end, 3 end to start.
        {"Range.compareBoundaryPoints",
         [](Object* s, const Args& a) {
             if (!usable(s)) return none();
             Object* source = objectArg(a, 1);
             if (source == nullptr || !isRange(source)) return fail(kNotFound);
             if (source->code == 1) return fail(kInvalidState);
             const long long how = numberArg(a, 0);
             if (how < 0 || how > 3) return fail(kNotSupported);
             // For example, how 3 compares this range's start with the source's end, and how 1
             // compares this end with the source's start.
             const int mine = how == 0 || how == 3 ? 0 : 1;
             const int theirs = how == 0 || how == 1 ? 0 : 1;
             // Points in different trees cannot be ordered, so the call fails instead.
             if (rootOf(container(s, mine)) != rootOf(container(source, theirs))) return fail(kWrongDocument);
             return num(comparePoints(container(s, mine), offsetOf(s, mine), container(source, theirs), offsetOf(source, theirs)));
         }},
        {"Range.deleteContents", [](Object* s, const Args&) { return contents(s, 0); }},
        {"Range.extractContents", [](Object* s, const Args&) { return contents(s, 1); }},
        {"Range.cloneContents", [](Object* s, const Args&) { return contents(s, 2); }},
        {"Range.insertNode", [](Object* s, const Args& a) { return insertNode(s, nodeArg(a, 0)); }},
        {"Range.surroundContents", [](Object* s, const Args& a) { return surround(s, nodeArg(a, 0)); }},
        {"Range.cloneRange",
         [](Object* s, const Args&) {
             if (!usable(s)) return none();
             // The copy takes its own reference on each container and stores the clamped offsets.
             Ref copy = makeObject(Kind::Range, 0);
             for (int i = 0; i < 2; ++i) {
                 ref(container(s, i));
                 copy->items.push_back(container(s, i));
                 copy->offsets[i] = static_cast<int>(offsetOf(s, i));
             }
             return obj(copy.get());
         }},
        {"Range.toString", [](Object* s, const Args&) { return usable(s) ? str(rangeText(s)) : none(); }},
        {"Range.detach",
         [](Object* s, const Args&) {
             // Detaching marks the range with code 1. Any later call that checks through usable
             // then raises.
             if (usable(s)) s->code = 1;
             return none();
         }},
        {"Range.startContainer", [](Object* s, const Args&) { return usable(s) ? obj(container(s, 0)) : none(); }},
        {"Range.startOffset", [](Object* s, const Args&) { return usable(s) ? num(offsetOf(s, 0)) : none(); }},
        {"Range.endContainer", [](Object* s, const Args&) { return usable(s) ? obj(container(s, 1)) : none(); }},
        {"Range.endOffset", [](Object* s, const Args&) { return usable(s) ? num(offsetOf(s, 1)) : none(); }},
        {"Range.collapsed",
         [](Object* s, const Args&) {
             if (!usable(s)) return none();
             // Collapsed compares the clamped offsets, so a shrunken container can read as
             // collapsed.
             return num(container(s, 0) == container(s, 1) && offsetOf(s, 0) == offsetOf(s, 1));
         }},
        {"Range.commonAncestorContainer",
         [](Object* s, const Args&) {
             if (!usable(s)) return none();
             // Walks up from the start and returns the first ancestor that also contains the end.
             // Containers in different trees give null.
             for (Object* n = container(s, 0); n != nullptr; n = n->parent)
                 if (tree::isAncestorOrSelf(n, container(s, 1))) return obj(n);
             return obj(nullptr);
         }},
    };
    // Entries overwrite any member already stored under the same key.
    for (const auto& [key, member] : entries) table[key] = member;
}

}  // namespace simengine::dom
