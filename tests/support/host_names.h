// Host names for the IDN tests and benchmark: lower-case NFC words that UTS #46 keeps as they
// are, from several scripts and beyond the BMP, joined into names of one to four labels, some
// with a final dot.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace ztest {

inline const char16_t* const kHostWords[] = {
    u"example", u"com", u"www", u"a-b", u"org", u"123", u"bücher", u"straße", u"münchen", u"café", u"crème",
    u"españa", u"żółć", u"ελληνικά", u"παράδειγμα", u"россия", u"пример", u"испытание", u"مثال",
    u"السعودية", u"דוגמה", u"भारत", u"उदाहरण", u"ไทย", u"中国", u"例子", u"东京", u"日本語", u"テスト",
    u"ドメイン", u"한국", u"실례", u"இந்தியா", u"გე", u"հայ", u"𠮷野家", u"𠀀𠀁", u"tokyo東京", u"тест1",
    u"ñandú", u"ü𐐨ü",
};

inline std::vector<std::u16string> hostNames(int count, unsigned seed) {
    std::mt19937 random(seed);
    const std::size_t words = sizeof kHostWords / sizeof kHostWords[0];
    std::vector<std::u16string> names;
    for (int i = 0; i < count; ++i) {
        std::u16string name;
        const int labels = 1 + static_cast<int>(random() % 4);
        for (int l = 0; l < labels; ++l) {
            if (l > 0) name += u'.';
            name += kHostWords[random() % words];
        }
        if (random() % 8 == 0) name += u'.';
        names.push_back(name);
    }
    for (std::size_t w = 0; w < words; ++w) names.push_back(kHostWords[w]);
    return names;
}

}  // namespace ztest
