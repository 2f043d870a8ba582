// The programs a person runs, as a person meets them: standard output on a full device, a
// file-size limit (ulimit -f) and a full card are failures said in one line, never exit 0 or a
// silent end by a signal; a bad option is one line naming it; orvfont refuses what is not a font.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "tool_cases.h"

namespace {

constexpr const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kNoSpace = "No space left on device", kTooLarge = "File too large";

// The programs of this build, by name.
const std::map<std::string, std::string>& programs() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> out;
        std::stringstream list(ZEPHRIN_PROGRAMS);
        for (std::string entry; std::getline(list, entry, '|');)
            if (const auto equals = entry.find('='); equals != std::string::npos)
                out[entry.substr(0, equals)] = entry.substr(equals + 1);
        return out;
    }();
    return table;
}

std::string program(const std::string& name) {
    const auto it = programs().find(name);
    return it == programs().end() ? "" : it->second;
}

void writeHostFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A sandbox with an encrypted database /media/mmc/a.db holding a table t with one row, and its key.
struct Database {
    std::string root = ztest::sandboxRoot() + "/db", key = ztest::sandboxRoot() + "/key.hex";
    std::vector<std::string> args(const std::vector<std::string>& more) const {
        std::vector<std::string> out{"--root", root, "--key-file", key};
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }
    bool make() const {
        std::filesystem::create_directories(root + "/media/mmc");
        writeHostFile(key, "000102030405060708090a0b0c0d0e0f\n");
        std::vector<std::string> run{program("zephrin-encdb")};
        for (const std::string& a : args({"--create", "/media/mmc/a.db", "CREATE TABLE t(x); INSERT INTO t VALUES(1);"}))
            run.push_back(a);
        return ztest::runProgram(run).exitCode == 0;
    }
};

// Standard output on /dev/full: every program's help, and the output of those that print what
// they make.
TEST(Programs, StandardOutputOnAFullDeviceIsAFailure) {
    ASSERT_FALSE(programs().empty());
    for (const auto& [name, path] : programs()) {
        ztest::checkToolCases(path, {
            {{"--help"}, 1, name + ": cannot write standard output: " + kNoSpace, 0, nullptr, "/dev/full"},
        });
    }
    const std::string dir = ztest::sandboxRoot();
    writeHostFile(dir + "/feed.xml", "<rss version=\"2.0\"><channel><title>T</title></channel></rss>");
    const std::string text = "abc";
    ztest::checkToolCases(program("codectool"), {
        {{"list"}, 1, "codectool: cannot write standard output: " + kNoSpace, 0, nullptr, "/dev/full"},
        {{"decode", "UTF-8"}, 1, "codectool: cannot write standard output: " + kNoSpace, 0, &text, "/dev/full"},
    });
    ztest::checkToolCases(program("feedtool"), {
        {{"--content-type", "application/rss+xml", dir + "/feed.xml"}, 1,
         "feedtool: cannot write standard output: " + kNoSpace, 0, nullptr, "/dev/full"},
    });
    const Database db;
    ASSERT_TRUE(db.make());
    ztest::checkToolCases(program("zephrin-encdb"), {
        {db.args({"/media/mmc/a.db", "SELECT x FROM t"}), 1, "zephrin-encdb: cannot write standard output: " + kNoSpace,
         0, nullptr, "/dev/full"},
    });
    ztest::checkToolCases(program("orvfont"), {
        {{"encode", "cbtf", kSans, dir + "/a.cbtf", "9", "1"}, 1, "orvfont: cannot write standard output: " + kNoSpace, 0,
         nullptr, "/dev/full"},
    });
}

// ulimit -f: a write past the limit fails with EFBIG, which the program names, instead of the
// program ending silently by SIGXFSZ (exit 153 in a shell).
TEST(Programs, AFileSizeLimitIsAWriteErrorNotASignal) {
    const std::string dir = ztest::sandboxRoot();
    const rlim_t limit = 64 * 1024;
    const std::string big(200 * 1024, 'x');
    const std::string out = dir + "/out.txt";
    const auto runs = ztest::checkToolCases(program("codectool"), {
        {{"decode", "UTF-8"}, 1, "codectool: cannot write standard output: " + kTooLarge, limit, &big, out.c_str()},
    });
    EXPECT_EQ(runs[0].signal, 0);
    const Database db;
    ASSERT_TRUE(db.make());
    ztest::checkToolCases(program("zephrin-encdb"), {
        {db.args({"/media/mmc/a.db", "INSERT INTO t SELECT randomblob(100000) FROM t; INSERT INTO t SELECT randomblob(100000) FROM t;"}),
         1, "zephrin-encdb: cannot write /media/mmc/a.db: " + kTooLarge + " (the file-size limit)", limit},
    });
    ztest::checkToolCases(program("orvfont"), {
        {{"encode", "cbtf", kSans, dir + "/a.cbtf", "9", "1"}, 1, "orvfont: cannot write " + dir + "/a.cbtf: " + kTooLarge,
         limit},
    });
    EXPECT_FALSE(std::filesystem::exists(dir + "/a.cbtf")) << "no part of a font is left";
}

// A run of --create that fails (here at the file-size limit) leaves no database behind, neither a
// header-only file that later runs would take for an empty database nor a journal; a database
// that was there is left as it was.
TEST(Programs, AFailedCreateLeavesNoDatabase) {
    const Database db;
    ASSERT_TRUE(db.make());
    const std::string card = db.root + "/media/mmc", before = contents(card + "/a.db");
    const std::string big = "CREATE TABLE u(x); INSERT INTO u VALUES(randomblob(200000));";
    const rlim_t limit = 64 * 1024;
    ztest::checkToolCases(program("zephrin-encdb"), {
        {db.args({"--header", "32", "--create", "/media/mmc/new.db", big}), 1,
         "zephrin-encdb: cannot write /media/mmc/new.db: " + kTooLarge + " (the file-size limit)", limit},
        {db.args({"--header", "32", "/media/mmc/new.db", "SELECT 1"}), 1,
         "zephrin-encdb: /media/mmc/new.db does not exist (give --create to make it)"},
        {db.args({"--create", "/media/mmc/a.db", "INSERT INTO t VALUES(randomblob(200000));"}), 1,
         "zephrin-encdb: cannot write /media/mmc/a.db: " + kTooLarge + " (the file-size limit)", limit},
    });
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(card)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"a.db"});
    EXPECT_EQ(contents(card + "/a.db"), before);
}

// Standard input that cannot be read (a directory: EISDIR) is one line naming it with exit 1,
// not an empty input converted or run with exit 0.
TEST(Programs, StandardInputThatCannotBeReadIsAFailure) {
    const std::string line = ": cannot read standard input: Is a directory";
    ztest::checkToolCases(program("codectool"), {
        {{"decode", "UTF-8"}, 1, "codectool" + line, 0, nullptr, nullptr, "/"},
        {{"encode", "windows-1252"}, 1, "codectool" + line, 0, nullptr, nullptr, "/"},
    });
    const Database db;
    ASSERT_TRUE(db.make());
    ztest::checkToolCases(program("zephrin-encdb"), {
        {db.args({"/media/mmc/a.db"}), 1, "zephrin-encdb" + line, 0, nullptr, nullptr, db.root.c_str()},
    });
}

// A card that fills up: a tmpfs of 64 KiB mounted as the card (only where this test may mount).
TEST(Programs, AFullCardIsNamedAsSuch) {
    const Database db;
    std::filesystem::create_directories(db.root + "/media/mmc");
    const std::string card = db.root + "/media/mmc";
    if (::geteuid() != 0 || ::mount("card", card.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{card};
    ASSERT_TRUE(db.make());
    std::vector<std::string> args{program("zephrin-encdb")};
    for (const std::string& a : db.args({"/media/mmc/a.db", "INSERT INTO t SELECT randomblob(20000) FROM t;"}))
        args.push_back(a);
    ztest::ProgramRun run;
    for (int i = 0; i < 6 && run.exitCode != 1; ++i) run = ztest::runProgram(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "zephrin-encdb: cannot write /media/mmc/a.db: the card is full (" + kNoSpace + ")\n");
}

TEST(Programs, ABadOptionIsOneLineNamingIt) {
    for (const auto& [name, path] : programs()) {
        SCOPED_TRACE(name);
        const ztest::ProgramRun run = ztest::runProgram({path, "--no-such-option"});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.errLines(), 1) << run.err;
        EXPECT_EQ(run.err.rfind(name + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("--no-such-option"), std::string::npos) << run.err;
    }
}

// Not a font (text, a PNG, a directory, nothing at all): one line, exit 1, nothing written.
TEST(Orvfont, RefusesWhatIsNotAFont) {
    const std::string dir = ztest::sandboxRoot();
    writeHostFile(dir + "/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    writeHostFile(dir + "/picture.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\0'));
    std::vector<ztest::ToolCase> cases;
    for (const std::string format : {"cbtf", "sff4"}) {
        const std::string out = dir + "/out." + format;
        cases.push_back({{"encode", format, dir + "/passwd", out}, 1, "orvfont: " + dir + "/passwd: not a face FreeType reads"});
        cases.push_back({{"encode", format, dir + "/picture.png", out}, 1,
                         "orvfont: " + dir + "/picture.png: not a face FreeType reads"});
        cases.push_back({{"encode", format, dir + "/none.ttf", out}, 1, "orvfont: " + dir + "/none.ttf: No such file or directory"});
        cases.push_back({{"encode", format, dir, out}, 1, "orvfont: " + dir + ": not a regular file"});
    }
    cases.push_back({{"encode", "cbtf", kSans, dir + "/out.cbtf", "9", "4"}, 0, ""});
    cases.push_back({{"encode", "cbtf", kSans, dir + "/x", "9", "7"}, 2,
                     "orvfont: BITS takes 1, 4, 8, 16, 24 or 32, not \"7\" (orvfont --help says more)"});
    cases.push_back({{"encode", "cbtf", kSans, dir + "/x", "9,"}, 2,
                     "orvfont: SIZES takes pixel sizes from 1 to 255 with commas between, not \"9,\" (orvfont --help says more)"});
    const auto runs = ztest::checkToolCases(program("orvfont"), cases);
    EXPECT_EQ(runs[8].out, dir + "/out.cbtf: " + std::to_string(std::filesystem::file_size(dir + "/out.cbtf")) + " bytes, 1 strikes\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.sff4"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
}

TEST(TextDemo, ARootWithoutFontsIsRefusedInOneLine) {
    if (program("zephrin-textdemo").empty()) GTEST_SKIP() << "no text demo in this build (the fuzz configuration)";
    const std::string root = ztest::sandboxRoot() + "/empty";
    std::filesystem::create_directories(root + "/sys/font");
    ztest::checkToolCases(program("zephrin-textdemo"), {
        {{root, ztest::sandboxRoot()}, 1,
         "zephrin-textdemo: no fonts in " + root + "/sys/font (./run textdemo puts Debian's there)"},
    });
    EXPECT_FALSE(std::filesystem::exists(ztest::sandboxRoot() + "/text.png"));
}

// A failure after the library started (here an OUTDIR that is not there) is the only line too:
// the library's debug log (its memory start-up lines) is not printed, whatever the environment.
TEST(TextDemo, AFailureAfterStartUpIsTheOnlyLine) {
    if (program("zephrin-textdemo").empty()) GTEST_SKIP() << "no text demo in this build (the fuzz configuration)";
    const std::string root = ztest::sandboxRoot() + "/junk", out = ztest::sandboxRoot() + "/none";
    std::filesystem::create_directories(root + "/sys/font");
    writeHostFile(root + "/sys/font/x.ttf", "not a font");  // every character a box
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("ZEPHRIN_HOST_QUIET=", 0) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ztest::RunOptions options;
    options.environment = envp.data();
    const ztest::ProgramRun run = ztest::runProgram({program("zephrin-textdemo"), root, out}, options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "zephrin-textdemo: cannot write " + out + "/text.png: No such file or directory\n");
}

// The transcript on a full device: the Java side says so once, keeps serving, and ends with 1.
TEST(ZephrinJava, ATranscriptThatCannotBeWrittenIsAFailure) {
    const std::string root = ztest::sandboxRoot() + "/run", javaLog = root + ".java.log", simLog = root + ".sim.log";
    std::filesystem::create_directories(root);
    const pid_t java = ztest::spawnLogged({program("zephrin-java"), "--root", root, "--transcript", "/dev/full"}, javaLog);
    ASSERT_GT(java, 0);
    auto waitFor = [](const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return contents(javaLog).find("listening") != std::string::npos; }));
    const pid_t sim = ztest::spawnLogged({program("zephrin-sim"), "--root", root}, simLog);
    ASSERT_GT(sim, 0);
    const std::string line = "zephrin-java: cannot write the transcript /dev/full: " + kNoSpace + "\n";
    EXPECT_TRUE(waitFor([&] { return contents(javaLog).find(line) != std::string::npos; })) << contents(javaLog);
    ::kill(java, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(java, &status, 0), java);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    ::kill(sim, SIGTERM);
    ::waitpid(sim, &status, 0);
    const std::string log = contents(javaLog);
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said once: " << log;
}

// A FIFO as the transcript never hangs the Java side: with no reader it is refused at once in
// one line (the open does not wait for one); with a reader that goes away, the failed write is
// said once (no end by SIGPIPE), the side keeps serving its simulator, and SIGTERM ends it with 1
// and removes its socket.
TEST(ZephrinJava, ATranscriptFifoNeverHangsIt) {
    const std::string root = ztest::sandboxRoot() + "/run", javaLog = root + ".java.log", simLog = root + ".sim.log";
    const std::string fifo = root + ".fifo";
    std::filesystem::create_directories(root);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto waitFor = [](const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    // The wait status once the child ended within the bound; else it is killed, and -1.
    auto ended = [&](pid_t pid) {
        int status = 0;
        bool gone = false;
        if (waitFor([&] { return gone = gone || ::waitpid(pid, &status, WNOHANG) == pid; })) return status;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    };

    pid_t java = ztest::spawnLogged({program("zephrin-java"), "--root", root, "--transcript", fifo}, javaLog);
    ASSERT_GT(java, 0);
    int status = ended(java);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(contents(javaLog), "zephrin-java: cannot write the transcript " + fifo +
                                     ": a FIFO that no one reads (start its reader first)\n");

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    java = ztest::spawnLogged({program("zephrin-java"), "--root", root, "--transcript", fifo}, javaLog);
    ASSERT_GT(java, 0);
    ASSERT_TRUE(waitFor([&] { return contents(javaLog).find("listening") != std::string::npos; })) << contents(javaLog);
    ::close(reader);  // gone before the first record
    const pid_t sim = ztest::spawnLogged({program("zephrin-sim"), "--root", root}, simLog);
    ASSERT_GT(sim, 0);
    const std::string line = "zephrin-java: cannot write the transcript " + fifo + ": Broken pipe\n";
    EXPECT_TRUE(waitFor([&] { return contents(javaLog).find(line) != std::string::npos; })) << contents(javaLog);
    EXPECT_TRUE(waitFor([&] { return contents(simLog).find("connected to the Java side") != std::string::npos; }));
    EXPECT_EQ(::waitpid(java, &status, WNOHANG), 0) << "still serving";
    ::kill(java, SIGTERM);
    status = ended(java);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    ::kill(sim, SIGTERM);
    ended(sim);
    const std::string log = contents(javaLog);
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said once: " << log;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root + "/services/jvm")));
}

}  // namespace
