// SFF4 files and tables: the header and directory rules, the face header with its lengths and
// defaults, the code map's rules, glyph offsets by segment, attribute values, hinting classes and
// the size by line height, on small files written here.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "render/or_engine.h"
#include "render/or_sff4.h"
#include "sff4_face.h"
#include "sff4_writer.h"

namespace {

using namespace OrvRender;
using OrvBase::TError;

using ztest::Put16;
using ztest::Put32;
using ztest::Put8;
using ztest::Range;
using ztest::Sff4;

using Loaded = ztest::Sff4Face;

// Loads the written bytes and returns 0 when a face was made, otherwise the error code, so one
// comparison covers both success and refusal.
std::uint32_t CodeOf(const Sff4& f) {
    Loaded l(f.write());
    return l.face ? 0u : static_cast<std::uint32_t>(l.result.code());
}

// Two ranges: 0x41 to 0x5B listing four codes, and 0x4E00 to 0x4E10 listing two; the tests change
// one field of this at a time to break one rule each.
Sff4 Latin() {
    Sff4 f;
    f.ranges = {{0x41, 0x5B, {0x41, 0x42, 0x45, 0x5A}}, {0x4E00, 0x4E10, {0x4E00, 0x4E0F}}};
    return f;
}

TEST(Sff4, HeaderDirectoryAndFaceHeader) {
    Sff4 f = Latin();
    Loaded l(f.write());
    ASSERT_NE(l.face, nullptr) << l.result.code();
    EXPECT_EQ(l.face->spec.family.compareUtf8("Tsff", false), 0);
    EXPECT_EQ(l.face->spec.style, 0x4040u);
    EXPECT_EQ(l.face->emSize, 2048);
    EXPECT_EQ(l.face->designDescent, 500);
    EXPECT_EQ(l.face->spaceAbove, 30);
    EXPECT_EQ(l.face->emBox[0], 10);  // left from offset 21
    EXPECT_EQ(l.face->emBox[1], 110);
    EXPECT_EQ(l.face->emBox[2], 120);
    EXPECT_EQ(l.face->emBox[3], 20);
    EXPECT_EQ(l.face->emboldenThreshold, 30);
    EXPECT_EQ(l.face->strokePerPixel, 4096);
    EXPECT_EQ(l.face->widestCode, 0x4E00);
    EXPECT_TRUE(l.face->flags & CTypeface::kSynthesizeSpace);
    EXPECT_TRUE(l.face->isScalable());
    EXPECT_EQ(l.face->spec.scripts & 0x40000001u, 0x40000001u);

    // Version 0x10001 loads and 0x10002 is refused as not this format.
    for (auto [version, code] : {std::pair{0x10001u, 0u}, {0x10002u, OrvBase::kErrNotThisFormat}}) {
        f.version = version;
        EXPECT_EQ(CodeOf(f), code) << version;
    }
    f.version = 0x10000;
    // With a header length of 12 the style loses its low bits: 0x4000 rather than 0x4040.
    f.headerLength = 12;
    Loaded noStyle(f.write());
    ASSERT_NE(noStyle.face, nullptr);
    EXPECT_EQ(noStyle.face->spec.style, 0x4000u);
    // f is written again below with this length for the truncated inputs.
    f.headerLength = 14;
    // 14 bytes of face header: the fixed advance is read, the six metrics are the defaults.
    Sff4 short14 = Latin();
    short14.faceHeader = short14.faceHeader.substr(0, 14);
    short14.faceHeader[12] = 5;
    Loaded s(short14.write());
    ASSERT_NE(s.face, nullptr) << s.result.code();
    EXPECT_EQ(s.face->emSize, 105);
    EXPECT_EQ(s.face->ascent, 82);
    EXPECT_EQ(s.face->descent, 23);
    EXPECT_EQ(s.face->spaceAbove, 26);
    EXPECT_EQ(s.face->fixedAdvance, 5);
    EXPECT_TRUE(s.face->spec.style & kStyleFixedPitch);

    std::string bad = f.write();
    // Files cut to 0, 3 or 9 bytes are all refused as not this format, not as a bad table.
    for (std::size_t n : {0u, 3u, 9u}) EXPECT_EQ(Loaded(bad.substr(0, n)).result.code(), OrvBase::kErrNotThisFormat) << n;
    Sff4 missing = Latin();
    // With omit set to {5} the load fails with a bad table.
    missing.omit = {5};
    EXPECT_EQ(CodeOf(missing), OrvBase::kErrBadTable);
    Sff4 rule = Latin();
    rule.faceHeader[8] = 0, rule.faceHeader[9] = 1;  // design ascent below the ascent
    EXPECT_EQ(CodeOf(rule), OrvBase::kErrBadTable);
}

TEST(Sff4, CodeMapRulesOffsetsAndSegments) {
    Sff4 f = Latin();
    f.thresholds = {0x4E00};
    Loaded l(f.write());
    ASSERT_NE(l.face, nullptr);
    EXPECT_EQ(l.face->firstCode, 0x41);
    EXPECT_EQ(l.face->endCode, 0x4E10);
    const std::int32_t t3 = l.face->tables[3];
    // Present codes get offsets 10 apart in order across the ranges: 0x41 at +0, 0x42 at +10, 0x45
    // at +20, 0x5A at +30, then 0x4E00 at +40 and 0x4E0F at +50.
    EXPECT_EQ(l.face->glyphOffset(0x41), t3);
    EXPECT_EQ(l.face->glyphOffset(0x45), t3 + 20);
    // 0x43 lies inside the first range but is not listed; 0x100 lies between the ranges; both give
    // -1.
    EXPECT_EQ(l.face->glyphOffset(0x43), -1);
    EXPECT_EQ(l.face->glyphOffset(0x100), -1);
    // At the threshold: the next segment, 65536 further.
    EXPECT_EQ(l.face->glyphOffset(0x4E00), t3 + 65536 + 40);
    EXPECT_EQ(l.face->glyphOffset(0x4E0F), t3 + 65536 + 50);
    EXPECT_TRUE(l.face->hasGlyph(0x5A));
    EXPECT_FALSE(l.face->hasGlyph(0x40));

    Sff4 count = Latin();
    // A count of 3 while four codes are listed is a bad table, as are ranges out of order and a
    // range ending before it starts.
    count.ranges[0].count = 3;
    EXPECT_EQ(CodeOf(count), OrvBase::kErrBadTable);
    Sff4 order = Latin();
    std::swap(order.ranges[0], order.ranges[1]);
    EXPECT_EQ(CodeOf(order), OrvBase::kErrBadTable);
    Sff4 reversed = Latin();
    reversed.ranges[0].end = 0x40;
    reversed.ranges[0].codes.clear();
    EXPECT_EQ(CodeOf(reversed), OrvBase::kErrBadTable);
}

TEST(Sff4, AttributesHintClassesAndSizes) {
    Sff4 f = Latin();
    // Ranges: {0x41, 0x42} (one point), {0x60, 0x70} with bits for 0x61 and 0x65; values 7, 8, 9;
    // the last range claims a value past the value part.
    std::string ranges;
    Put16(ranges, 0x41), Put16(ranges, 0x42);
    Put16(ranges, 0x60), Put16(ranges, 0x70);
    // The bits run from the high bit: 0x61 is 0x60 + 1, giving 0x40, and 0x65 is 0x60 + 5, giving
    // 0x04; 0x44 sets both.
    Put8(ranges, 0x44), Put8(ranges, 0x00);
    Put16(ranges, 0x80), Put16(ranges, 0x81);
    std::string values;
    for (int v : {7, 8, 9}) Put16(values, v);
    // The byte lengths of the range and value parts and a byte of 3 make a five-byte head, the 5
    // in the kerningStart check below.
    Put16(f.t6, static_cast<int>(ranges.size()));
    Put16(f.t6, static_cast<int>(values.size()));
    Put8(f.t6, 3);
    f.t6 += ranges + values + std::string(4, '\0');
    // Two entries of start, end and a 32-bit class: 0x45 falls in 0x41..0x50 and 0x4E01 in
    // 0x4E00..0x4F00, while 0x60 is in neither and gets 0.
    Put16(f.t11, 2);
    Put16(f.t11, 0x41), Put16(f.t11, 0x50), Put32(f.t11, 0x1234);
    Put16(f.t11, 0x4E00), Put16(f.t11, 0x4F00), Put32(f.t11, 0x800000);
    // A 16-bit 7 then bytes 8 and 10; switchComponent reads 7 and switchLargest reads 10.
    Put16(f.t8, 7), Put8(f.t8, 8), Put8(f.t8, 10);
    Loaded l(f.write());
    ASSERT_NE(l.face, nullptr) << l.result.code();
    EXPECT_EQ(l.face->attributeValue(0x41), 7);
    EXPECT_EQ(l.face->attributeValue(0x61), 8);
    EXPECT_EQ(l.face->attributeValue(0x65), 9);
    EXPECT_EQ(l.face->attributeValue(0x62), -1);
    EXPECT_EQ(l.face->attributeValue(0x80), -1);  // past the value part: no value
    EXPECT_EQ(l.face->attributeValue(0x30), -1);
    EXPECT_EQ(l.face->kerningStart, l.face->tables[6] + 5 + static_cast<int>(ranges.size() + values.size()));
    EXPECT_EQ(l.face->hintClass(0x45), 0x1234u);
    EXPECT_EQ(l.face->hintClass(0x4E01), 0x800000u);
    EXPECT_EQ(l.face->hintClass(0x60), 0u);
    EXPECT_EQ(l.face->switchComponent, 7);
    EXPECT_EQ(l.face->switchLargest, 10);

    std::int32_t size, remainder;
    // Size and remainder sum to the asked 26: 24 + 2 here, and 22 + 4 once script bit 0x800000 is
    // set.
    l.face->mapSize(26, size, remainder);
    EXPECT_EQ(size, 24);
    EXPECT_EQ(remainder, 2);
    l.face->spec.scripts |= 0x800000;
    l.face->mapSize(26, size, remainder);
    EXPECT_EQ(size, 22);
    EXPECT_EQ(remainder, 4);

    Sff4 empty = Latin();
    // A table 6 whose head gives zero lengths and a zero byte is refused.
    Put16(empty.t6, 0), Put16(empty.t6, 0), Put8(empty.t6, 0);
    EXPECT_EQ(CodeOf(empty), OrvBase::kErrBadTable);
}

}  // namespace
