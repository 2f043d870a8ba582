/*
 * Parses a page's markup into a PageDocument. parsePage walks the text from each '<' to the next
 * '>', keeping the first closed title, each body's valid background, and each div with a valid
 * bgcolor and height as a band stacked below the last. For each band, bandText collects the plain
 * text up to the next div tag and notes its img tags, which placePictures lays out in a row across
 * the band's top. A thread-local counter, reset by parsePage and raised by the scanning helpers,
 * records how many bytes were looked at.
 */
#include "simengine/pageformat.h"

#include <algorithm>
#include <cctype>

namespace simengine {

namespace {

// The bytes the running parse has looked at (see lastParseBytesExamined).
thread_local std::size_t gExamined = 0;

// White space is the space plus the ASCII control bytes 0x09 to 0x0D.
bool isSpace(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Strings of different length fail before any byte is counted; otherwise one byte is counted
    // per pair compared, up to the first mismatch.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ++gExamined;
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// text.find(c, from), counting the bytes it passes.
std::size_t findByte(std::string_view text, char c, std::size_t from) {
    const std::size_t at = text.find(c, from);
    // Counts bytes from `from` through the match, or to the end on a miss: from 2 with a match at
    // 5 adds 4, and a start at or past the end adds nothing.
    if (from < text.size()) gExamined += (at == std::string_view::npos ? text.size() : at + 1) - from;
    return at;
}

std::size_t findIgnoringCase(std::string_view text, std::string_view what, std::size_t from) {
    for (std::size_t i = from; i + what.size() <= text.size(); ++i)
        if (equalsIgnoringCase(text.substr(i, what.size()), what)) return i;
    return std::string_view::npos;
}

// The value of name="..." inside a tag's text; false when absent.
bool attribute(std::string_view tag, std::string_view name, std::string_view& value) {
    // Only a name written directly as name="..." is taken, and any other attribute's quoted value
    // is skipped whole, so in ` alt="src" src="a"` the first "src" is not mistaken for a name and
    // the result is a; an unclosed quote fails the lookup.
    std::size_t i = 0;
    while (i < tag.size()) {
        ++gExamined;
        if (!std::isalpha(static_cast<unsigned char>(tag[i]))) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[i])) || tag[i] == '-')) ++i;
        gExamined += i - start;
        const std::string_view attr = tag.substr(start, i - start);
        if (i + 1 < tag.size() && tag[i] == '=' && tag[i + 1] == '"') {
            const std::size_t close = findByte(tag, '"', i + 2);
            if (close == std::string_view::npos) return false;
            // The whole name must match, ignoring case: SRC counts as src, srcset does not.
            if (equalsIgnoringCase(attr, name)) {
                value = tag.substr(i + 2, close - i - 2);
                return true;
            }
            i = close + 1;
        }
    }
    return false;
}

bool parseColour(std::string_view s, Colour& out) {
    // Only #RRGGBB with hex digits in either case is taken; #1A2b3C gives 26, 43, 60.
    if (s.size() != 7 || s[0] != '#') return false;
    int v[6];
    for (int i = 0; i < 6; ++i) {
        const char c = lower(s[static_cast<std::size_t>(i) + 1]);
        if (c >= '0' && c <= '9')
            v[i] = c - '0';
        else if (c >= 'a' && c <= 'f')
            v[i] = c - 'a' + 10;
        else
            return false;
    }
    out = {v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
    return true;
}

// A whole number from 1 to `most` (at most four digits).
bool parseSize(std::string_view s, int most, int& out) {
    // Leading zeros fit within the four digits, so 0300 reads as 300, while 0, signs and spaces
    // are refused.
    if (s.empty() || s.size() > 4) return false;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > most) return false;
    out = n;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

int parseTextSize(std::string_view s) {
    int n = 0;
    // A malformed or out-of-range size, including more than three digits, falls back to
    // kDefaultTextSize instead of failing.
    if (s.empty() || s.size() > 3) return kDefaultTextSize;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefaultTextSize;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= kMaxTextSize ? n : kDefaultTextSize;
}

// Words split on '|' and white space match in any case, so "Bold|ITALIC" sets bold and italic;
// other words are ignored and no flag is cleared.
void parseStyle(std::string_view s, Band& band) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t from = i;
        while (i < s.size() && (s[i] == '|' || isSpace(s[i]))) ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != '|' && !isSpace(s[i])) ++i;
        gExamined += i - from;
        const std::string_view word = s.substr(start, i - start);
        if (equalsIgnoringCase(word, "bold")) band.bold = true;
        if (equalsIgnoringCase(word, "italic")) band.italic = true;
        if (equalsIgnoringCase(word, "underline")) band.underline = true;
    }
}

// True when the tag at `at` (a '<') is <div or </div.
bool opensOrClosesDiv(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '/') ++i;
    if (i + 3 > text.size() || !equalsIgnoringCase(text.substr(i, 3), "div")) return false;
    // The name must end here, so <div> and </DIV id="x"> match but <divider> does not.
    return i + 3 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 3]));
}

// True when the tag text after '<' names `name` (any case), ended by a non-letter.
bool tagIs(std::string_view tag, std::string_view name) {
    return tag.size() >= name.size() && equalsIgnoringCase(tag.substr(0, name.size()), name) &&
           (tag.size() == name.size() || !std::isalnum(static_cast<unsigned char>(tag[name.size()])));
}

// The band's text from `from` on: up to the next <div or </div, tags left out, white space runs
// made one space, trimmed, the four entities decoded. The <img> tags met on the way (the text
// inside each, after its name) are added to `images`.
std::string bandText(std::string_view text, std::size_t from, std::vector<std::string_view>& images) {
    std::string out;
    bool space = false;
    // A gap is written only when a character follows and output is non-empty, which drops leading
    // and trailing white space: `  Hi <b>there</b>&amp;\n you` gives "Hi there & you".
    auto put = [&](char c) {
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    };
    std::size_t i = from;
    while (i < text.size()) {
        ++gExamined;
        const char c = text[i];
        if (c == '<') {
            // A nested or closing div ends the band's text, as does a '<' with no later '>'.
            if (opensOrClosesDiv(text, i)) break;
            const std::size_t gt = findByte(text, '>', i);
            if (gt == std::string_view::npos) break;
            const std::string_view tag = text.substr(i + 1, gt - i - 1);
            // The part kept is the text after "img", which placePictures searches for attributes.
            if (tagIs(tag, "img")) images.push_back(tag.substr(3));
            space = true;  // a tag parts words
            i = gt + 1;
            continue;
        }
        if (isSpace(c)) {
            space = true;
            ++i;
            continue;
        }
        // An '&' starting none of the four entities is kept as an ordinary character.
        if (c == '&') {
            static constexpr struct {
                std::string_view name;
                char c;
            } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
            bool decoded = false;
            for (const auto& e : kEntities)
                if (text.substr(i, e.name.size()) == e.name) {
                    put(e.c);
                    i += e.name.size();
                    decoded = true;
                    break;
                }
            if (decoded) continue;
        }
        put(c);
        ++i;
    }
    return out;
}

// Places the band's valid pictures in its row.
void placePictures(PageDocument& page, Band& band, const std::vector<std::string_view>& images) {
    // Pictures go left to right, kTextMargin apart and kTextMargin below the band's top; widths 40
    // and 60 start at kTextMargin and 2*kTextMargin+40.
    int x = kTextMargin, tallest = 0;
    for (const std::string_view tag : images) {
        // The limit counts pictures across the whole page, not per band.
        if (page.pictures.size() >= kMaxPictures) break;
        std::string_view src, w, h;
        Picture p{};
        // A picture lacking a non-empty src within kMaxPictureUrl or a valid width and height is
        // dropped and takes no room in the row.
        if (!attribute(tag, "src", src) || src.empty() || src.size() > kMaxPictureUrl ||
            !attribute(tag, "width", w) || !parseSize(w, kMaxPictureSide, p.width) || !attribute(tag, "height", h) ||
            !parseSize(h, kMaxPictureSide, p.height))
            continue;
        p.src = std::string(src);
        // The band is not in the page yet, so the current count is the index it gets once
        // parsePage appends it.
        p.band = page.bands.size();
        p.x = x;
        p.y = band.top + kTextMargin;
        x += p.width + kTextMargin;
        tallest = std::max(tallest, p.height);
        page.pictures.push_back(std::move(p));
    }
    // The row is the tallest picture plus one margin, which textBox keeps the text below; with no
    // valid pictures pictureRow stays as it was.
    if (tallest > 0) band.pictureRow = kTextMargin + tallest;
}

}  // namespace

TextBox textBox(const Band& band, int pageWidth) {
    // The box starts at the left margin under the picture row, spans the page less both margins,
    // and gets the band's height left after the pictures.
    return {kTextMargin, band.top + band.pictureRow, pageWidth - 2 * kTextMargin, band.height - band.pictureRow};
}

std::string resolvePictureUrl(std::string_view pageUrl, std::string_view src) {
    std::size_t i = 0;
    while (i < src.size() && (std::isalnum(static_cast<unsigned char>(src[i])) || src[i] == '+' || src[i] == '-' ||
                              src[i] == '.'))
        ++i;
    // A src that starts with a letter and reaches ':' through letters, digits, '+', '-' or '.'
    // already has a scheme and is returned as it is.
    if (i > 0 && i < src.size() && src[i] == ':' && std::isalpha(static_cast<unsigned char>(src[0])))
        return std::string(src);
    const std::size_t colon = pageUrl.find(':');
    if (src.starts_with('/') && colon != std::string_view::npos) {
        // The page URL's scheme and, after "//", its host.
        std::size_t end = colon + 1;
        if (pageUrl.substr(end, 2) == "//") {
            end = pageUrl.find('/', end + 2);
            if (end == std::string_view::npos) end = pageUrl.size();
        }
        if (src.starts_with("//")) return std::string(pageUrl.substr(0, colon + 1)) + std::string(src);
        return std::string(pageUrl.substr(0, end)) + std::string(src);
    }
    const std::size_t slash = pageUrl.find_first_of("?#") == std::string_view::npos
                                  ? pageUrl.rfind('/')
                                  : pageUrl.substr(0, pageUrl.find_first_of("?#")).rfind('/');
    if (slash == std::string_view::npos) return std::string(src);
    return std::string(pageUrl.substr(0, slash + 1)) + std::string(src);
}

// The count belongs to the calling thread and covers the last parsePage run on it.
std::size_t lastParseBytesExamined() { return gExamined; }

PageDocument parsePage(std::string_view text) {
    gExamined = 0;
    PageDocument page;
    if (text.size() > kMaxPageBytes) text = text.substr(0, kMaxPageBytes);
    // y is the next band's top: bands of 100 and 50 with gap G sit at G and 2G+100, and
    // contentHeight ends at 3G+150.
    int y = kBandGap;
    std::size_t at = 0;
    // Set once a search for "</title" found none: no later <title> can have one either.
    bool titleUnclosed = false;
    while ((at = findByte(text, '<', at)) != std::string_view::npos) {
        const std::size_t gt = findByte(text, '>', at);
        // A '<' with no later '>' ends the parse.
        if (gt == std::string_view::npos) break;
        // The name is the letters right after '<', so closing tags such as </div> have an empty
        // name and match nothing below.
        std::size_t nameEnd = at + 1;
        while (nameEnd < gt && std::isalpha(static_cast<unsigned char>(text[nameEnd]))) ++nameEnd;
        gExamined += nameEnd - at - 1;
        const std::string_view name = text.substr(at + 1, nameEnd - at - 1);
        const std::string_view tag = text.substr(nameEnd, gt - nameEnd);
        std::string_view value;
        if (equalsIgnoringCase(name, "title") && !page.hasTitle) {
            // Without titleUnclosed, each later <title> would search again to the end of the text.
            const std::size_t close = titleUnclosed ? std::string_view::npos : findIgnoringCase(text, "</title", gt + 1);
            if (close != std::string_view::npos) {
                // The title is the raw text between the tags, trimmed, with tags and entities kept
                // as written.
                page.title = std::string(trim(text.substr(gt + 1, close - gt - 1)));
                page.hasTitle = true;
            } else {
                titleUnclosed = true;
            }
        } else if (equalsIgnoringCase(name, "body")) {
            Colour c;
            // Each body with a valid bgcolor replaces the background, so the last one wins.
            if (attribute(tag, "bgcolor", value) && parseColour(value, c)) page.background = c;
        } else if (equalsIgnoringCase(name, "div") && page.bands.size() < kMaxBands) {
            Colour c;
            int height = 0;
            std::string_view h;
            // A div without both a valid bgcolor and height makes no band and leaves y unchanged.
            if (attribute(tag, "bgcolor", value) && parseColour(value, c) && attribute(tag, "height", h) &&
                parseSize(h, kMaxBandHeight, height)) {
                Band band;
                band.colour = c;
                band.top = y;
                band.height = height;
                Colour ink;
                if (attribute(tag, "color", value) && parseColour(value, ink)) band.textColour = ink;
                // A size that does not parse still sets the default text size.
                if (attribute(tag, "size", value)) band.textSize = parseTextSize(value);
                if (attribute(tag, "font", value)) band.font = std::string(value);
                if (attribute(tag, "style", value)) parseStyle(value, band);
                std::vector<std::string_view> images;
                band.text = bandText(text, gt + 1, images);
                // placePictures must run before the push, since it takes the band's index from the
                // current count.
                placePictures(page, band, images);
                page.bands.push_back(std::move(band));
                y += height + kBandGap;
            }
        }
        // Scanning resumes just past this tag's '>', so tags inside a band's text are visited by
        // this loop too.
        at = gt + 1;
    }
    page.contentHeight = y;
    return page;
}

}  // namespace simengine
