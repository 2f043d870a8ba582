// The engine stand-in's style sheets: a small CSS parser for fixture sheets, <style> text, linked
// sheets (their hrefs looked up in the fixture map) and style attributes, and the CSS object model
// over what it reads: sheets and live rule lists, the rule kinds (style, @import, @media,
// @font-face, @page, @charset, unknown at-rules as type 0), declarations as an ordered list of
// (name, value, priority), media lists, and values (numbers with units, strings, identifiers,
// URIs, rgb(), rect(), counter(), lists).
//
// Back pointers (a rule's sheet and parent rule, a sheet's owner node and rule, a declaration's
// rule and element) hold no reference: the end of what they point at clears them.
#include <algorithm>
#include <cmath>

#include "dom_internal.h"
#include "utf8/utf8.h"

namespace simengine::dom {
namespace {

// Codes handed to fail() when setCssText gets a rule of another type, and when a value member is
// asked of a value of the wrong kind.
constexpr int kInvalidModification = 13;
constexpr int kInvalidAccess = 15;
// Nesting of @media blocks and @import chains the parser follows.
constexpr int kMaxDepth = 16;

// One property of a declaration block. The parser and setProperty store the name in lower case,
// and the priority is either empty or "important".
struct Declaration {
    std::u16string name, value, priority;
};

// The declarations keep their source order with one entry per name. parentRule is set for style,
// @font-face and @page rules. element is set only for an inline style, and RuleData's and
// ElementStyle's destructors clear these pointers.
struct DeclarationData : Extra {
    std::vector<Declaration> list;
    Object* parentRule = nullptr;
    Object* element = nullptr;  // an inline style's element
};

// Media names are lower-cased and trimmed. parseMedia drops duplicates, and appendMedium moves an
// existing medium to the end instead of adding it twice.
struct MediaData : Extra {
    std::vector<std::u16string> media;
};

// Declared ahead because SheetData's destructor calls it before its definition.
void orphan(Object* rule);

// Which fields a rule uses depends on its type: selector for style and @page (the page prelude),
// href, media and sheet for @import, encoding for @charset, text for type 0, rules for @media, and
// style for style, @font-face and @page rules.
struct RuleData : Extra {
    std::u16string selector, href, encoding, text;
    Ref style, media, sheet;
    std::vector<Ref> rules;
    Object* parentSheet = nullptr;
    Object* parentRule = nullptr;
    // Clears the back pointers held by the declarations, child rules and imported sheet this rule
    // refers to, since those objects may outlive it.
    ~RuleData() override;
};

// hasHref and hasTitle decide whether StyleSheet.href and title answer null or the string.
// ownerNode is set by elementSheet, ownerRule by the @import that loaded the sheet, and
// parentSheet by adopt for the sheet holding that @import.
struct SheetData : Extra {
    std::vector<Ref> rules;
    Ref media;
    std::u16string href, title;
    bool hasHref = false, hasTitle = false, disabled = false;
    Object* ownerNode = nullptr;
    Object* ownerRule = nullptr;
    Object* parentSheet = nullptr;
    // The sheet's rules may still be held elsewhere, so they and their nested rules and imported
    // sheets lose their pointers to this sheet.
    ~SheetData() override {
        for (const Ref& r : rules) orphan(r.get());
    }
};

// A rule list (of a sheet or a media rule) or a sheet list (of a document): live views.
struct ListData : Extra {
    // Holding the owner keeps it alive. item and length read the owner's current contents on each
    // call, so later inserts and deletes show through the same list object.
    Ref owner;
};

// The Object's code says inherit (0), one primitive (1) or a list (2); primitiveType says which
// primitive, as parsePrimitive assigns it. number is meaningful only for the numeric types.
struct ValueData : Extra {
    int primitiveType = 0;
    double number = 0;
    std::u16string text;     // the value's text as written
    std::u16string content;  // strings, identifiers, URIs, attr() names
    // Filled by parsePrimitive for rgb(), rect() and hex colours, and by makeValue for lists.
    std::vector<Ref> parts;  // rgb(): 3, rect(): 4, a list's items
    Ref counter;
    // Made lazily by partsOf from a copy of parts taken at that moment.
    Ref holder;  // rgb() and rect(): the parts' object
    // Set for values of read-only declarations; setFloatValue, setStringValue and setCssText then
    // fail.
    bool readOnly = false;
};

// An rgb() colour's or a rect()'s parts, as the object the value hands out for them.
struct PartsData : Extra {
    // Indexed by part(): 0 to 2 for red, green and blue, 0 to 3 for top, right, bottom and left.
    std::vector<Ref> parts;
};

struct CounterData : Extra {
    // separator stays empty for counter(), and listStyle defaults to "decimal" when the value
    // names none.
    std::u16string identifier, listStyle, separator;
};

// An element's sheet (link, style) and inline style.
struct ElementStyle : Extra {
    // sheet is replaced whenever the element's source text or href changes; inlineStyle is made
    // once and then kept.
    Ref sheet, inlineStyle;
    // Compared on each elementSheet call to decide whether the cached sheet is still current.
    std::u16string sheetSource;  // the text or href the sheet was made from
    // Clears the sheet's ownerNode and the inline style's element, so written() no longer writes
    // to a dead element.
    ~ElementStyle() override;
};

template <typename T>
T* as(Object* o) {
    // Answers null for a null object or when extra holds another type, which lets callers such as
    // ruleList and sheetOf use it as a type test.
    return o == nullptr ? nullptr : dynamic_cast<T*>(o->extra.get());
}

RuleData::~RuleData() {
    // Clears the pointers back to this rule first, then the imported sheet's ownerRule.
    if (auto* d = as<DeclarationData>(style.get())) d->parentRule = nullptr;
    for (const Ref& r : rules)
        if (auto* d = as<RuleData>(r.get())) d->parentRule = nullptr;
    if (auto* s = as<SheetData>(sheet.get())) s->ownerRule = nullptr;
}

ElementStyle::~ElementStyle() {
    // Runs when the element's ElementStyle ends.
    if (auto* s = as<SheetData>(sheet.get())) s->ownerNode = nullptr;
    if (auto* d = as<DeclarationData>(inlineStyle.get())) d->element = nullptr;
}

// A rule leaves its sheet: it and the rules inside it lose the sheet, an imported sheet its parent.
void orphan(Object* rule) {
    // Recurses through @media children. parentRule is left alone; deleteRule clears it for the top
    // rule.
    auto* d = as<RuleData>(rule);
    if (d == nullptr) return;
    d->parentSheet = nullptr;
    if (auto* s = as<SheetData>(d->sheet.get())) s->parentSheet = nullptr;
    for (const Ref& r : d->rules) orphan(r.get());
}

// The CSS whitespace characters; used both as a predicate here and as a splitTop separator.
bool space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f'; }
std::u16string trimmed(const std::u16string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && space(s[a])) ++a;
    while (b > a && space(s[b - 1])) --b;
    return s.substr(a, b - a);
}
// ASCII only, so "COLOR" becomes "color" and non-ASCII letters stay as they are.
std::u16string lower(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}
std::u16string widen(const std::string& bytes) {
    // A valid UTF-8 text never needs more UTF-16 units than it has bytes, so the buffer is shrunk
    // to the count the converter returns.
    std::u16string out(bytes.size(), u'\0');
    out.resize(OrvBase::Utf8ToUtf16(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                    reinterpret_cast<std::uint16_t*>(out.data()), out.size(), nullptr));
    return out;
}

// Splits at top-level separators (outside quotes and brackets).
std::vector<std::u16string> splitTop(const std::u16string& s, bool (*separator)(char16_t)) {
    // Separators inside quotes or inside () and [] stay in the piece, and a closing bracket at
    // depth 0 does not change the depth. "a(b,c),d" split at commas gives "a(b,c)" and "d".
    std::vector<std::u16string> out;
    std::u16string part;
    int depth = 0;
    char16_t quote = 0;
    for (char16_t c : s) {
        // Inside a quote only the matching quote counts, and there is no escape handling here.
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
        } else if (c == u'(' || c == u'[') {
            ++depth;
        } else if ((c == u')' || c == u']') && depth > 0) {
            --depth;
        } else if (depth == 0 && separator(c)) {
            out.push_back(part);
            part.clear();
            // Skips the append below so the separator belongs to no piece.
            continue;
        }
        part += c;
    }
    // The last piece is always added, so an empty text gives one empty piece and "a;" gives "a"
    // and "".
    out.push_back(part);
    return out;
}

// Trace of "Color: red !IMPORTANT; color: blue": the first part gives color/red/important, and the
// second replaces it in place, leaving [{color, blue, ""}].
std::vector<Declaration> parseDeclarations(const std::u16string& text) {
    std::vector<Declaration> out;
    for (const std::u16string& part : splitTop(text, [](char16_t c) { return c == u';'; })) {
        // The first colon splits, so a value may itself hold colons, as in url(a:b).
        const std::size_t colon = part.find(u':');
        if (colon == std::u16string::npos) continue;
        Declaration d{lower(trimmed(part.substr(0, colon))), trimmed(part.substr(colon + 1)), u""};
        // Only text after the last '!' is checked, and it must read "important" in any case once
        // trimmed.
        const std::size_t bang = d.value.rfind(u'!');
        if (bang != std::u16string::npos && lower(trimmed(d.value.substr(bang + 1))) == u"important") {
            d.priority = u"important";
            d.value = trimmed(d.value.substr(0, bang));
        }
        // Parts such as "color:", ": red" or plain junk without a colon are dropped.
        if (d.name.empty() || d.value.empty()) continue;
        // A repeated name overwrites the earlier entry and keeps that entry's position.
        auto same = std::find_if(out.begin(), out.end(), [&](const Declaration& e) { return e.name == d.name; });
        if (same != out.end()) *same = d;
        else out.push_back(d);
    }
    return out;
}

// {color, red, important} and {margin, 0, ""} give "color: red !important; margin: 0;"; an empty
// list gives "".
std::u16string declarationsText(const std::vector<Declaration>& list) {
    std::u16string out;
    for (const Declaration& d : list) {
        if (!out.empty()) out += u' ';
        out += d.name + u": " + d.value + (d.priority.empty() ? u"" : u" !" + d.priority) + u";";
    }
    return out;
}

// "Screen, print,screen" gives ["screen", "print"]; an empty text gives an empty list because its
// single empty piece is dropped.
std::vector<std::u16string> parseMedia(const std::u16string& text) {
    std::vector<std::u16string> out;
    for (const std::u16string& m : splitTop(text, [](char16_t c) { return c == u','; })) {
        const std::u16string t = lower(trimmed(m));
        if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}
std::u16string mediaText(const std::vector<std::u16string>& media) {
    std::u16string out;
    for (const auto& m : media) out += (out.empty() ? u"" : u", ") + m;
    return out;
}

Ref makeMedia(const std::u16string& text) {
    // The media list is a plain object whose behaviour comes from its MediaData.
    Ref m = makeObject(Kind::Other, 0);
    auto d = std::make_unique<MediaData>();
    d->media = parseMedia(text);
    m->extra = std::move(d);
    return m;
}

// Code 1 marks the block read-only, and writable() then refuses every change to it.
Ref makeDeclarations(std::vector<Declaration> list, Object* parentRule, bool readOnly) {
    Ref s = makeObject(Kind::StyleDeclaration, readOnly ? 1 : 0);
    auto d = std::make_unique<DeclarationData>();
    d->list = std::move(list);
    d->parentRule = parentRule;
    s->extra = std::move(d);
    return s;
}

// Declared ahead because @import parsing in Parser builds nested sheets.
Ref makeSheet(const std::u16string& text, int depth);

// The parser: a text and a position in it.
class Parser {
public:
    // Only a reference to the text is kept, so the text must outlive the parser. depth counts the
    // @media and @import levels already entered.
    Parser(const std::u16string& text, int depth) : s_(text), depth_(depth) {}

    // The rules up to the end or to the '}' closing the block it is in.
    std::vector<Ref> rules(bool inBlock) {
        // Each pass of the loop moves the position forward, either by skipping or through rule(),
        // so the loop ends.
        std::vector<Ref> out;
        for (;;) {
            skip();
            if (i_ >= s_.size()) break;
            if (s_[i_] == u'}') {
                // Inside a block the '}' is left unread for atRule, which consumes it. At top
                // level a stray '}' is skipped.
                if (inBlock) break;
                ++i_;
                continue;
            }
            Ref r = rule();
            if (r.get() != nullptr) out.push_back(r);
        }
        return out;
    }

    // One rule; null when unreadable (the position then moves past it).
    Ref rule() {
        skip();
        if (i_ < s_.size() && s_[i_] == u'@') return atRule();
        const std::size_t start = i_;
        const std::size_t brace = scanTo(u'{');
        if (brace >= s_.size() || s_[brace] != u'{') {
            // The min keeps the position at the end when no stop character was found.
            i_ = std::min(s_.size(), brace + 1);
            return Ref();
        }
        const std::u16string selector = trimmed(s_.substr(start, brace - start));
        i_ = brace + 1;
        // The block is read even for an empty selector, so the position still moves past "{ ...
        // }".
        const std::u16string body = block();
        if (selector.empty()) return Ref();
        Ref r = makeRule(1);
        data(r)->selector = selector;
        // The declaration block points back to its rule through parentRule.
        data(r)->style = makeDeclarations(parseDeclarations(body), r.get(), false);
        return r;
    }

    // Whether all was read and every block was closed.
    bool atEnd() {
        skip();
        return i_ >= s_.size() && !unclosed_;
    }

private:
    static RuleData* data(const Ref& r) { return as<RuleData>(r.get()); }

    // type becomes the Object's code, which ruleText, insertRule, ruleList and setCssText switch
    // on.
    static Ref makeRule(int type) {
        Ref r = makeObject(Kind::CSSRule, type);
        r->extra = std::make_unique<RuleData>();
        return r;
    }

    void skip() {
        while (i_ < s_.size()) {
            if (space(s_[i_])) {
                ++i_;
            } else if (s_.compare(i_, 2, u"/*") == 0) {
                const std::size_t end = s_.find(u"*/", i_ + 2);
                i_ = end == std::u16string::npos ? s_.size() : end + 2;
            } else if (s_.compare(i_, 4, u"<!--") == 0) {
                i_ += 4;
            } else if (s_.compare(i_, 3, u"-->") == 0) {
                i_ += 3;
            } else {
                break;
            }
        }
    }

    // The position of the first `stop`, ';', '{' or '}' outside quotes and brackets (the end when
    // none).
    std::size_t scanTo(char16_t stop) const {
        int depth = 0;
        char16_t quote = 0;
        for (std::size_t k = i_; k < s_.size(); ++k) {
            const char16_t c = s_[k];
            if (quote != 0) {
                // A backslash inside quotes skips the next character, so an escaped quote does not
                // end the string.
                if (c == u'\\') ++k;
                else if (c == quote) quote = 0;
            } else if (c == u'"' || c == u'\'') {
                quote = c;
            } else if (c == u'(' || c == u'[') {
                ++depth;
            } else if ((c == u')' || c == u']') && depth > 0) {
                --depth;
            } else if (depth == 0 && (c == stop || c == u';' || c == u'{' || c == u'}')) {
                return k;
            }
        }
        return s_.size();
    }

    // The text of a block whose '{' was just read, up to its matching '}' (read too).
    std::u16string block() {
        const std::size_t start = i_;
        int depth = 1;
        char16_t quote = 0;
        for (; i_ < s_.size(); ++i_) {
            const char16_t c = s_[i_];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == u'"' || c == u'\'') {
                quote = c;
            } else if (c == u'{') {
                ++depth;
            } else if (c == u'}' && --depth == 0) {
                // The length is taken before i_ moves past the closing brace, so the brace is left
                // out of the body.
                return s_.substr(start, i_++ - start);
            }
        }
        unclosed_ = true;
        return s_.substr(start);
    }

    // The at-rule's prelude up to ';' (read) or '{' (left); `braced` tells which.
    std::u16string prelude(bool& braced) {
        const std::size_t start = i_;
        const std::size_t end = scanTo(u'{');
        braced = end < s_.size() && s_[end] == u'{';
        i_ = end;
        const std::u16string text = s_.substr(start, end - start);
        if (!braced && i_ < s_.size() && s_[i_] == u';') ++i_;
        if (braced) ++i_;
        return text;
    }

    // Strips only a matching pair of quotes, so "'a\"" comes back unchanged.
    static std::u16string unquoted(const std::u16string& t) {
        if (t.size() >= 2 && (t.front() == u'"' || t.front() == u'\'') && t.back() == t.front()) return t.substr(1, t.size() - 2);
        return t;
    }

    // The name is the ASCII letters, digits and hyphens after '@', lower-cased. What follows
    // depends on the name and on whether the prelude ended in a block.
    Ref atRule() {
        const std::size_t start = i_;
        ++i_;
        std::size_t k = i_;
        while (k < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[k] < 0x80 ? s_[k] : 0)) || s_[k] == u'-')) ++k;
        const std::u16string name = lower(s_.substr(i_, k - i_));
        i_ = k;
        bool braced = false;
        const std::u16string head = trimmed(prelude(braced));
        // @charset "utf-8"; gives encoding utf-8.
        if (name == u"charset" && !braced) {
            Ref r = makeRule(2);
            data(r)->encoding = unquoted(head);
            return r;
        }
        // `@import url("b.css") print;` gives href `"b.css"` and media " print", which end up as
        // b.css and ["print"]. A bare word such as `@import b.css;` gives null.
        if (name == u"import" && !braced) {
            std::u16string href = head, media;
            if (lower(head.substr(0, 4)) == u"url(") {
                const std::size_t close = head.find(u')');
                href = trimmed(head.substr(4, close == std::u16string::npos ? std::u16string::npos : close - 4));
                media = close == std::u16string::npos ? u"" : head.substr(close + 1);
            } else if (!head.empty() && (head[0] == u'"' || head[0] == u'\'')) {
                const std::size_t close = head.find(head[0], 1);
                // The quotes are kept here and stripped by unquoted below. With no closing quote
                // the whole head is the href and there is no media.
                href = head.substr(0, close == std::u16string::npos ? std::u16string::npos : close + 1);
                media = close == std::u16string::npos ? u"" : head.substr(close + 1);
            } else {
                return Ref();
            }
            Ref r = makeRule(3);
            data(r)->href = unquoted(href);
            data(r)->media = makeMedia(media);
            // The href is looked up exactly as written. The imported sheet is built one level
            // deeper, so a chain of imports, even a circular one, stops after kMaxDepth levels,
            // and the deepest rule has no sheet.
            auto& fixtures = styleSheetFixtures();
            auto found = fixtures.find(data(r)->href);
            if (found != fixtures.end() && depth_ < kMaxDepth) {
                data(r)->sheet = makeSheet(widen(found->second), depth_ + 1);
                auto* sheet = as<SheetData>(data(r)->sheet.get());
                // The imported sheet's parentSheet is filled in later by adopt, once the rule is
                // in a sheet.
                sheet->ownerRule = r.get();
                sheet->href = data(r)->href;
                sheet->hasHref = true;
            }
            return r;
        }
        // An unknown at-rule without a block keeps its trimmed text, ';' included, e.g.
        // "@namespace x;". A bare "@" gives null.
        if (!braced) {
            if (name.empty() || name == u"charset" || name == u"import") return Ref();
            Ref r = makeRule(0);
            data(r)->text = trimmed(s_.substr(start, i_ - start));
            return r;
        }
        // A nested parser on the same text reads the children up to the block's '}', and the
        // position is copied back afterwards. Past kMaxDepth a braced @media falls through to the
        // generic case below and becomes a type 0 rule.
        if (name == u"media" && depth_ < kMaxDepth) {
            Ref r = makeRule(4);
            data(r)->media = makeMedia(head);
            Parser inner(s_, depth_ + 1);
            inner.i_ = i_;
            data(r)->rules = inner.rules(true);
            i_ = inner.i_;
            // The block counts as unclosed when the inner parser met an unclosed block or ran off
            // the end of the text.
            unclosed_ = unclosed_ || inner.unclosed_ || i_ >= s_.size();
            if (i_ < s_.size()) ++i_;  // the closing brace
            // Each child points to this rule; adopt sets their parentSheet later.
            for (const Ref& child : data(r)->rules) data(child)->parentRule = r.get();
            return r;
        }
        const std::u16string body = block();
        if (name == u"font-face" || name == u"page") {
            // The @page prelude, such as ":first", becomes the selector; for @font-face it is
            // usually empty.
            Ref r = makeRule(name == u"page" ? 6 : 5);
            data(r)->selector = head;
            data(r)->style = makeDeclarations(parseDeclarations(body), r.get(), false);
            return r;
        }
        if (name.empty()) return Ref();
        Ref r = makeRule(0);
        // The text runs from '@' through the closing brace.
        data(r)->text = s_.substr(start, i_ - start);
        return r;
    }

    const std::u16string& s_;
    std::size_t i_ = 0;
    int depth_;
    bool unclosed_ = false;
};

// Sets the sheet on the rule, on all its nested rules and on its imported sheet, and makes each
// @media child's parentRule its media rule. With a null parentRule the rule's existing parentRule
// is kept.
void adopt(Object* sheet, Object* rule, Object* parentRule) {
    auto* d = as<RuleData>(rule);
    if (d == nullptr) return;
    d->parentSheet = sheet;
    if (parentRule != nullptr) d->parentRule = parentRule;
    if (auto* imported = as<SheetData>(d->sheet.get())) imported->parentSheet = sheet;
    for (const Ref& r : d->rules) adopt(sheet, r.get(), rule);
}

Ref makeSheet(const std::u16string& text, int depth) {
    // Every parsed sheet starts with an empty media list and no href or title; elementSheet and
    // @import fill those in.
    Ref sheet = makeObject(Kind::StyleSheet, 1);
    auto data = std::make_unique<SheetData>();
    data->media = makeMedia(u"");
    data->rules = Parser(text, depth).rules(false);
    sheet->extra = std::move(data);
    // adopt runs after extra is set, so the nested rules already see a complete sheet.
    for (const Ref& r : as<SheetData>(sheet.get())->rules) adopt(sheet.get(), r.get(), nullptr);
    return sheet;
}

// Rule text.
std::u16string ruleText(Object* rule) {
    auto* d = as<RuleData>(rule);
    if (d == nullptr) return {};
    auto declarations = [&] {
        auto* s = as<DeclarationData>(d->style.get());
        const std::u16string text = s == nullptr ? u"" : declarationsText(s->list);
        return u"{ " + text + (text.empty() ? u"}" : u" }");
    };
    auto media = [&] {
        auto* m = as<MediaData>(d->media.get());
        return m == nullptr ? std::u16string() : mediaText(m->media);
    };
    switch (rule->code) {
    case 1: return d->selector + u" " + declarations();
    case 2: return u"@charset \"" + d->encoding + u"\";";
    case 3: {
        const std::u16string m = media();
        return u"@import url(\"" + d->href + u"\")" + (m.empty() ? u"" : u" " + m) + u";";
    }
    case 4: {
        std::u16string out = u"@media " + media() + u" {";
        for (const Ref& r : d->rules) out += u"\n  " + ruleText(r.get());
        return out + u"\n}";
    }
    case 5: return u"@font-face " + declarations();
    case 6: return u"@page" + (d->selector.empty() ? u"" : u" " + d->selector) + u" " + declarations();
    default: return d->text;
    }
}

// One rule from a text that holds nothing else; null when there is none or more.
Ref singleRule(const std::u16string& text) {
    Parser p(text, 0);
    Ref r = p.rule();
    if (r.get() == nullptr || !p.atEnd()) return Ref();
    return r;
}

// Only sheets and @media rules (code 4) have rule lists; other rules answer null, and insertRule
// and deleteRule then return none().
std::vector<Ref>* ruleList(Object* owner) {
    if (auto* s = as<SheetData>(owner)) return &s->rules;
    if (auto* r = as<RuleData>(owner)) return owner->code == 4 ? &r->rules : nullptr;
    return nullptr;
}

// For an @media rule the sheet is its parentSheet, which is null once the rule is detached.
Object* sheetOf(Object* owner) {
    if (as<SheetData>(owner) != nullptr) return owner;
    auto* r = as<RuleData>(owner);
    return r == nullptr ? nullptr : r->parentSheet;
}

// The first argument is the rule text and the second the index; an index equal to the length
// appends.
Value insertRule(Object* owner, const Args& a) {
    std::vector<Ref>* list = ruleList(owner);
    if (list == nullptr) return none();
    const long long index = numberArg(a, 1);
    if (index < 0 || index > static_cast<long long>(list->size())) return fail(kIndexSize);
    Ref rule = singleRule(textArg(a, 0));
    if (rule.get() == nullptr) return fail(kSyntax);
    const auto at = static_cast<std::size_t>(index);
    const int type = rule->code;
    const bool inMedia = as<RuleData>(owner) != nullptr;
    // @charset first, then the @imports, then everything else; none of the two inside @media.
    auto typeAt = [&](std::size_t k) { return (*list)[k]->code; };
    bool misplaced = false;
    // With a list [charset, import, style], inserting a @charset anywhere is refused: at index 0
    // one is already there, and any other index is not first.
    if (type == 2) misplaced = inMedia || at != 0 || (!list->empty() && typeAt(0) == 2);
    else if (type == 3) {
        misplaced = inMedia;
        // Inserting an @import into [charset, import, style] works at 1 or 2, because only
        // @charset and @import precede it there, but fails at 3.
        for (std::size_t k = 0; k < at; ++k) misplaced = misplaced || (typeAt(k) != 2 && typeAt(k) != 3);
    } else {
        // Any other rule is refused ahead of an @charset or @import, so a style rule at index 1 of
        // that list fails.
        for (std::size_t k = at; k < list->size(); ++k) misplaced = misplaced || typeAt(k) == 2 || typeAt(k) == 3;
    }
    // An @import may not go in front of an @charset.
    if (type == 3 && at < list->size() && typeAt(at) == 2) misplaced = true;
    if (misplaced) return fail(kHierarchyRequest);
    list->insert(list->begin() + static_cast<long>(at), rule);
    // The new rule and its nested rules take the owner's sheet; a rule inserted at top level keeps
    // a null parentRule.
    adopt(sheetOf(owner), rule.get(), inMedia ? owner : nullptr);
    if (inMedia) as<RuleData>(rule.get())->parentRule = owner;
    return num(index);
}

// The removed rule survives if something else still refers to it, but it is detached from its
// sheet and its parent rule.
Value deleteRule(Object* owner, const Args& a) {
    std::vector<Ref>* list = ruleList(owner);
    if (list == nullptr) return none();
    const long long index = numberArg(a, 0);
    if (index < 0 || index >= static_cast<long long>(list->size())) return fail(kIndexSize);
    Ref gone = (*list)[static_cast<std::size_t>(index)];
    list->erase(list->begin() + static_cast<long>(index));
    orphan(gone.get());
    // orphan leaves parentRule alone, so it is cleared here for the removed rule itself.
    as<RuleData>(gone.get())->parentRule = nullptr;
    return none();
}

Value ruleListOf(Object* owner) {
    // Each call makes a new list object; two lists over the same owner see the same rules.
    Ref list = makeObject(Kind::Other, 0);
    auto d = std::make_unique<ListData>();
    d->owner = Ref(owner);
    list->extra = std::move(d);
    return obj(list.get());
}

// Values.
int unitType(const std::u16string& unit) {
    static const std::pair<const char16_t*, int> kUnits[] = {
        {u"", 1},   {u"%", 2},   {u"em", 3},  {u"ex", 4},  {u"px", 5},    {u"cm", 6},  {u"mm", 7},  {u"in", 8},
        {u"pt", 9}, {u"pc", 10}, {u"deg", 11}, {u"rad", 12}, {u"grad", 13}, {u"ms", 14}, {u"s", 15}, {u"hz", 16},
        {u"khz", 17}};
    for (const auto& [name, type] : kUnits)
        if (unit == name) return type;
    return 18;
}
// The unit types of the table and the unknown-unit type.
bool numeric(int type) { return type >= 1 && type <= 18; }
// The types parsePrimitive gives to quoted strings (19), url() (20), identifiers (21) and attr()
// (22).
bool stringKind(int type) { return type >= 19 && type <= 22; }

Ref makeValue(const std::u16string& text, bool readOnly);

// Code 1 marks a single primitive; makeValue changes the code for inherit and lists.
Ref makePrimitive(int type, double number, const std::u16string& text) {
    Ref v = makeObject(Kind::CSSValue, 1);
    auto d = std::make_unique<ValueData>();
    d->primitiveType = type;
    d->number = number;
    d->text = text;
    v->extra = std::move(d);
    return v;
}

// A number with its unit ("12px", "-1.5em", "50%"); false when the text is none.
bool parseNumber(const std::u16string& t, double& number, std::u16string& unit) {
    std::size_t k = 0;
    std::string digits;
    if (k < t.size() && (t[k] == u'+' || t[k] == u'-')) digits += static_cast<char>(t[k++]);
    bool any = false;
    while (k < t.size() && ((t[k] >= u'0' && t[k] <= u'9') || t[k] == u'.')) {
        any = any || t[k] != u'.';
        digits += static_cast<char>(t[k++]);
        if (digits.size() > 40) return false;
    }
    if (!any) return false;
    char* end = nullptr;
    number = std::strtod(digits.c_str(), &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(number)) return false;
    unit = lower(t.substr(k));
    for (char16_t c : unit)
        if (!((c >= u'a' && c <= u'z') || c == u'%')) return false;
    return true;
}

// Commas and whitespace both separate, and empty pieces are dropped: "255, 0 ,  10" gives ["255",
// "0", "10"] and "a , , b" gives ["a", "b"].
std::vector<std::u16string> arguments(const std::u16string& inner) {
    std::vector<std::u16string> out;
    for (const auto& p : splitTop(inner, [](char16_t c) { return c == u','; })) {
        for (const auto& q : splitTop(p, &space)) {
            const std::u16string t = trimmed(q);
            if (!t.empty()) out.push_back(t);
        }
    }
    return out;
}

// Tried in this order: number, quoted string (19), function form, hex colour, then identifier (21)
// or type 0 for anything else.
Ref parsePrimitive(const std::u16string& t) {
    double number = 0;
    std::u16string unit;
    if (parseNumber(t, number, unit)) return makePrimitive(unitType(unit), number, t);
    if (t.size() >= 2 && (t[0] == u'"' || t[0] == u'\'') && t.back() == t[0]) {
        Ref v = makePrimitive(19, 0, t);
        as<ValueData>(v.get())->content = t.substr(1, t.size() - 2);
        return v;
    }
    const std::size_t open = t.find(u'(');
    // Any text with a '(' that ends in ')' is a function form. The name is whatever precedes the
    // first '(', so unknown functions and wrong argument counts end up as type 0.
    if (open != std::u16string::npos && t.back() == u')') {
        const std::u16string fn = lower(t.substr(0, open));
        const std::u16string inner = t.substr(open + 1, t.size() - open - 2);
        const auto args = arguments(inner);
        // url( "a.png" ) gives content a.png; the raw inner text is used, not the split arguments.
        if (fn == u"url") {
            Ref v = makePrimitive(20, 0, t);
            std::u16string u = trimmed(inner);
            if (u.size() >= 2 && (u[0] == u'"' || u[0] == u'\'') && u.back() == u[0]) u = u.substr(1, u.size() - 2);
            as<ValueData>(v.get())->content = u;
            return v;
        }
        if (fn == u"attr" && args.size() == 1) {
            Ref v = makePrimitive(22, 0, t);
            as<ValueData>(v.get())->content = args[0];
            return v;
        }
        // counter(x) gives listStyle "decimal" and an empty separator. counters(x, ".", roman)
        // gives separator "." and listStyle roman.
        if ((fn == u"counter" && (args.size() == 1 || args.size() == 2)) ||
            (fn == u"counters" && (args.size() == 2 || args.size() == 3))) {
            Ref v = makePrimitive(23, 0, t);
            Ref c = makeObject(Kind::Other, 0);
            auto cd = std::make_unique<CounterData>();
            cd->identifier = args[0];
            const bool nested = fn == u"counters";
            auto unquote = [](const std::u16string& s) {
                return s.size() >= 2 && (s[0] == u'"' || s[0] == u'\'') && s.back() == s[0] ? s.substr(1, s.size() - 2) : s;
            };
            cd->separator = nested ? unquote(args[1]) : u"";
            const std::size_t styleAt = nested ? 2 : 1;
            cd->listStyle = args.size() > styleAt ? args[styleAt] : u"decimal";
            c->extra = std::move(cd);
            as<ValueData>(v.get())->counter = c;
            return v;
        }
        // Each argument is parsed again on its own, so "rgb(10%, 0, 255)" gives one percentage and
        // two plain numbers.
        if ((fn == u"rect" && args.size() == 4) || (fn == u"rgb" && args.size() == 3)) {
            Ref v = makePrimitive(fn == u"rect" ? 24 : 25, 0, t);
            for (const auto& a : args) as<ValueData>(v.get())->parts.push_back(parsePrimitive(a));
            return v;
        }
        return makePrimitive(0, 0, t);
    }
    // "#f0a" gives 255, 0, 170, since each single digit is multiplied by 17. "#ff0000" gives 255,
    // 0, 0. Only the 3- and 6-digit forms are read.
    if (t.size() == 4 || t.size() == 7) {
        if (t[0] == u'#' && std::all_of(t.begin() + 1, t.end(), [](char16_t c) { return std::isxdigit(c < 0x80 ? c : 0) != 0; })) {
            Ref v = makePrimitive(25, 0, t);
            const std::size_t width = t.size() == 4 ? 1 : 2;
            for (std::size_t k = 0; k < 3; ++k) {
                std::string hex(t.begin() + 1 + static_cast<long>(k * width), t.begin() + 1 + static_cast<long>((k + 1) * width));
                double n = static_cast<double>(std::strtol(hex.c_str(), nullptr, 16));
                if (width == 1) n *= 17;
                as<ValueData>(v.get())->parts.push_back(makePrimitive(1, n, u""));
            }
            return v;
        }
    }
    // ASCII letters and digits, '-', '_' or any unit at 0x80 or above: "bold" gives 21 and "a+b"
    // gives 0.
    const bool identifier = !t.empty() && std::all_of(t.begin(), t.end(), [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' || c >= 0x80;
    });
    Ref v = makePrimitive(identifier ? 21 : 0, 0, t);
    as<ValueData>(v.get())->content = t;
    return v;
}

// Recurses into the parts, so the channels of an rgb() value refuse changes too.
void setReadOnly(Object* value) {
    if (auto* d = as<ValueData>(value)) {
        d->readOnly = true;
        for (const Ref& p : d->parts) setReadOnly(p.get());
    }
}

// A value: inherit (type 0), one primitive (1) or a list (2) of space or comma separated ones.
Ref makeValue(const std::u16string& text, bool readOnly) {
    const std::u16string t = trimmed(text);
    Ref v;
    if (lower(t) == u"inherit") {
        v = makePrimitive(0, 0, t);
        v->code = 0;
    } else {
        std::vector<std::u16string> items;
        for (const auto& p : splitTop(t, [](char16_t c) { return c == u',' || space(c); }))
            if (!trimmed(p).empty()) items.push_back(trimmed(p));
        if (items.size() == 1) {
            v = parsePrimitive(items[0]);
        } else {
            v = makePrimitive(0, 0, t);
            v->code = 2;
            for (const auto& item : items) as<ValueData>(v.get())->parts.push_back(parsePrimitive(item));
        }
    }
    if (readOnly) setReadOnly(v.get());
    return v;
}

// Declarations.
DeclarationData* declarations(Object* s) { return as<DeclarationData>(s); }
// The name is lower-cased to match the stored names, so lookups ignore case.
Declaration* findProperty(DeclarationData& d, const std::u16string& name) {
    const std::u16string key = lower(name);
    for (Declaration& e : d.list)
        if (e.name == key) return &e;
    return nullptr;
}
// The declaration the first argument names (null when none).
Declaration* property(Object* s, const Args& a) {
    DeclarationData* d = declarations(s);
    return d == nullptr ? nullptr : findProperty(*d, textArg(a, 0));
}
// An inline style's changes go back to its element's style attribute.
void written(DeclarationData& d) {
    if (d.element != nullptr) setAttribute(d.element, u"style", declarationsText(d.list));
}
bool writable(Object* s) {
    // Code 1 marks a read-only block: the error is raised and callers then return none() without
    // changing anything.
    if (s->code == 1) return raise(kNoModificationAllowed), false;
    return true;
}

// Elements' sheets and inline styles.
ElementStyle* elementStyle(Object* e) {
    // Only element nodes get one. The ElementStyle is made when extra is empty, and if extra holds
    // something else, as() answers null.
    if (e->kind != Kind::Node || e->nodeType != 1) return nullptr;
    if (e->extra == nullptr) e->extra = std::make_unique<ElementStyle>();
    return as<ElementStyle>(e);
}

// Only the direct text and CDATA children (node types 3 and 4) count; text in nested elements is
// left out.
std::u16string textOf(const Object* e) {
    std::u16string out;
    for (const Object* c : e->children)
        if (c->nodeType == 3 || c->nodeType == 4) out += c->value;
    return out;
}

bool linksStyleSheet(const Object* link) {
    // rel is read as a case-insensitive list of words, so "Alternate StyleSheet" matches.
    for (const auto& word : splitTop(lower(attribute(link, u"rel")), &space))
        if (word == u"stylesheet") return true;
    return false;
}

// The sheet of a style element (its text) or a link element (rel stylesheet, its href in the
// fixture map); made again when its source changed.
Object* elementSheet(Object* e) {
    ElementStyle* es = elementStyle(e);
    if (es == nullptr) return nullptr;
    std::u16string source;
    bool has = false;
    std::string text;
    if (isTag(e, u"style")) {
        source = textOf(e);
        has = true;
    } else if (isTag(e, u"link") && linksStyleSheet(e)) {
        source = attribute(e, u"href");
        auto found = styleSheetFixtures().find(source);
        has = found != styleSheetFixtures().end();
        if (has) text = found->second;
    }
    // An element with no usable source drops its cached sheet and answers null.
    if (!has) {
        es->sheet = Ref();
        return nullptr;
    }
    if (es->sheet.get() == nullptr || es->sheetSource != source) {
        if (auto* old = as<SheetData>(es->sheet.get())) old->ownerNode = nullptr;
        // A style element's text is already UTF-16; fixture bytes are widened first.
        es->sheet = makeSheet(isTag(e, u"style") ? source : widen(text), 0);
        es->sheetSource = source;
        auto* sd = as<SheetData>(es->sheet.get());
        sd->ownerNode = e;
        sd->media = makeMedia(attribute(e, u"media"));
        sd->hasTitle = hasAttribute(e, u"title");
        sd->title = attribute(e, u"title");
        if (isTag(e, u"link")) {
            sd->href = source;
            sd->hasHref = true;
        }
    }
    return es->sheet.get();
}

// Made from the style attribute on first use and then reused. Later changes go back to the
// attribute through written().
Object* inlineStyle(Object* e) {
    ElementStyle* es = elementStyle(e);
    if (es == nullptr) return nullptr;
    if (es->inlineStyle.get() == nullptr) {
        es->inlineStyle = makeDeclarations(parseDeclarations(attribute(e, u"style")), nullptr, false);
        declarations(es->inlineStyle.get())->element = e;
    }
    return es->inlineStyle.get();
}

// Walks the document's descendants in tree order, which can rebuild sheets whose source changed.
// That is why item and length call it again each time.
std::vector<Object*> documentSheets(Object* d) {
    std::vector<Object*> out;
    for (Object* n = tree::following(d, d); n != nullptr; n = tree::following(n, d))
        if (isTag(n, u"style") || isTag(n, u"link"))
            if (Object* s = elementSheet(n)) out.push_back(s);
    return out;
}

// setFloatValue and setStringValue: a new type of the same kind (numbers, strings) and its value.
Value setPrimitive(Object* s, const Args& a, bool (*kind)(int)) {
    auto* d = as<ValueData>(s);
    if (d == nullptr) return none();
    if (d->readOnly) return fail(kNoModificationAllowed);
    const int type = static_cast<int>(numberArg(a, 0));
    if (s->code != 1 || !kind(d->primitiveType) || !kind(type)) return fail(kInvalidAccess);
    d->primitiveType = type;
    if (kind == &numeric) d->number = a.size() > 1 ? a[1].real() : 0;
    else d->content = textArg(a, 1);
    return none();
}

// The holder is made once and shares the parts as they were then, so repeated calls hand out the
// same object.
Value partsOf(ValueData& d) {
    if (d.holder.get() == nullptr) {
        d.holder = makeObject(Kind::Other, 0);
        auto parts = std::make_unique<PartsData>();
        parts->parts = d.parts;
        d.holder->extra = std::move(parts);
    }
    return obj(d.holder.get());
}

// A wrong index or an object without parts answers a null object.
Value part(Object* s, std::size_t i) {
    auto* d = as<PartsData>(s);
    return obj(d != nullptr && i < d->parts.size() ? d->parts[i].get() : nullptr);
}

// The value must be a single primitive of exactly the wanted type, or the call fails with
// kInvalidAccess.
Value valueMember(Object* s, int wanted, Value (*answer)(ValueData&)) {
    auto* d = as<ValueData>(s);
    if (d == nullptr) return none();
    if (s->code != 1 || d->primitiveType != wanted) return fail(kInvalidAccess);
    return answer(*d);
}

}  // namespace

// Maps an href to a sheet's UTF-8 text; @import rules and link elements look their hrefs up here.
std::map<std::u16string, std::string>& styleSheetFixtures() {
    static std::map<std::u16string, std::string> table;
    return table;
}

Ref parseStyleSheet(const std::string& text) { return makeSheet(widen(text), 0); }

// Each entry is registered under its "Interface.member" key, and an existing entry under the same
// key is replaced.
void addStyleMembers(std::map<std::string, Member>& table) {
    const std::pair<const char*, Member> entries[] = {
        {"DOMImplementation.createCSSStyleSheet",
         [](Object*, const Args& a) {
             // An empty sheet. A null title argument leaves hasTitle false, so StyleSheet.title
             // answers null.
             Ref sheet = makeSheet(u"", 0);
             auto* d = as<SheetData>(sheet.get());
             d->title = textArg(a, 0);
             d->hasTitle = !nullArg(a, 0);
             d->media = makeMedia(textArg(a, 1));
             return obj(sheet.get());
         }},
        {"Document.styleSheets",
         [](Object* d, const Args&) {
             // The list refers to the document, and StyleSheetList.item and length search it again
             // on each call.
             Ref list = makeObject(Kind::StyleSheetList, 0);
             auto data = std::make_unique<ListData>();
             data->owner = Ref(d);
             list->extra = std::move(data);
             return obj(list.get());
         }},
        // Computed style: the element's own declarations, read-only.
        {"DOMWindow.getComputedStyle",
         [](Object*, const Args& a) {
             // Only the element's style attribute is read, not any sheet. Each call gives a new
             // block, with code 1 so the setters refuse changes.
             Object* e = nodeArg(a, 0);
             if (e == nullptr || e->nodeType != 1) return obj(nullptr);
             return obj(makeDeclarations(parseDeclarations(attribute(e, u"style")), nullptr, true).get());
         }},
        {"HTMLElement.style", [](Object* s, const Args&) { return obj(inlineStyle(s)); }},
        {"HTMLLinkElement.sheet", [](Object* s, const Args&) { return obj(elementSheet(s)); }},
        {"HTMLStyleElement.sheet", [](Object* s, const Args&) { return obj(elementSheet(s)); }},
        {"StyleSheetList.item",
         [](Object* s, const Args& a) {
             auto* d = as<ListData>(s);
             if (d == nullptr) return obj(nullptr);
             const auto sheets = documentSheets(d->owner.get());
             const long long i = numberArg(a, 0);
             return obj(i >= 0 && i < static_cast<long long>(sheets.size()) ? sheets[static_cast<std::size_t>(i)] : nullptr);
         }},
        {"StyleSheetList.length",
         [](Object* s, const Args&) {
             auto* d = as<ListData>(s);
             return num(d == nullptr ? 0 : static_cast<long long>(documentSheets(d->owner.get()).size()));
         }},
        {"CSSRuleList.item",
         [](Object* s, const Args& a) {
             auto* d = as<ListData>(s);
             // The owner's rule list is read now, so rules inserted or deleted since the list was
             // made show up.
             std::vector<Ref>* list = d == nullptr ? nullptr : ruleList(d->owner.get());
             const long long i = numberArg(a, 0);
             if (list == nullptr || i < 0 || i >= static_cast<long long>(list->size())) return obj(nullptr);
             return obj((*list)[static_cast<std::size_t>(i)].get());
         }},
        {"CSSRuleList.length",
         [](Object* s, const Args&) {
             auto* d = as<ListData>(s);
             std::vector<Ref>* list = d == nullptr ? nullptr : ruleList(d->owner.get());
             return num(list == nullptr ? 0 : static_cast<long long>(list->size()));
         }},
        {"CSSRule.cssText", [](Object* s, const Args&) { return str(ruleText(s)); }},
        // A new text of the same kind replaces the rule's content.
        {"CSSRule.setCssText",
         [](Object* s, const Args& a) {
             // The new text must parse to exactly one rule of the same type. Its selector,
             // encoding, text, declarations and media are copied into this rule, so objects
             // already handed out for them stay valid.
             auto* d = as<RuleData>(s);
             if (d == nullptr) return none();
             Ref parsed = singleRule(textArg(a, 0));
             if (parsed.get() == nullptr) return fail(kSyntax);
             if (parsed->code != s->code) return fail(kInvalidModification);
             auto* p = as<RuleData>(parsed.get());
             d->selector = p->selector;
             d->encoding = p->encoding;
             d->text = p->text;
             if (auto* mine = as<DeclarationData>(d->style.get()))
                 if (auto* theirs = as<DeclarationData>(p->style.get())) mine->list = theirs->list;
             if (auto* mine = as<MediaData>(d->media.get()))
                 if (auto* theirs = as<MediaData>(p->media.get())) mine->media = theirs->media;
             return none();
         }},
        {"CSSRule.parentStyleSheet", [](Object* s, const Args&) { return obj(as<RuleData>(s) ? as<RuleData>(s)->parentSheet : nullptr); }},
        {"CSSRule.parentRule", [](Object* s, const Args&) { return obj(as<RuleData>(s) ? as<RuleData>(s)->parentRule : nullptr); }},
        {"CSSStyleRule.selectorText", [](Object* s, const Args&) { return str(as<RuleData>(s) ? as<RuleData>(s)->selector : u""); }},
        {"CSSStyleRule.setSelectorText",
         [](Object* s, const Args& a) {
             const std::u16string t = trimmed(textArg(a, 0));
             // An empty selector, or one holding a brace or ';', fails; no other check is made.
             if (t.empty() || t.find_first_of(u"{};") != std::u16string::npos) return fail(kSyntax);
             if (auto* d = as<RuleData>(s)) d->selector = t;
             return none();
         }},
        {"CSSStyleRule.style", [](Object* s, const Args&) { return obj(as<RuleData>(s) ? as<RuleData>(s)->style.get() : nullptr); }},
        {"CSSMediaRule.insertRule", [](Object* s, const Args& a) { return insertRule(s, a); }},
        {"CSSMediaRule.deleteRule", [](Object* s, const Args& a) { return deleteRule(s, a); }},
        {"CSSMediaRule.media", [](Object* s, const Args&) { return obj(as<RuleData>(s) ? as<RuleData>(s)->media.get() : nullptr); }},
        {"CSSMediaRule.cssRules", [](Object* s, const Args&) { return ruleListOf(s); }},
        {"CSSFontFaceRule.style", [](Object* s, const Args&) { return obj(as<RuleData>(s) ? as<RuleData>(s)->style.get() : nullptr); }},
        {"CSSPageRule.selectorText", [](Object* s, const Args&) { return str(as<RuleData>(s) ? as<RuleData>(s)->selector : u""); }},
        {"CSSPageRule.setSelectorText",
         [](Object* s, const Args& a) {
             const std::u16string t = trimmed(textArg(a, 0));
             // Unlike style rules, an empty @page selector is accepted.
             if (t.find_first_of(u"{};") != std::u16string::npos) return fail(kSyntax);
             if (auto* d = as<RuleData>(s)) d->selector = t;
             return none();
         }},
        {"CSSPageRule.style", [](Object* s, const Args&) { return obj(as<RuleData>(s) ? as<RuleData>(s)->style.get() : nullptr); }},
        {"CSSImportRule.href", [](Object* s, const Args&) { return str(as<RuleData>(s) ? as<RuleData>(s)->href : u""); }},
        {"CSSImportRule.media", [](Object* s, const Args&) { return obj(as<RuleData>(s) ? as<RuleData>(s)->media.get() : nullptr); }},
        {"CSSImportRule.styleSheet", [](Object* s, const Args&) { return obj(as<RuleData>(s) ? as<RuleData>(s)->sheet.get() : nullptr); }},
        {"CSSCharsetRule.encoding", [](Object* s, const Args&) { return str(as<RuleData>(s) ? as<RuleData>(s)->encoding : u""); }},
        {"CSSCharsetRule.setEncoding",
         [](Object* s, const Args& a) {
             if (auto* d = as<RuleData>(s)) d->encoding = textArg(a, 0);
             return none();
         }},
        {"CSSStyleDeclaration.getPropertyValue",
         [](Object* s, const Args& a) {
             // The lookup ignores case, and a missing property gives "".
             const Declaration* e = property(s, a);
             return str(e == nullptr ? u"" : e->value);
         }},
        {"CSSStyleDeclaration.getPropertyCSSValue",
         [](Object* s, const Args& a) {
             const Declaration* e = property(s, a);
             // A new value object is made from the text on each call, read-only when the
             // declaration block is.
             return obj(e == nullptr ? nullptr : makeValue(e->value, s->code == 1).get());
         }},
        {"CSSStyleDeclaration.removeProperty",
         [](Object* s, const Args& a) {
             // Returns the removed value, or "" when the property is absent; an inline style's
             // attribute is rewritten.
             auto* d = declarations(s);
             if (d == nullptr || !writable(s)) return none();
             Declaration* e = findProperty(*d, textArg(a, 0));
             if (e == nullptr) return str(u"");
             const std::u16string old = e->value;
             d->list.erase(d->list.begin() + (e - d->list.data()));
             written(*d);
             return str(old);
         }},
        {"CSSStyleDeclaration.getPropertyPriority",
         [](Object* s, const Args& a) {
             const Declaration* e = property(s, a);
             return str(e == nullptr ? u"" : e->priority);
         }},
        // An empty value removes the property; a text that is no declaration is a syntax error.
        {"CSSStyleDeclaration.setProperty",
         [](Object* s, const Args& a) {
             // setProperty("Color", "red", "IMPORTANT") stores color with priority important. A
             // value holding ';' or a brace, or any priority other than important, is a syntax
             // error. An existing entry keeps its position.
             auto* d = declarations(s);
             if (d == nullptr || !writable(s)) return none();
             const std::u16string name = lower(trimmed(textArg(a, 0)));
             const std::u16string value = trimmed(textArg(a, 1));
             const std::u16string priority = lower(trimmed(textArg(a, 2)));
             if (name.empty() || name.find_first_of(u":;{}") != std::u16string::npos ||
                 value.find_first_of(u";{}") != std::u16string::npos || !(priority.empty() || priority == u"important"))
                 return fail(kSyntax);
             Declaration* e = findProperty(*d, name);
             if (value.empty()) {
                 if (e != nullptr) d->list.erase(d->list.begin() + (e - d->list.data()));
             } else if (e != nullptr) {
                 e->value = value;
                 e->priority = priority;
             } else {
                 d->list.push_back({name, value, priority});
             }
             written(*d);
             return none();
         }},
        {"CSSStyleDeclaration.item",
         [](Object* s, const Args& a) {
             // An index out of range gives "".
             auto* d = declarations(s);
             const long long i = numberArg(a, 0);
             if (d == nullptr || i < 0 || i >= static_cast<long long>(d->list.size())) return str(u"");
             return str(d->list[static_cast<std::size_t>(i)].name);
         }},
        {"CSSStyleDeclaration.cssText",
         [](Object* s, const Args&) { return str(declarations(s) ? declarationsText(declarations(s)->list) : u""); }},
        {"CSSStyleDeclaration.setCssText",
         [](Object* s, const Args& a) {
             // The whole list is replaced by what parseDeclarations accepts; unreadable parts are
             // dropped without an error.
             auto* d = declarations(s);
             if (d == nullptr || !writable(s)) return none();
             d->list = parseDeclarations(textArg(a, 0));
             written(*d);
             return none();
         }},
        {"CSSStyleDeclaration.length",
         [](Object* s, const Args&) { return num(declarations(s) ? static_cast<long long>(declarations(s)->list.size()) : 0); }},
        {"CSSStyleDeclaration.parentRule", [](Object* s, const Args&) { return obj(declarations(s) ? declarations(s)->parentRule : nullptr); }},
        {"CSSValue.cssText", [](Object* s, const Args&) { return str(as<ValueData>(s) ? as<ValueData>(s)->text : u""); }},
        // A new text makes the value again in place (its kind may change).
        {"CSSValue.setCssText",
         [](Object* s, const Args& a) {
             // The freshly made value's data is moved into this object, so every holder of it sees
             // the new kind. The new value is not read-only.
             auto* d = as<ValueData>(s);
             if (d == nullptr) return none();
             if (d->readOnly) return fail(kNoModificationAllowed);
             Ref made = makeValue(textArg(a, 0), false);
             // Copies the code too, since inherit, primitive and list differ only in it.
             s->code = made->code;
             s->extra = std::move(made->extra);
             return none();
         }},
        {"CSSPrimitiveValue.primitiveType", [](Object* s, const Args&) { return num(as<ValueData>(s) ? as<ValueData>(s)->primitiveType : 0); }},
        // Only in the value's own unit.
        {"CSSPrimitiveValue.getFloatValue",
         [](Object* s, const Args& a) {
             // The argument must equal the value's own type: "12px" asked with 5 gives 12, and
             // asked with 1 fails.
             auto* d = as<ValueData>(s);
             if (d == nullptr) return none();
             if (s->code != 1 || !numeric(d->primitiveType) || numberArg(a, 0) != d->primitiveType) return fail(kInvalidAccess);
             return Value::ofReal(d->number);
         }},
        {"CSSPrimitiveValue.setFloatValue", [](Object* s, const Args& a) { return setPrimitive(s, a, &numeric); }},
        {"CSSPrimitiveValue.getStringValue",
         [](Object* s, const Args&) {
             // Gives the content of strings, URIs, identifiers and attr() names.
             auto* d = as<ValueData>(s);
             if (d == nullptr) return none();
             if (s->code != 1 || !stringKind(d->primitiveType)) return fail(kInvalidAccess);
             return str(d->content);
         }},
        {"CSSPrimitiveValue.setStringValue", [](Object* s, const Args& a) { return setPrimitive(s, a, &stringKind); }},
        {"CSSPrimitiveValue.getCounterValue",
         [](Object* s, const Args&) { return valueMember(s, 23, [](ValueData& d) { return obj(d.counter.get()); }); }},
        {"CSSPrimitiveValue.getRectValue", [](Object* s, const Args&) { return valueMember(s, 24, &partsOf); }},
        {"CSSPrimitiveValue.getRGBColorValue", [](Object* s, const Args&) { return valueMember(s, 25, &partsOf); }},
        {"CSSValueList.item",
         [](Object* s, const Args& a) {
             // Only values with code 2 have items; anything else, or a wrong index, gives null.
             auto* d = as<ValueData>(s);
             const long long i = numberArg(a, 0);
             if (d == nullptr || s->code != 2 || i < 0 || i >= static_cast<long long>(d->parts.size())) return obj(nullptr);
             return obj(d->parts[static_cast<std::size_t>(i)].get());
         }},
        {"CSSValueList.length",
         [](Object* s, const Args&) {
             auto* d = as<ValueData>(s);
             return num(d == nullptr || s->code != 2 ? 0 : static_cast<long long>(d->parts.size()));
         }},
        {"Counter.identifier", [](Object* s, const Args&) { return str(as<CounterData>(s) ? as<CounterData>(s)->identifier : u""); }},
        {"Counter.listStyle", [](Object* s, const Args&) { return str(as<CounterData>(s) ? as<CounterData>(s)->listStyle : u""); }},
        {"Counter.separator", [](Object* s, const Args&) { return str(as<CounterData>(s) ? as<CounterData>(s)->separator : u""); }},
        {"CSSStyleSheet.insertRule", [](Object* s, const Args& a) { return insertRule(s, a); }},
        {"CSSStyleSheet.deleteRule", [](Object* s, const Args& a) { return deleteRule(s, a); }},
        {"CSSStyleSheet.ownerRule", [](Object* s, const Args&) { return obj(as<SheetData>(s) ? as<SheetData>(s)->ownerRule : nullptr); }},
        {"CSSStyleSheet.cssRules", [](Object* s, const Args&) { return ruleListOf(s); }},
        {"StyleSheet.type", [](Object*, const Args&) { return str(u"text/css"); }},
        {"StyleSheet.disabled", [](Object* s, const Args&) { return num(as<SheetData>(s) && as<SheetData>(s)->disabled); }},
        {"StyleSheet.setDisabled",
         [](Object* s, const Args& a) {
             // Any non-zero argument disables the sheet; the flag is stored and read back.
             if (auto* d = as<SheetData>(s)) d->disabled = numberArg(a, 0) != 0;
             return none();
         }},
        {"StyleSheet.ownerNode", [](Object* s, const Args&) { return obj(as<SheetData>(s) ? as<SheetData>(s)->ownerNode : nullptr); }},
        {"StyleSheet.parentStyleSheet", [](Object* s, const Args&) { return obj(as<SheetData>(s) ? as<SheetData>(s)->parentSheet : nullptr); }},
        {"StyleSheet.href",
         [](Object* s, const Args&) {
             auto* d = as<SheetData>(s);
             // An href is set only for linked and imported sheets, so sheets from style elements
             // and createCSSStyleSheet answer null.
             return d == nullptr ? nul() : strOrNull(d->hasHref, d->href);
         }},
        {"StyleSheet.title",
         [](Object* s, const Args&) {
             auto* d = as<SheetData>(s);
             return d == nullptr ? nul() : strOrNull(d->hasTitle, d->title);
         }},
        {"StyleSheet.media", [](Object* s, const Args&) { return obj(as<SheetData>(s) ? as<SheetData>(s)->media.get() : nullptr); }},
        {"MediaList.item",
         [](Object* s, const Args& a) {
             auto* d = as<MediaData>(s);
             const long long i = numberArg(a, 0);
             // An index out of range gives null, not "".
             if (d == nullptr || i < 0 || i >= static_cast<long long>(d->media.size())) return nul();
             return str(d->media[static_cast<std::size_t>(i)]);
         }},
        {"MediaList.deleteMedium",
         [](Object* s, const Args& a) {
             auto* d = as<MediaData>(s);
             if (d == nullptr) return none();
             // The medium is matched after trimming and lower-casing, as stored.
             auto it = std::find(d->media.begin(), d->media.end(), lower(trimmed(textArg(a, 0))));
             if (it == d->media.end()) return fail(kNotFound);
             d->media.erase(it);
             return none();
         }},
        {"MediaList.appendMedium",
         [](Object* s, const Args& a) {
             // An existing equal medium is removed before appending, so ["screen", "print"] with
             // "Screen" appended gives ["print", "screen"].
             auto* d = as<MediaData>(s);
             const std::u16string m = lower(trimmed(textArg(a, 0)));
             if (d == nullptr) return none();
             if (m.empty() || m.find_first_of(u",;{}") != std::u16string::npos) return fail(kInvalidCharacter);
             d->media.erase(std::remove(d->media.begin(), d->media.end(), m), d->media.end());
             d->media.push_back(m);
             return none();
         }},
        {"MediaList.mediaText", [](Object* s, const Args&) { return str(as<MediaData>(s) ? mediaText(as<MediaData>(s)->media) : u""); }},
        {"MediaList.setMediaText",
         [](Object* s, const Args& a) {
             // The whole list is replaced by what parseMedia reads.
             if (auto* d = as<MediaData>(s)) d->media = parseMedia(textArg(a, 0));
             return none();
         }},
        {"MediaList.length", [](Object* s, const Args&) { return num(as<MediaData>(s) ? static_cast<long long>(as<MediaData>(s)->media.size()) : 0); }},
    };
    // Existing table entries with the same key are replaced.
    for (const auto& [key, member] : entries) table[key] = member;
    // rgb() and rect() parts.
    static const char* const kColour[] = {"RGBColor.red", "RGBColor.green", "RGBColor.blue"};
    // The part indexes follow the argument order of rgb() and rect() as parsePrimitive stored
    // them.
    static const char* const kRect[] = {"Rect.top", "Rect.right", "Rect.bottom", "Rect.left"};
    table[kColour[0]] = [](Object* s, const Args&) { return part(s, 0); };
    table[kColour[1]] = [](Object* s, const Args&) { return part(s, 1); };
    table[kColour[2]] = [](Object* s, const Args&) { return part(s, 2); };
    table[kRect[0]] = [](Object* s, const Args&) { return part(s, 0); };
    table[kRect[1]] = [](Object* s, const Args&) { return part(s, 1); };
    table[kRect[2]] = [](Object* s, const Args&) { return part(s, 2); };
    table[kRect[3]] = [](Object* s, const Args&) { return part(s, 3); };
}

}  // namespace simengine::dom
