// Character properties of Unicode 5.1 from the built-in tables.
#pragma once

#include <cstdint>

namespace OrvBase {

// General categories are reported as the bit 1 << number.
enum TCategory : std::uint32_t {
    kLu = 1u << 0, kLl = 1u << 1, kLt = 1u << 2, kLm = 1u << 3, kLo = 1u << 4, kMn = 1u << 5,
    kMc = 1u << 6, kMe = 1u << 7, kNd = 1u << 8, kNl = 1u << 9, kNo = 1u << 10, kZs = 1u << 11,
    kZl = 1u << 12, kZp = 1u << 13, kCc = 1u << 14, kCf = 1u << 15, kCs = 1u << 16,
    kCo = 1u << 17, kCn = 1u << 18, kPc = 1u << 19, kPd = 1u << 20, kPs = 1u << 21,
    kPe = 1u << 22, kInitialPunctuation = 1u << 23, kPf = 1u << 24, kPo = 1u << 25, kSm = 1u << 26,
    kSc = 1u << 27, kSk = 1u << 28, kSo = 1u << 29,
};
inline constexpr std::uint32_t kLetterMask = 0x1F;
inline constexpr std::uint32_t kPunctuationMask = 0x3F80000;
inline constexpr std::uint32_t kSeparatorMask = 0x3800;
inline constexpr std::uint32_t kNotPrintableMask = 0x1F000;

// Direction classes, reported as the bit 1 << number.
enum TDirection : int {
    kDirL, kDirLRE, kDirLRO, kDirR, kDirAL, kDirRLE, kDirRLO, kDirPDF, kDirEN, kDirES, kDirET,
    kDirAN, kDirCS, kDirNSM, kDirBN, kDirB, kDirS, kDirWS, kDirON,
};

// fullDecompose flags.
enum : int {
    kFoldStripMarks = 0x01,
    kFoldLetters = 0x02,
    kFoldCase = 0x04,
    kFoldCanonicalIndic = 0x08,
    kFoldWidth = 0x10,
    kFoldCompatibility = 0x20,
};

inline constexpr int kScriptNotAssigned = 31;
// Room for the longest decomposition.
inline constexpr int kDecomposeBufferPublic = 18;

struct TCharProperties {
    std::uint32_t categoryBit;
    std::uint32_t lower;
    std::uint32_t upper;
    std::uint32_t title;
    std::uint8_t combiningClass;
};

class TChar {
public:
    explicit TChar(std::uint32_t codePoint) : cp(codePoint) {}

    TCharProperties lookup() const;
    std::uint32_t categoryMask() const { return lookup().categoryBit; }
    std::uint32_t toLower() const;
    std::uint32_t toUpper() const;
    std::uint32_t toTitle() const { return lookup().title; }
    int combiningClass() const { return cp < 0x300 ? 0 : lookup().combiningClass; }
    bool isPrintable() const;
    int caseClass() const;          // 0 none, 1 lower, 2 title, 3 upper
    int finalSigmaClass() const;    // 0 other, 1 case-ignorable, 2 Greek punctuation, 3 Greek letter
    // One level. Answers 0 none, 1 canonical, 2 compatibility; count is the full length.
    int decompose(std::uint32_t* out, int capacity, int& count, bool compatibility) const;
    bool fullDecompose(int flags, std::uint32_t* out, int capacity, int& count) const;
    std::uint32_t direction() const;  // the class bit
    std::uint32_t mirrored() const;
    std::uint32_t spacingForm() const;
    std::uint32_t combiningForm() const;
    int script() const;
    std::uint32_t scriptBit() const;
    // Bit 0 joining script, bit 1 joins the following letter, bit 2 joins the preceding one.
    static int joinFlags(std::uint32_t codePoint, std::uint32_t scriptBits);

    std::uint32_t cp;
};

// Canonical composition of up to three code points (Hangul algorithmically).
bool Compose(std::uint32_t& out, const std::uint32_t* codePoints, int count, int& consumed);

}  // namespace OrvBase

namespace TextAPI::Char {
std::uint32_t category(std::uint32_t c);
int direction(std::uint32_t c);
int decompositionType(std::uint32_t c);
std::uint8_t combiningClass(std::uint32_t c);
std::uint32_t mirroredChar(std::uint32_t c);
int toLower(int c);
std::uint32_t toUpper(std::uint32_t c);
std::uint32_t toTitleCase(std::uint32_t c);
std::uint32_t foldCase(std::uint32_t c);
bool isPrintableChar(std::uint32_t c);
bool isLetter(std::uint32_t c);
bool isDigit(std::uint32_t c);
bool isPunct(std::uint32_t c);
bool isSpace(std::uint32_t c);
bool isLower(std::uint32_t c);
bool isUpper(std::uint32_t c);
}  // namespace TextAPI::Char

namespace Zephrin::Platform::Unicode {
std::uint32_t category(std::uint32_t c);
int direction(std::uint32_t c);
int decompositionType(std::uint32_t c);
std::uint8_t combiningClass(std::uint32_t c);
std::uint32_t mirroredChar(std::uint32_t c);
std::uint32_t toLower(std::uint32_t c);
std::uint32_t toUpper(std::uint32_t c);
std::uint32_t toTitleCase(std::uint32_t c);
std::uint32_t foldCase(std::uint32_t c);
bool isPrintableChar(std::uint32_t c);
bool isLetter(std::uint32_t c);
bool isDigit(std::uint32_t c);
bool isPunct(std::uint32_t c);
bool isSpace(std::uint32_t c);
bool isLower(std::uint32_t c);
bool isUpper(std::uint32_t c);
}  // namespace Zephrin::Platform::Unicode
