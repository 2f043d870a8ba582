// Charsets and feeds against their anchors, measured in the same run: 1 MB of GBK, Shift_JIS,
// EUC-KR and windows-1251 text both ways through the code tables against glibc's iconv; UTF-8 to
// and from UTF-16 (ASCII-heavy HTML, CJK) against iconv; a 1 MB RSS 2.0 feed through the feed
// filter against libxml2's bare xmlReadMemory of it.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <libxml/parser.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_sandbox.h"
#include "ratio_reporter.h"
#include "services/NetworkRequest.h"
#include "services/RSSFilterStream.h"
#include "services/TranscoderRegistry.h"
#include "simhost/host.h"

namespace fs = std::filesystem;
using namespace Zephrin::Platform;

namespace {

// Size every sample and the feed must reach. Each loop stops only once its text is at or past
// this, so a sample can end a few bytes over 1 MB: one character's encoding, one HTML line or one
// feed item.
constexpr std::size_t kTextBytes = 1u << 20;

// Holds one text twice, so decode benchmarks read `bytes` and encode benchmarks read `units`. Both
// directions report bytes.size() as their byte count.
struct Sample {
    std::string bytes;                 // the text in its charset
    std::vector<std::uint16_t> units;  // the same text in UTF-16
};

// One converter state per registry name, kept in a function-local static map and
// default-constructed by operator[] on first use. Every decode and encode of a name shares that
// one object. References into a std::map stay valid when later names are added.
TranscoderRegistry::ConverterState& stateOf(const std::string& name) {
    static std::map<std::string, TranscoderRegistry::ConverterState> states;
    return states[name];
}

// About 1 MB of text in `name`: characters the table maps, with one ASCII character in eight.
Sample makeSample(const std::string& name, bool cjk) {
    // Builds the alphabet by probing the registry. Single-byte charsets try each byte 0x80..0xFF
    // alone, one byte long. CJK charsets try each lead 0x80..0xFF with each trail 0x40..0xFF, two
    // bytes long. For example, windows-1251 gets 128 probes and GBK gets 128 × 192 = 24,576.
    auto* r = TranscoderRegistry::getInstance();
    std::vector<std::uint16_t> alphabet;
    for (int b = 0x80; b < 0x100; ++b)
        for (int t = cjk ? 0x40 : 0; t < (cjk ? 0x100 : 1); ++t) {
            const std::uint8_t code[2] = {static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(t)};
            std::uint16_t unit;
            int consumed = 0, produced = 0;
            r->decode(name.c_str(), code, 0, cjk ? 2 : 1, &unit, 0, 1, &consumed, &produced, &stateOf(name));
            // A code counts only if all its bytes were consumed into exactly one unit and that
            // unit is not '?'. This keeps partial, unmapped and replacement results out of the
            // text.
            if (consumed == (cjk ? 2 : 1) && produced == 1 && unit != '?') alphabet.push_back(unit);
        }
    // Fixed seed, so every run builds the same text. One pick in eight is an ASCII character from
    // ' ' through 'y' (' ' plus 0..89); the rest come from the alphabet.
    std::mt19937 random(7);
    Sample s;
    std::vector<std::uint8_t> out(8);
    while (s.bytes.size() < kTextBytes) {
        const std::uint16_t u = random() % 8 == 0 ? static_cast<std::uint16_t>(' ' + random() % 90)
                                                  : alphabet[random() % alphabet.size()];
        int consumed = 0, produced = 0;
        // Encodes one unit into an 8-byte scratch buffer. Only the `produced` bytes are appended,
        // while the unit is always appended to `units`.
        r->encode(name.c_str(), &u, 0, 1, out.data(), 0, 8, &consumed, &produced, &stateOf(name));
        s.units.push_back(u);
        s.bytes.append(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(produced));
    }
    return s;
}

// Builds UTF-8 text with seed 11. The HTML variant repeats one markup line and, one time in four,
// adds a few multi-byte characters. The CJK variant writes three-byte sequences for code points
// 0x4E00..0x9DFF, with a space one time in eight. Its units come from the registry's own UTF-8
// decode.
Sample makeUtf8(bool cjk) {
    Sample s;
    std::mt19937 random(11);
    const std::string html = "<div class=\"item\"><a href=\"/path/to/page.html\">Title text here</a></div>\n";
    while (s.bytes.size() < kTextBytes) {
        if (!cjk) {
            s.bytes += html;
            if (random() % 4 == 0) s.bytes += "caf\xC3\xA9 \xE2\x82\xAC ";
        } else {
            const std::uint32_t c = 0x4E00 + random() % 0x5000;
            // Hand-encodes a three-byte UTF-8 sequence. For example, c = 0x4E00 gives 0xE0|4 =
            // 0xE4, 0x80|(0x138&0x3F) = 0xB8 and 0x80|0 = 0x80.
            s.bytes += static_cast<char>(0xE0 | (c >> 12));
            s.bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s.bytes += static_cast<char>(0x80 | (c & 0x3F));
            if (random() % 8 == 0) s.bytes += ' ';
        }
    }
    // Every character here is in the BMP, so each one-to-three-byte sequence decodes to one unit.
    // Byte count is therefore enough room, and the vector is shrunk to `produced` afterwards.
    s.units.resize(s.bytes.size());
    int consumed = 0, produced = 0;
    TranscoderRegistry::getInstance()->decode("UTF-8", reinterpret_cast<const std::uint8_t*>(s.bytes.data()), 0,
                                              static_cast<int>(s.bytes.size()), s.units.data(), 0,
                                              static_cast<int>(s.units.size()), &consumed, &produced);
    s.units.resize(static_cast<std::size_t>(produced));
    return s;
}

// Builds each sample lazily on first request and caches it by name. The two "UTF-8/…" names pick
// makeUtf8. Every other name goes to makeSample as a two-byte charset, except windows-1251, which
// is single-byte.
const Sample& sample(const std::string& name) {
    static std::map<std::string, Sample> samples;
    auto it = samples.find(name);
    if (it == samples.end())
        it = samples.emplace(name, name == "UTF-8/html" ? makeUtf8(false)
                                   : name == "UTF-8/cjk" ? makeUtf8(true)
                                                         : makeSample(name, name != "windows-1251")).first;
    return it->second;
}

// rfind(prefix, 0) == 0 is a starts-with test. Both UTF-8 samples map to "UTF-8", so they share
// one converter state.
std::string registryName(const std::string& name) { return name.rfind("UTF-8", 0) == 0 ? "UTF-8" : name; }

void OursDecode(benchmark::State& st, std::string name) {
    const Sample& s = sample(name);
    // Room for one unit per input byte plus one. With these samples, each character of one or two
    // bytes gives one unit.
    std::vector<std::uint16_t> out(s.bytes.size() + 1);
    const std::string reg = registryName(name);
    for (auto _ : st) {
        int consumed = 0, produced = 0;
        TranscoderRegistry::getInstance()->decode(reg.c_str(), reinterpret_cast<const std::uint8_t*>(s.bytes.data()), 0,
                                                  static_cast<int>(s.bytes.size()), out.data(), 0,
                                                  static_cast<int>(out.size()), &consumed, &produced, &stateOf(reg));
        benchmark::DoNotOptimize(produced);
    }
    // Throughput counts input bytes, matching what the iconv decode reports.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.bytes.size()));
}

void OursEncode(benchmark::State& st, std::string name) {
    const Sample& s = sample(name);
    // Four output bytes per unit plus one. The reported bytes are the sample's encoded size, so
    // encode and decode figures for a charset compare directly.
    std::vector<std::uint8_t> out(4 * s.units.size() + 1);
    const std::string reg = registryName(name);
    for (auto _ : st) {
        int consumed = 0, produced = 0;
        TranscoderRegistry::getInstance()->encode(reg.c_str(), s.units.data(), 0, static_cast<int>(s.units.size()),
                                                  out.data(), 0, static_cast<int>(out.size()), &consumed, &produced,
                                                  &stateOf(reg));
        benchmark::DoNotOptimize(produced);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.bytes.size()));
}

// Shared iconv loop. `counted` lets the caller report the same byte count as the matching ours
// benchmark, whichever side is the input.
void IconvRun(benchmark::State& st, const char* to, const char* from, const char* in, std::size_t length,
              std::size_t room, std::size_t counted) {
    iconv_t cd = iconv_open(to, from);
    std::vector<char> out(room);
    for (auto _ : st) {
        // A call with a null input buffer resets the descriptor's shift state. Each iteration
        // therefore starts fresh, as each ours call starts at offset 0.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv's signature takes char**, but it only advances the input pointer and does not
        // write through it.
        char* src = const_cast<char*>(in);
        std::size_t left = length;
        char* dst = out.data();
        std::size_t space = out.size();
        iconv(cd, &src, &left, &dst, &space);
        benchmark::DoNotOptimize(dst);
    }
    iconv_close(cd);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * counted));
}

// Maps benchmark names to glibc iconv names. Any other name, including both UTF-8 variants, maps
// to "UTF-8".
const char* iconvName(const std::string& name) {
    return name == "GBK" ? "GBK" : name == "Shift_JIS" ? "SHIFT_JIS" : name == "EUC_KR" ? "EUC-KR"
         : name == "windows-1251" ? "CP1251" : "UTF-8";
}

void IconvDecode(benchmark::State& st, std::string name) {
    const Sample& s = sample(name);
    // The output room is two bytes per input byte plus 8, since each input byte gives at most one
    // UTF-16 unit here.
    IconvRun(st, "UTF-16LE", iconvName(name), s.bytes.data(), s.bytes.size(), 2 * s.bytes.size() + 8, s.bytes.size());
}

void IconvEncode(benchmark::State& st, std::string name) {
    const Sample& s = sample(name);
    // The units are passed as raw bytes, two per unit, and read as UTF-16LE. This matches the
    // vector's native byte order on a little-endian host.
    IconvRun(st, iconvName(name), "UTF-16LE", reinterpret_cast<const char*>(s.units.data()), 2 * s.units.size(),
             4 * s.units.size() + 8, s.bytes.size());
}

const std::string& feedText() {
    // Built once. Items are appended until the text reaches kTextBytes, then the closing tags
    // follow. Each item carries its own number k and an entity-escaped HTML description.
    static const std::string feed = [] {
        std::string f = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>Bench</title>"
                        "<link>http://example.com/</link><description>A feed</description>";
        for (int k = 0; f.size() < kTextBytes; ++k)
            f += "<item><title>Item " + std::to_string(k) + " with a title</title><link>http://example.com/item/" +
                 std::to_string(k) + "</link><description>&lt;p&gt;Some &lt;b&gt;text&lt;/b&gt; of the item, "
                 "long enough to look like a summary.&lt;/p&gt;</description><pubDate>Mon, 14 Dec 2026</pubDate>"
                 "<category>news</category></item>";
        return f + "</channel></rss>";
    }();
    return feed;
}

// A listener that ignores every event except data, whose lengths it adds up. The benchmark then
// has a value to keep alive.
class Sink : public IStreamListener {
public:
    void notifyStatusReceived(int, const char*) override {}
    void notifyBareEvent() override {}
    void notifyHeaderReceived(const char*, const char*) override {}
    void notifyDataReceived(const char*, int length) override { bytes += length; }
    void notifyDone() override {}
    long bytes = 0;
};

// A fresh filter and sink each iteration. Status and Content-Type are sent before any data, then
// the feed goes in 16,384-byte chunks with a shorter last chunk. For example, 1,048,700 bytes
// gives 64 full chunks and one of 124.
void FeedFilter(benchmark::State& st) {
    const std::string& feed = feedText();
    for (auto _ : st) {
        Sink sink;
        RSSFilterStream filter(1);
        filter.setListener(&sink);
        filter.notifyStatusReceived(200, "OK");
        filter.notifyHeaderReceived("Content-Type", "application/rss+xml");
        for (std::size_t at = 0; at < feed.size(); at += 16384)
            filter.notifyDataReceived(feed.data() + at, static_cast<int>(std::min<std::size_t>(16384, feed.size() - at)));
        filter.notifyDone();
        benchmark::DoNotOptimize(sink.bytes);
    }
}

void XmlReadMemory(benchmark::State& st) {
    const std::string& feed = feedText();
    for (auto _ : st) {
        // Parses the whole feed into a tree and frees it each iteration, with the options value
        // passed as given.
        xmlDoc* doc = xmlReadMemory(feed.data(), static_cast<int>(feed.size()), "http://example.com/", "UTF-8", 2304);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
}

// Each name gets four benchmarks, ours and iconv in each direction.
const char* const kCharsets[] = {"GBK", "Shift_JIS", "EUC_KR", "windows-1251", "UTF-8/html", "UTF-8/cjk"};

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = zbench::sandboxRoot();
    fs::create_directories(root / "sys");
    // Code tables are copied into the sandbox's sys directory before any benchmark runs. Samples
    // and conversions are made only inside the benchmarks.
    for (const auto& f : fs::directory_iterator(ZEPHRIN_CODE_TABLES_DIR)) fs::copy_file(f.path(), root / "sys" / f.path().filename());
    for (const char* c : kCharsets) {
        const std::string n = c;
        // RegisterBenchmark passes n to the function as its extra argument. The name pattern is
        // what printRatio looks up below.
        benchmark::RegisterBenchmark(("decode/ours/" + n).c_str(), OursDecode, n);
        benchmark::RegisterBenchmark(("decode/iconv/" + n).c_str(), IconvDecode, n);
        benchmark::RegisterBenchmark(("encode/ours/" + n).c_str(), OursEncode, n);
        benchmark::RegisterBenchmark(("encode/iconv/" + n).c_str(), IconvEncode, n);
    }
    benchmark::RegisterBenchmark("feed/filter", FeedFilter)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("feed/xmlReadMemory", XmlReadMemory)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios, ours / anchor (at or below 1 is at or ahead; feed goal at most 2):\n");
    // Pairs "way/ours/charset" with "way/iconv/charset" for each charset in both directions.
    for (const char* c : kCharsets)
        for (const char* way : {"decode", "encode"})
            reporter.printRatio(std::string(way) + " " + c, std::string(way) + "/ours/" + c,
                                std::string(way) + "/iconv/" + c);
    reporter.printRatio("feed filter / xmlReadMemory", "feed/filter", "feed/xmlReadMemory");
    return 0;
}
