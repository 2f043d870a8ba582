// codectool: lists the encodings the text codecs serve, or converts standard input.
//
//   codectool [--tables DIR] list           canonical names, ids and aliases
//   codectool [--tables DIR] decode NAME    bytes in NAME on stdin -> UTF-8 on stdout
//   codectool [--tables DIR] encode NAME    UTF-8 on stdin -> bytes in NAME on stdout
//
// The code tables are copied from DIR (by default the build's generated tables) into the
// "/sys/" of a temporary sandbox root, unless ZEPHRIN_ROOT names a root already.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "services/TextCodec.h"
#include "simhost/host.h"

namespace fs = std::filesystem;
using namespace Zephrin::Platform;

namespace {

int usage() {
    std::fprintf(stderr, "usage: codectool [--tables DIR] list | decode NAME | encode NAME\n");
    return 2;
}

std::string readAll() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Converts all of `input` with `step` (one codec call) in chunks of output.
template <typename In, typename Out, typename Step>
bool convert(const In* begin, const In* end, std::vector<Out>& out, Step step) {
    std::vector<Out> chunk(4096);
    while (begin < end) {
        Out* o = chunk.data();
        const TextCodec::Result r = step(begin, end, o, chunk.data() + chunk.size());
        out.insert(out.end(), chunk.data(), o);
        if (r == TextCodec::Error) return false;
        if (r == TextCodec::InputLeft && o == chunk.data()) {
            std::fprintf(stderr, "codectool: stopped at input offset of an incomplete or ill-formed sequence\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string tables = ZEPHRIN_CODE_TABLES_DIR;
    int at = 1;
    if (at + 1 < argc && std::strcmp(argv[at], "--tables") == 0) {
        tables = argv[at + 1];
        at += 2;
    }
    if (at >= argc) return usage();
    const std::string command = argv[at];
    fs::path root;
    if (std::getenv("ZEPHRIN_ROOT") == nullptr) {
        char pattern[] = "/tmp/codectool.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return 1;
        root = pattern;
        std::error_code error;
        fs::create_directories(root / "sys");
        for (const auto& file : fs::directory_iterator(tables, error))
            if (file.path().extension() == ".enc") fs::copy_file(file.path(), root / "sys" / file.path().filename(), error);
        simhost::setRoot(root.string());
    }
    int status = 0;
    if (command == "list" && at + 1 == argc) {
        std::vector<TextCodec::Encoding> records(TextCodec::getSupportedEncodings(nullptr, 0));
        TextCodec::getSupportedEncodings(records.data(), static_cast<unsigned>(records.size()));
        for (const auto& e : records) {
            std::vector<const char*> aliases(TextCodec::getAliases(e.id, nullptr, 0));
            TextCodec::getAliases(e.id, aliases.data(), static_cast<unsigned>(aliases.size()));
            std::printf("%s (id %u):", e.name, e.id);
            for (const char* a : aliases) std::printf(" %s", a);
            std::printf("\n");
        }
    } else if ((command == "decode" || command == "encode") && at + 2 == argc) {
        const unsigned id = TextCodec::findEncoding(argv[at + 1]);
        const unsigned utf8 = TextCodec::findEncoding("UTF-8");
        if (id == 0) {
            std::fprintf(stderr, "codectool: unknown encoding %s\n", argv[at + 1]);
            status = 1;
        } else {
            const std::string input = readAll();
            std::vector<unsigned short> units;
            std::vector<char> bytes;
            const unsigned from = command == "decode" ? id : utf8, to = command == "decode" ? utf8 : id;
            const bool ok =
                convert(input.data(), input.data() + input.size(), units,
                        [from](const char*& s, const char* e, unsigned short*& o, unsigned short* oe) {
                            return TextCodec::decode(from, s, e, o, oe);
                        }) &&
                convert(static_cast<const unsigned short*>(units.data()), units.data() + units.size(), bytes,
                        [to](const unsigned short*& s, const unsigned short* e, char*& o, char* oe) {
                            return TextCodec::encode(to, s, e, o, oe);
                        });
            std::fwrite(bytes.data(), 1, bytes.size(), stdout);
            if (!ok) {
                std::fprintf(stderr, "codectool: conversion failed\n");
                status = 1;
            }
        }
    } else {
        status = usage();
    }
    if (!root.empty()) {
        std::error_code error;
        fs::remove_all(root, error);
    }
    return status;
}
