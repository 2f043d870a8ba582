// zephrin-encdb as a person runs it: each step's exit code, stderr line and files; the sqlite3
// program reads its decrypted copy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "sandbox.h"

namespace {

std::string shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

class EncdbTool : public testing::Test {
protected:
    void SetUp() override {
        root = ztest::sandboxRoot();
        keyFile = root + "/../" + std::to_string(getpid()) + ".key";
        wrongKey = keyFile + ".wrong";
        std::ofstream(keyFile) << "00112233445566778899aabbccddeeff0011223344556677\n";
        std::ofstream(wrongKey) << "ffffffffffffffffffffffffffffffff\n";
        std::filesystem::create_directories(root + "/media/usd");
    }
    void TearDown() override {
        std::remove(keyFile.c_str());
        std::remove(wrongKey.c_str());
    }
    // `output`: the descriptor standard output goes to, when not collected.
    ztest::ProgramRun run(const std::string& arguments, const std::string* input = nullptr,
                          const std::string& key = "", int output = -1) {
        std::vector<std::string> args{ZEPHRIN_ENCDB, "--root", root, "--key-file", key.empty() ? keyFile : key};
        for (const std::string& w : ztest::words(arguments)) args.push_back(w);
        ztest::RunOptions options;
        options.input = input;
        options.outputDescriptor = output;
        return ztest::runProgram(args, options);
    }
    std::string root, keyFile, wrongKey;
};

// One table of what a person does, in order; each row: arguments (split at spaces; SQL comes
// through standard input), exit code, the start of the one stderr line (empty: none), stdout.
TEST_F(EncdbTool, StepsOfAPersonsSession) {
    std::string many = "CREATE TABLE t(a UNIQUE, b UNIQUE); BEGIN;";
    for (int i = 0; i < 3000; ++i)  // about 340 KB of SQL: more than a command line takes
        many += "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + std::string(80, 'x') + std::to_string(i) + "');";
    many += "COMMIT;";
    const std::string rollback =  // a statement journal of more than 64 KiB, in a temporary file
        "BEGIN; UPDATE t SET a=a||'!'; UPDATE t SET b=b||'.x'; ROLLBACK; SELECT count(*) FROM t WHERE b LIKE '%.x';";
    const std::string count = "SELECT count(*), max(a) FROM t;";
    const std::string table = "CREATE TABLE t(x);", insert = "INSERT INTO t VALUES(1);";
    // A link planted where the journal is made before it takes its name.
    ASSERT_EQ(::symlink((root + "/victim").c_str(), (root + "/media/usd/link.db-journal.new").c_str()), 0);
    std::ofstream(root + "/victim") << "keep me";
    ASSERT_EQ(::mkfifo((root + "/fifo.db").c_str(), 0600), 0);
    const std::string plain = root + "/plain.db";
    // Files that are no database with the run's header and key: empty, noise whose size and last
    // byte do not fit the layout, and noise that fits it.
    std::filesystem::create_directories(root + "/media/usd/junk");
    std::ofstream(root + "/media/usd/junk/empty.db").flush();
    std::ofstream(root + "/media/usd/junk/noise.db") << std::string(1000, '\xab');
    std::ofstream(root + "/media/usd/junk/fits.db") << std::string(48 + 64, '\xab') + '\x10';
    struct Step {
        std::string args;
        const std::string* input;
        int exit;
        std::string err, out;
        std::string key = "";
    } steps[] = {
        // A key or SQL file that cannot be read is a failure (1); a file that holds no key, a bad value (2).
        {"/media/usd/x.db", &count, 1, "zephrin-encdb: the key file " + root + "/none: No such file or directory", "", root + "/none"},
        {"/media/usd/x.db", &count, 1, "zephrin-encdb: the key file " + root + "/media: not a regular file", "", root + "/media"},
        {"/media/usd/x.db", &count, 2, "zephrin-encdb: the key file " + root + "/victim: holds no key of 32, 48 or 64 hex digits", "",
         root + "/victim"},
        {"--sql-file " + root + "/none /media/usd/x.db", nullptr, 1,
         "zephrin-encdb: the SQL file " + root + "/none: No such file or directory", ""},
        {"/media/usd/x.db", &count, 1, "zephrin-encdb: /media/usd/x.db does not exist (give --create to make it)", ""},
        {"--header abc /media/usd/x.db", &count, 2, "zephrin-encdb: --header takes a whole number from 0 to 1048576, not \"abc\"", ""},
        {"--header 4294967328 /media/usd/x.db", &count, 2, "zephrin-encdb: --header takes a whole number", ""},
        {"--header 48 /tmp/y.db", &count, 1, "zephrin-encdb: /tmp/y.db: not on a card", ""},
        {"--header 48 /media/usd/no/y.db", &count, 1, "zephrin-encdb: the directory /media/usd/no of /media/usd/no/y.db: No such file", ""},
        {"--header 48 --create /media/usd/x.db", &many, 0, "", ""},
        {"--header 48 /media/usd/x.db", &rollback, 0, "", "0\n"},
        {"--header 48 /media/usd/x.db", &count, 0, "", "3000|2999\n"},
        {"--header 48 /media/usd/x.db", &count, 1,
         "zephrin-encdb: /media/usd/x.db does not decrypt to an SQLite database: a wrong key or header length", "", wrongKey},
        {"--header 48 /media/usd/junk/empty.db", &count, 1,
         "zephrin-encdb: /media/usd/junk/empty.db is not an encrypted database with a 48-byte header: it has 0 bytes, "
         "fewer than the header (a wrong --header?)", ""},
        {"--header 48 /media/usd/junk/noise.db", &count, 1,
         "zephrin-encdb: /media/usd/junk/noise.db is not an encrypted database with a 48-byte header: its size and last "
         "byte do not fit that layout (a wrong --header?)", ""},
        {"--header 48 /media/usd/junk/fits.db", &count, 1,
         "zephrin-encdb: /media/usd/junk/fits.db does not decrypt to an SQLite database: a wrong key or header length", ""},
        {"--header 48 /media/usd/../usd/x.db", &count, 1,
         "zephrin-encdb: /media/usd/../usd/x.db: refused: the database layer takes no path with a \".\" or \"..\" in it", ""},
        {"--header 48 /media/usd/./x.db", &count, 1, "zephrin-encdb: /media/usd/./x.db: refused: ", ""},
        {"--header 48 --create /media/usd/link.db", &table, 0, "", ""},
        {"--header 48 /media/usd/link.db", &insert, 1,
         "zephrin-encdb: disk I/O error (cannot create /media/usd/link.db-journal.new: File exists)", ""},
        {"--header 48 decrypt /media/usd/x.db " + plain, nullptr, 0, "", ""},
        {"--header 48 decrypt /media/usd/x.db " + root + "/wrong.db", nullptr, 1,
         "zephrin-encdb: /media/usd/x.db does not decrypt to an SQLite database: a wrong key or header length", "", wrongKey},
        {"--header 32 decrypt /media/usd/x.db " + root + "/wrong.db", nullptr, 1,
         "zephrin-encdb: /media/usd/x.db does not decrypt to an SQLite database", ""},
        {"--header 48 decrypt /media/usd/x.db " + root + "/fifo.db", nullptr, 1,
         "zephrin-encdb: cannot write " + root + "/fifo.db: not a regular file", ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args);
        const ztest::ProgramRun r = run(s.args, s.input, s.key);
        EXPECT_EQ(r.exitCode, s.exit) << r.err;
        EXPECT_EQ(r.out, s.out);
        if (s.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.errLines(), 1) << r.err;
            EXPECT_EQ(r.firstErrLine().substr(0, s.err.size()), s.err);
        }
    }
    // Nothing was left or touched by the refusals.
    EXPECT_EQ(ztest::readFile("/victim"), "keep me");
    EXPECT_FALSE(std::filesystem::exists(root + "/wrong.db"));
    struct stat st;
    ASSERT_EQ(::lstat((root + "/fifo.db").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(root + "/media/usd")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"junk", "link.db", "link.db-journal.new", "x.db"}))
        << "no journal or temporary file stays";
    EXPECT_EQ(std::filesystem::file_size(root + "/media/usd/junk/empty.db"), 0u);
    EXPECT_EQ(ztest::readFile("/media/usd/junk/noise.db"), std::string(1000, '\xab'));
    EXPECT_EQ(ztest::readFile("/media/usd/x.db").substr(0, 48), std::string(48, '\0'));
    EXPECT_EQ(shell("sqlite3 " + plain + " 'PRAGMA integrity_check; SELECT count(*) FROM t;'"), "ok\n3000\n");
}

// Writers that meet a locked database wait for it (the default time-out) instead of failing.
TEST_F(EncdbTool, ConcurrentWritersAllCommit) {
    const std::string create = "CREATE TABLE w(n);";
    ASSERT_EQ(run("--create /media/usd/w.db", &create).exitCode, 0);
    constexpr int kWriters = 24;
    std::vector<ztest::ProgramRun> runs(kWriters);
    std::vector<std::thread> threads;
    const std::string insert = "BEGIN IMMEDIATE; INSERT INTO w VALUES(1); INSERT INTO w SELECT n FROM w LIMIT 1; COMMIT;";
    for (int i = 0; i < kWriters; ++i) threads.emplace_back([&, i] { runs[static_cast<std::size_t>(i)] = run("/media/usd/w.db", &insert); });
    for (auto& t : threads) t.join();
    for (const auto& r : runs) EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string total = "SELECT count(*) FROM w;";
    EXPECT_EQ(run("/media/usd/w.db", &total).out, std::to_string(2 * kWriters) + "\n");
}

// A --create is seen under its database's name only once it has succeeded, and never takes away
// what another run made and committed under that name meanwhile: run A makes n.db and is held in
// its last statement by a reader that does not read, while B runs; then A's reader leaves (A
// fails) or reads on (A is done, but finds the name taken).
TEST_F(EncdbTool, ACreateLeavesWhatAnotherRunCommittedMeanwhile) {
    const std::string dir = root + "/media/usd/meet";
    const std::string a = "CREATE TABLE a(x); INSERT INTO a VALUES(1); SELECT hex(zeroblob(200000));";
    const std::string b = "CREATE TABLE b(y); INSERT INTO b VALUES(42); SELECT y FROM b;";
    const std::string after = "SELECT name FROM sqlite_master; SELECT y FROM b;";
    struct Case {
        bool readerLeaves;
        std::string err;
    } cases[] = {
        {true, "zephrin-encdb: cannot write standard output: Broken pipe"},
        {false, "zephrin-encdb: /media/usd/meet/n.db appeared while this run made it: it is left as it is, and the "
                "database this run made is removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readerLeaves ? "the reader leaves" : "the reader reads on");
        std::filesystem::create_directories(dir);
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        ztest::ProgramRun first;
        std::thread runA([&] { first = run("--create /media/usd/meet/n.db", &a, "", output[1]); });
        char byte = 0;
        const bool writing = ::read(output[0], &byte, 1) == 1;  // A is in its last statement
        ::close(output[1]);
        EXPECT_TRUE(writing);
        const ztest::ProgramRun early = run("/media/usd/meet/n.db", &b);
        EXPECT_EQ(early.exitCode, 1);
        EXPECT_EQ(early.err, "zephrin-encdb: /media/usd/meet/n.db does not exist (give --create to make it)\n");
        const ztest::ProgramRun second = run("--create /media/usd/meet/n.db", &b);
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_EQ(second.out, "42\n");
        if (!c.readerLeaves) {
            char buffer[4096];
            while (::read(output[0], buffer, sizeof buffer) > 0) {
            }
        }
        ::close(output[0]);
        runA.join();
        EXPECT_EQ(first.exitCode, 1);
        EXPECT_EQ(first.err, c.err + "\n");
        const ztest::ProgramRun later = run("/media/usd/meet/n.db", &after);
        EXPECT_EQ(later.exitCode, 0) << later.err;
        EXPECT_EQ(later.out, "b\n42\n");
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"n.db"}) << "no file of A's stays";
        std::filesystem::remove_all(dir);
    }
}

TEST_F(EncdbTool, HelpAndAMissingRoot) {
    const ztest::ProgramRun help = ztest::runProgram({ZEPHRIN_ENCDB, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--root", "--key-file", "--header", "--create", "--sql-file", "--timeout"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const ztest::ProgramRun missing =
        ztest::runProgram({ZEPHRIN_ENCDB, "--root", root + "/none", "--key-file", keyFile, "--create", "/media/usd/a.db", "SELECT 1"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "zephrin-encdb: the sandbox root " + root + "/none: No such file or directory\n");
}

}  // namespace
