// The request record and the buffered response: initial values, body parts, refused headers,
// piece size and cutting, flattening, header lookup and the charset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/NetworkRequest.h"
#include "services/NetworkResponse.h"

namespace {

using namespace Zephrin::Platform;

// Builds the std::string from the data pointer and size rather than as a C string, so embedded
// zero bytes survive the comparisons below.
std::string str(const HeapString& h) { return std::string(h.data(), h.size()); }

// A fresh request has the timeouts, flags and target type checked here. setRequestInitial then
// empties the URL and method, resets the cache policy to 0, sets target type 1 and the given
// timeout, and keeps the headers. A later setRequestUrl, even with null strings, ends the initial
// state.
TEST(NetworkRequest, InitialValuesAndTheInitialRequest) {
    NetworkRequest r;
    EXPECT_EQ(r.timeout(), 2147483647.0);
    EXPECT_FALSE(r.isInitial());
    EXPECT_EQ(r.targetType(), 0);
    // Every field gets a value other than its default, so the next call shows each one being
    // reset.
    r.setRequestUrl("http://x/", "POST", NetworkRequest::CachePolicy{3}, NetworkRequest::TargetType{2}, 9.5);
    r.addHeader("A", "1");
    r.setRequestInitial(7.0);
    EXPECT_TRUE(r.isInitial());
    EXPECT_TRUE(r.url().empty());
    EXPECT_TRUE(r.method().empty());
    EXPECT_EQ(r.cachePolicy(), 0);
    EXPECT_EQ(r.targetType(), 1);
    EXPECT_EQ(r.timeout(), 7.0);
    EXPECT_EQ(r.headers().size(), 1u) << "headers stay";
    // Null URL and method are accepted and leave the URL empty.
    r.setRequestUrl(nullptr, nullptr, {}, {}, 1.0);
    EXPECT_FALSE(r.isInitial());
    EXPECT_TRUE(r.url().empty());
}

// Null data, zero lengths and a null file name add no part. A data part keeps its embedded zero
// byte, a file name keeps 16-bit units above 0xFF, and setData replaces every part.
TEST(NetworkRequest, BodyParts) {
    NetworkRequest r;
    r.addMultipartData(nullptr, 4);
    r.addMultipartData("abc", 0);
    r.addMultipartFilename(nullptr, 3);
    EXPECT_TRUE(r.parts().empty());
    // The literal holds an embedded zero byte, so the part's size of 4 comes from the length
    // argument, not from strlen.
    r.addMultipartData("ab\0c", 4);
    const unsigned short name[] = {'f', 0x263A};
    r.addMultipartFilename(name, 2);
    ASSERT_EQ(r.parts().size(), 2u);
    EXPECT_EQ(r.parts()[0].data.size(), 4u);
    EXPECT_FALSE(r.parts()[1].isData);
    EXPECT_EQ(r.parts()[1].fileName[1], 0x263A);
    // The two earlier parts go even though the zero length adds nothing in their place.
    r.setData("xyz", 0);
    EXPECT_TRUE(r.parts().empty()) << "setData with no bytes leaves no part";
    r.setData("xyz", 3);
    ASSERT_EQ(r.parts().size(), 1u);
    // 0x80000000 is one past the largest positive 32-bit int, so the part is refused and the count
    // stays at 1.
    r.addMultipartData("x", 0x80000000u);
    EXPECT_EQ(r.parts().size(), 1u) << "a part longer than a byte array carries is refused";
}

// addHeader drops a name that is empty, null, or holds a space, colon, CR or a non-ASCII byte. It
// also drops a value that is null or holds CR or LF. An empty value and punctuation such as ".~!"
// in a name are kept.
TEST(NetworkRequest, HeadersThatCannotGoOnTheWireAreRefused) {
    struct Case {
        const char* name;
        const char* value;
        bool kept;
    } cases[] = {
        {"Accept", "text/html", true}, {"X-A.b~c!", "", true},     {"", "v", false},
        {"Bad Name", "v", false},      {"Bad:Name", "v", false},   {"A", "v\r\nInjected: 1", false},
        {"A", "v\n", false},           {"A\r", "v", false},        {nullptr, "v", false},
        {"A", nullptr, false},         {"N\xC3\xA9", "v", false},
    };
    for (const Case& c : cases) {
        NetworkRequest r;
        r.addHeader(c.name, c.value);
        // A null name is printed as "(null)" because a null char pointer cannot be streamed.
        EXPECT_EQ(r.headers().size(), c.kept ? 1u : 0u) << (c.name ? c.name : "(null)");
    }
    NetworkRequest r;
    r.addHeader("A", "1");
    // A name differing only in case is added as a second header, not merged.
    r.addHeader("a", "2");
    ASSERT_EQ(r.headers().size(), 2u) << "duplicates and order kept";
    EXPECT_EQ(str(r.headers()[1].value), "2");
}

// Copies each chunk by its length, since chunk data may hold zero bytes and need not be
// terminated.
std::vector<std::string> pieces(NetworkResponse& r) {
    std::vector<std::string> out;
    for (const auto& p : r.bodyChunks()) out.emplace_back(p.data, static_cast<std::size_t>(p.length));
    return out;
}

// The piece size starts at 8192 and, once a second piece arrives, becomes the length of the first
// piece. setBody then cuts at that size, so 12 bytes at 5 give pieces of 5, 5 and 2.
TEST(NetworkResponse, PieceSizeFollowsTheFirstPieceAndCuttingUsesIt) {
    NetworkResponse r;
    EXPECT_EQ(r.pieceSize(), 8192u);
    r.appendData("aaaaa", 5);
    // With a single piece, the size stays at the default.
    EXPECT_EQ(r.pieceSize(), 8192u);
    r.appendData("bbbbbbb", 7);
    EXPECT_EQ(r.pieceSize(), 5u);
    const std::string flat = str(r.body());
    EXPECT_EQ(flat, "aaaaabbbbbbb");
    // Feeding the flattened body back makes setBody recut it at the learned size.
    r.setBody(flat.data(), static_cast<int>(flat.size()));
    EXPECT_EQ(pieces(r), (std::vector<std::string>{"aaaaa", "bbbbb", "bb"}));
    EXPECT_EQ(str(r.body()), flat) << "the flattened body stays";
}

TEST(NetworkResponse, ZeroBytesSurviveFlatteningCuttingAndReplay) {
    NetworkResponse r;
    // Building the input as std::string with an explicit length keeps the zero bytes that a plain
    // literal would end at.
    r.appendData(std::string("\0a\0", 3).data(), 3);
    r.appendData(std::string("b\0", 2).data(), 2);
    EXPECT_EQ(str(r.body()), std::string("\0a\0b\0", 5));
    // The first piece was 3 bytes long, so the size is 3 even though its first byte is zero.
    EXPECT_EQ(r.pieceSize(), 3u);

    // A body starting with a zero byte: the first piece's size is its length, never 0.
    NetworkResponse z;
    // Five bytes under the default size of 8192 make a single piece; the empty append after it
    // adds none.
    z.setBody(std::string("\0\0\0\0\0", 5).data(), 5);
    z.appendData(nullptr, 0);
    EXPECT_EQ(z.bodyChunks().size(), 1u) << "an empty body has nothing to cut; the empty piece is the only one";
    NetworkResponse y;
    // Pieces of 2 and 1 bytes set the size to 2, so recutting the 3-byte flat body gives 2 and 1.
    y.appendData(std::string("\0\0", 2).data(), 2);
    y.appendData(std::string("\0", 1).data(), 1);
    const std::string flat = str(y.body());
    y.setBody(flat.data(), 3);
    EXPECT_EQ(pieces(y), (std::vector<std::string>{std::string("\0\0", 2), std::string("\0", 1)}));

    NetworkResponse e;
    // The empty piece is stored (the count below is 2) but does not set the piece size, so after
    // "abc" the size is still 8192.
    e.appendData("", 0);
    e.appendData("abc", 3);
    EXPECT_EQ(e.pieceSize(), 8192u) << "an empty first piece leaves the size";
    e.appendData("x", -1);
    EXPECT_EQ(e.bodyChunks().size(), 2u) << "negative lengths are refused";
    // A negative length to setBody leaves no body at all.
    e.setBody("x", -5);
    EXPECT_FALSE(e.hasBody());
}

// setHeader and removeHeader find names whatever their ASCII case and act only on the first match;
// setHeader on a missing name appends a header. clear drops the status text and headers but keeps
// the URL and load state.
TEST(NetworkResponse, HeadersIgnoreAsciiCaseAndTouchOnlyTheFirstMatch) {
    NetworkResponse r;
    r.addHeader("Set-Cookie", "a");
    r.addHeader("set-cookie", "b");
    // Only the first header's value changes, and its name keeps its original spelling.
    r.setHeader("SET-COOKIE", "c");
    ASSERT_EQ(r.headers().size(), 2u);
    EXPECT_STREQ(r.headers()[0].name, "Set-Cookie");
    EXPECT_STREQ(r.headers()[0].value, "c");
    r.removeHeader("set-COOKIE");
    ASSERT_EQ(r.headers().size(), 1u);
    EXPECT_STREQ(r.headers()[0].value, "b");
    r.setHeader("X", "1");
    EXPECT_EQ(r.headers().size(), 2u);
    r.setStatusText("OK");
    // A null status text is ignored, so "OK" stays.
    r.setStatusText(nullptr);
    EXPECT_STREQ(r.statusText(), "OK");
    r.setUrl("u");
    r.setLoadState(2);
    r.clear();
    EXPECT_EQ(r.statusText(), nullptr);
    EXPECT_TRUE(r.headers().empty());
    EXPECT_EQ(str(r.url()), "u");
    EXPECT_EQ(r.loadState(), 2);
}

// charset reads only the first header named Content-Type in any case and takes the text after a
// lowercase "charset=". It skips leading spaces and tabs, trims trailing whitespace and keeps any
// later parameters. A second Content-Type is never read, even when the first has no charset.
TEST(NetworkResponse, CharsetFromTheFirstContentType) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> headers;
        const char* charset;
    } cases[] = {
        {{{"Content-Type", "text/html; charset=UTF-8 "}}, "UTF-8"},
        {{{"content-type", "text/html;charset=\t koi8-r\r\n"}}, "koi8-r"},
        {{{"Content-Type", "text/html; Charset=UTF-8"}}, ""},
        {{{"Content-Type", "text/html; charset=UTF-8; q=1"}}, "UTF-8; q=1"},
        {{{"Content-Type", "text/html"}, {"Content-Type", "text/html; charset=big5"}}, ""},
        {{{"X", "charset=a"}}, ""},
    };
    for (const Case& c : cases) {
        NetworkResponse r;
        for (auto [n, v] : c.headers) r.addHeader(n, v);
        // Trace for the second case: after "charset=" the tab and space are skipped and the
        // trailing CR LF is trimmed, leaving "koi8-r".
        EXPECT_EQ(str(r.charset()), c.charset) << c.headers[0].second;
    }
    NetworkResponse later;
    EXPECT_EQ(str(later.charset()), "");
    later.addHeader("Content-Type", "a; charset=x");
    // The empty answer given before the header existed is not kept; the lookup runs again.
    EXPECT_EQ(str(later.charset()), "x") << "an empty answer is looked up again";
}

}  // namespace
