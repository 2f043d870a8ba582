// codectool: lists the encodings the text codecs serve, or converts standard input.
//
//   codectool [--tables DIR] list           canonical names, ids and every accepted name
//   codectool [--tables DIR] decode NAME    bytes in NAME on stdin -> UTF-8 on stdout
//   codectool [--tables DIR] encode NAME    UTF-8 on stdin -> bytes in NAME on stdout
//
// The code tables of DIR (by default the build's generated tables) are shown read-only at "/sys/"
// of the simulated host, which has no other root: nothing is copied. A conversion goes as the
// library's codecs go and writes everything they converted: at the first byte sequence they
// cannot read, or a character the target charset's encoder stops at, it says where and ends with
// 1. A character the target cannot hold is otherwise converted as the codecs convert it, without
// a word: left out by the built-in Latin-1 and windows-1252 encoders, "?" from the table-driven
// ones (and from a table-driven decoder for a byte sequence with no character).
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "services/TextCodec.h"
#include "code_tables.h"
#include "ztools/files.h"
#include "ztools/output.h"

using namespace Zephrin::Platform;

namespace {

constexpr const char* kHelp =
    "usage: codectool [--tables DIR] list | decode NAME | encode NAME\n"
    "Converts standard input between a charset and UTF-8 with the library's text codecs.\n"
    "  list          every encoding: its canonical name, id and the names it is found by (any case)\n"
    "  decode NAME   bytes in NAME on standard input, UTF-8 on standard output\n"
    "  encode NAME   UTF-8 on standard input, bytes in NAME on standard output\n"
    "  --tables DIR  the code tables (*.enc) to use (default: the build's, " ZEPHRIN_CODE_TABLES_DIR ")\n"
    "  --help        print this and exit\n"
    "Ill-formed or incomplete input stops the conversion: the output so far is written, one line\n"
    "says at which input byte, and the exit code is 1. A character the target cannot hold is\n"
    "converted as the library's codecs convert it, without a word: windows-1252 and ISO8859-1 leave\n"
    "it out, the table-driven charsets write \"?\" (decoding, a byte sequence with no character is\n"
    "\"?\" in place of the charset's longest sequence: ab\\xA1Bcd in EUC_JP gives ab?d); only when\n"
    "such a character is the last and the charset's sequences run to 3 bytes or more (EUC_JP) does\n"
    "the encoder stop there, which is said in one line with exit 1.\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "codectool: %s (codectool --help says more)\n", message.c_str());
    return 2;
}

// Converts as much of [begin, end) as `step` (one codec call) takes, appending to `out`; answers
// where it stopped (end when all of it converted).
template <typename In, typename Out, typename Step>
const In* convert(const In* begin, const In* end, std::vector<Out>& out, Step step) {
    std::vector<Out> chunk(4096);
    while (begin < end) {
        Out* o = chunk.data();
        const In* before = begin;
        const TextCodec::Result r = step(begin, end, o, chunk.data() + chunk.size());
        out.insert(out.end(), chunk.data(), o);
        if (r == TextCodec::Error || (r == TextCodec::InputLeft && begin == before && o == chunk.data())) break;
    }
    return begin;
}

// Every encoding with the names that find it. An alias the codecs file under an entry is left out
// when the name finds another entry first (iso-8859-11, filed under windows-874, finds
// ISO8859-11), and a name is shown once whatever its case.
int list() {
    std::vector<TextCodec::Encoding> records(TextCodec::getSupportedEncodings(nullptr, 0));
    TextCodec::getSupportedEncodings(records.data(), static_cast<unsigned>(records.size()));
    for (const auto& e : records) {
        std::vector<const char*> aliases(TextCodec::getAliases(e.id, nullptr, 0));
        TextCodec::getAliases(e.id, aliases.data(), static_cast<unsigned>(aliases.size()));
        std::printf("%s (id %u):", e.name, e.id);
        std::vector<const char*> shown;
        for (const char* a : aliases) {
            const bool again = std::any_of(shown.begin(), shown.end(), [a](const char* s) { return ::strcasecmp(s, a) == 0; });
            if (again || TextCodec::findEncoding(a) != e.id) continue;
            shown.push_back(a);
            std::printf(" %s", a);
        }
        std::printf("\n");
    }
    return 0;
}

int convertStream(bool decoding, const char* name) {
    const unsigned id = TextCodec::findEncoding(name);
    const unsigned utf8 = TextCodec::findEncoding("UTF-8");
    if (id == 0) {
        std::fprintf(stderr, "codectool: unknown encoding %s (codectool list shows every name)\n", name);
        return 1;
    }
    std::string input, error;
    if (!ztools::readStandardInput(&input, &error)) {
        std::fprintf(stderr, "codectool: %s\n", error.c_str());
        return 1;
    }
    const unsigned from = decoding ? id : utf8, to = decoding ? utf8 : id;
    std::vector<unsigned short> units;
    std::vector<char> bytes;
    const char* stop = convert(input.data(), input.data() + input.size(), units,
                               [from](const char*& s, const char* e, unsigned short*& o, unsigned short* oe) {
                                   return TextCodec::decode(from, s, e, o, oe);
                               });
    const unsigned short* unitStop =
        convert(static_cast<const unsigned short*>(units.data()), units.data() + units.size(), bytes,
                [to](const unsigned short*& s, const unsigned short* e, char*& o, char* oe) {
                    return TextCodec::encode(to, s, e, o, oe);
                });
    ztools::writeStandardOutput(bytes.data(), bytes.size());
    if (!ztools::flushStandardOutput()) return 1;
    const std::size_t offset = static_cast<std::size_t>(stop - input.data());
    if (unitStop != units.data() + units.size()) {
        std::fprintf(stderr, "codectool: character %zu of the input (U+%04X) has no form in %s; the encoder stopped there, %zu bytes written\n",
                     static_cast<std::size_t>(unitStop - units.data()), *unitStop, decoding ? "UTF-8" : name,
                     bytes.size());
        return 1;
    }
    if (offset != input.size()) {
        std::fprintf(stderr,
                     "codectool: input byte %zu (0x%02X) starts an incomplete or ill-formed sequence in %s; the %zu "
                     "bytes before it were converted\n",
                     offset, static_cast<unsigned char>(input[offset]), decoding ? name : "UTF-8", offset);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ztools::checkOutputAtExit("codectool");
    std::string tables = ZEPHRIN_CODE_TABLES_DIR;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--tables") == 0) {
            if (i + 1 >= argc) return usageError("--tables needs a directory");
            tables = argv[++i];
        } else if (argv[i][0] == '-') {
            return usageError(std::string("unknown option ") + argv[i]);
        } else {
            words.push_back(argv[i]);
        }
    }
    const bool listing = words.size() == 1 && words[0] == "list";
    const bool converting = words.size() == 2 && (words[0] == "decode" || words[0] == "encode");
    if (!listing && !converting) return usageError("give list, decode NAME or encode NAME");
    std::string error;
    if (!servicestools::showCodeTables(tables, &error)) {
        std::fprintf(stderr, "codectool: %s\n", error.c_str());
        return 1;
    }
    return listing ? list() : convertStream(words[0] == "decode", words[1].c_str());
}
