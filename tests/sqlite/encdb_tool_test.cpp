// zephrin-encdb as a person runs it: each step's exit code, stderr line and files; the sqlite3
// program reads its decrypted copy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

// The names in a directory, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Every file in a simulated directory with its bytes.
std::map<std::string, std::string> filesIn(const std::string& simulatedDirectory) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(ztest::hostPath(simulatedDirectory)))
        files[e.path().filename()] = e.is_regular_file() ? ztest::readFile(simulatedDirectory + "/" + e.path().filename().string()) : "";
    return files;
}

// A table of 400 rows, a = 0, with pages enough that a write spills before it commits.
const std::string kTable = "CREATE TABLE g(a, pad); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                           "WHERE i < 400) INSERT INTO g SELECT 0, randomblob(600) FROM c;";
const std::string kValues = "PRAGMA integrity_check; SELECT count(DISTINCT a), min(a), max(a) FROM g;";
// A write of a = `a` that spills its pages and then waits in its last statement for its output to
// be read (kill it there, and its journal is hot).
std::string spillingUpdate(int a) {
    return "PRAGMA cache_size = 2; BEGIN; UPDATE g SET a = " + std::to_string(a) +
           ", pad = randomblob(600); SELECT hex(zeroblob(200000));";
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
    // A directory of `length` characters below `base` (two names of "f" and "g"), made.
    std::string deepDirectory(const std::string& base, std::size_t length) const {
        std::string dir = base + "/" + std::string(240, 'f');
        dir += "/" + std::string(length - dir.size() - 1, 'g');
        std::filesystem::create_directories(root + dir);
        return dir;
    }
    // Runs `argv` and kills it with SIGKILL in its last statement, which writes more than a pipe
    // holds (a transaction it began is then open, its journal hot), once the first byte came.
    void killInItsLastStatement(const std::vector<std::string>& argv) {
        std::vector<char*> a;
        for (const std::string& w : argv) a.push_back(const_cast<char*>(w.c_str()));
        a.push_back(nullptr);
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(output[1], 1);
            ::dup2(null, 2);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
        ::close(output[1]);
        char buffer[4096];
        EXPECT_EQ(::read(output[0], buffer, 1), 1);
        // The pipe is drained only once the killed process is gone: unshare passes the kill on to
        // the run as it ends, and a run whose output is read meanwhile could finish first.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        while (::read(output[0], buffer, sizeof buffer) > 0) {  // until the run (and its namespace) is gone
        }
        ::close(output[0]);
    }
    // The arguments that run zephrin-encdb on this root with this key (or `key`).
    std::vector<std::string> tool(const std::vector<std::string>& arguments, const std::string& key = "") const {
        std::vector<std::string> args{ZEPHRIN_ENCDB, "--root", root, "--key-file", key.empty() ? keyFile : key};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return args;
    }
    // Makes the empty database `path` and kills its first write after it spilled, with no block of
    // the database written yet: zeros stored where the layer's trailer write, which comes first,
    // left room, and a hot journal beside them.
    void killAFirstWriteBeforeItsBlocks(const std::string& path) {
        const std::string none;
        ASSERT_EQ(run("--create " + path, &none).exitCode, 0);
        killInItsLastStatement(tool({path, "PRAGMA cache_size = 2; BEGIN; " + kTable + " SELECT hex(zeroblob(200000));"}));
        ASSERT_TRUE(std::filesystem::exists(root + path + "-journal"));
        const std::size_t blocks = std::filesystem::file_size(root + path) - 1;
        std::fstream file(root + path, std::ios::in | std::ios::out | std::ios::binary);
        file.write(std::string(blocks, '\0').data(), static_cast<std::streamsize>(blocks));
    }
    // The lowest descriptor limit a run can start under: one descriptor free beyond those this
    // process passes on (the program's loader needs it).
    static rlim_t lowestDescriptorLimit() {
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        return static_cast<rlim_t>(lowestFree) + 1;
    }
    // Runs `args` under `ulimit -n limit`, traced as a person would type it. The sanitizer build's
    // leak check at exit looks at the process through descriptors of its own, which such limits
    // leave none of: it is off.
    static ztest::ProgramRun runScarce(const std::vector<std::string>& args, const std::string* input, rlim_t limit) {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        const ztest::Environment noLeakCheck({std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":detect_leaks=0"});
        ztest::RunOptions scarce;
        scarce.input = input;
        scarce.descriptorLimit = limit;
        scarce.environment = noLeakCheck.data();
        return ztest::runProgram(args, scarce);
    }
    static std::string limited(rlim_t limit, const std::vector<std::string>& args) {
        std::string shown = "ulimit -n " + std::to_string(limit) + ":";
        for (const std::string& w : args) shown += " " + w;
        return shown;
    }
    // A run that failed in one line of the program's own.
    static void expectFailedInOneLine(const ztest::ProgramRun& failed) {
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_EQ(failed.errLines(), 1) << failed.err;
        EXPECT_EQ(failed.err.rfind("zephrin-encdb: ", 0), 0u) << failed.err;
    }
    // A run refused in one line, with no output, every file of `dir` as it was and no `out` written.
    static void expectRefusedWithNothingChanged(const ztest::ProgramRun& refused, const std::string& dir,
                                                const std::map<std::string, std::string>& before, const std::string& out) {
        expectFailedInOneLine(refused);
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(filesIn(dir) == before) << "every database and journal is as it was";
        EXPECT_FALSE(std::filesystem::exists(out));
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
    // A link planted where the journal of an existing database is made.
    const std::string table = "CREATE TABLE t(x);", insert = "INSERT INTO t VALUES(1);";
    ASSERT_EQ(run("--header 48 --create /media/usd/link.db", &table).exitCode, 0);
    ASSERT_EQ(::symlink((root + "/victim").c_str(), (root + "/media/usd/link.db-journal").c_str()), 0);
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
        {"--header 48 /media/usd/link.db", &insert, 1,
         "zephrin-encdb: /media/usd/link.db: refused: its journal, /media/usd/link.db-journal, is not a regular file", ""},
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
    EXPECT_EQ(left, (std::vector<std::string>{"junk", "link.db", "link.db-journal", "x.db"}))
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

// A run killed while it makes a database leaves its draft (beside the database, "encdb-" and 8
// letters or digits, in the deepest directory a database is made in too: no name another run may
// ask for by chance) and the draft's journal. A later --create of the same name neither trips over
// them nor removes them, also when it has the killed run's process id: where this test may make
// pid namespaces, every run is process 1 of one of its own, as in a container.
TEST_F(EncdbTool, AKilledRunsDraftStopsNoLaterRun) {
    std::vector<std::string> prefix;
    for (const std::vector<std::string>& p : {std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "--kill-child"},
                                              {"/usr/bin/unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child"}}) {
        std::vector<std::string> probe = p;
        probe.push_back("/bin/true");
        if (prefix.empty() && ztest::runProgram(probe, {}).exitCode == 0) prefix = p;
    }
    if (prefix.empty()) std::cout << "no pid namespace here: the runs have ids of their own\n";
    const std::string shallow = "/media/usd/killed";
    const std::string deepest = deepDirectory(shallow, 488);
    for (const std::string& dir : {shallow, deepest}) {
        SCOPED_TRACE("a directory of " + std::to_string(dir.size()) + " characters");
        std::filesystem::create_directories(root + dir);
        auto argv = [&](const std::string& sql) {
            std::vector<std::string> args = prefix;
            for (const std::string& a : tool({"--create", dir + "/n", sql})) args.push_back(a);
            return args;
        };
        killInItsLastStatement(argv("BEGIN; CREATE TABLE a(x); INSERT INTO a VALUES(1); SELECT hex(zeroblob(200000));"));
        std::vector<std::string> left = namesIn(root + dir);
        left.erase(std::remove_if(left.begin(), left.end(), [](const std::string& n) { return n[0] == 'f' || n[0] == 'g'; }),
                   left.end());
        ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);
        const std::string draft = left[0];
        EXPECT_EQ(left[1], draft + "-journal");
        EXPECT_EQ(draft.size(), 14u) << draft;
        EXPECT_EQ(draft.rfind("encdb-", 0), 0u) << draft;
        EXPECT_TRUE(std::all_of(draft.begin() + 6, draft.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            << draft;
        const auto sizes = [&] {
            return std::make_pair(std::filesystem::file_size(root + dir + "/" + draft),
                                  std::filesystem::file_size(root + dir + "/" + draft + "-journal"));
        };
        const auto before = sizes();

        const ztest::ProgramRun later = ztest::runProgram(argv("CREATE TABLE b(y); INSERT INTO b VALUES(42); SELECT y FROM b;"), {});
        EXPECT_EQ(later.exitCode, 0) << later.err;
        EXPECT_EQ(later.out, "42\n");
        EXPECT_EQ(later.err, "");
        EXPECT_TRUE(std::filesystem::exists(root + dir + "/n"));
        EXPECT_EQ(sizes(), before) << "the killed run's files are left as they were";
        const std::string read = "SELECT name FROM sqlite_master;";
        EXPECT_EQ(run(dir + "/n", &read).out, "b\n");
        std::filesystem::remove(root + dir + "/n");
    }
}

// A write killed in its transaction leaves its journal, hot; the database is then removed by hand.
// --create under that name is refused while the journal is there (the next run would roll the
// gone database's pages into the new one), before anything is made; once the journal is removed,
// the name takes a new database.
TEST_F(EncdbTool, ACreateBesideTheJournalOfAGoneDatabaseIsRefused) {
    const std::string dir = "/media/usd/gone", path = dir + "/t.db";
    std::filesystem::create_directories(root + dir);
    const std::string old = "CREATE TABLE old(a); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
                            "INSERT INTO old SELECT randomblob(100) FROM c;";
    ASSERT_EQ(run("--create " + path, &old).exitCode, 0);
    killInItsLastStatement(tool({path, "PRAGMA cache_size = 2; BEGIN; UPDATE old SET a = zeroblob(100); SELECT hex(zeroblob(200000));"}));
    ASSERT_EQ(namesIn(root + dir), (std::vector<std::string>{"t.db", "t.db-journal"}));
    const auto journalSize = std::filesystem::file_size(root + path + "-journal");
    ASSERT_GT(journalSize, 512u) << "the killed write's journal holds its pages";
    std::filesystem::remove(root + path);

    const std::string fresh = "CREATE TABLE fresh(a); INSERT INTO fresh VALUES(1); SELECT a FROM fresh;";
    const ztest::ProgramRun refused = run("--create " + path, &fresh);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "zephrin-encdb: cannot create " + path + ": the journal of a database that is gone is beside it, " +
                               path + "-journal: put that database back, or remove the journal\n");
    EXPECT_EQ(namesIn(root + dir), std::vector<std::string>{"t.db-journal"}) << "nothing made";
    EXPECT_EQ(std::filesystem::file_size(root + path + "-journal"), journalSize);

    std::filesystem::remove(root + path + "-journal");
    EXPECT_EQ(run("--create " + path, &fresh).out, "1\n");
    const std::string check = "PRAGMA integrity_check; SELECT name FROM sqlite_master;";
    const ztest::ProgramRun later = run(path, &check);
    EXPECT_EQ(later.exitCode, 0) << later.err;
    EXPECT_EQ(later.out, "ok\nfresh\n");
}

// decrypt copies what a reader sees at one moment, committed data only. A write killed after it
// spilled leaves changed pages in the database and its journal hot: the copy holds the committed
// state, rolled back first as every run does, and a run or decrypt with a wrong key, which would
// take the journal for a stale one, is refused before SQLite looks at it. A write under way that
// spilled holds its lock: decrypt refuses in one line once --timeout has passed, with no copy, or
// waits for it to commit, and the writer commits either way.
TEST_F(EncdbTool, DecryptCopiesOnlyCommittedData) {
    const std::string dir = "/media/usd/copy", path = dir + "/g.db", out = root + "/out.db";
    std::filesystem::create_directories(root + dir);
    const std::string& table = kTable;
    ASSERT_EQ(run("--create " + path, &table).exitCode, 0);
    const std::string& values = kValues;
    const auto wrongKeyLine = [](const std::string& p) {
        return "zephrin-encdb: " + p + " does not decrypt to an SQLite database: a wrong key or header length\n";
    };
    const auto copied = [&] { return shell("sqlite3 " + out + " '" + values + "'"); };
    const auto update = spillingUpdate;

    // The first write to an empty database, killed after it spilled, leaves zeros where its first
    // page goes (written at its commit): the next run rolls it back, and a wrong key is refused.
    const std::string empty = dir + "/e.db", schema = "SELECT count(*) FROM sqlite_master;";
    ASSERT_EQ(run("--create " + empty, &schema).exitCode, 0);
    killInItsLastStatement(tool({empty, "PRAGMA cache_size = 2; BEGIN; " + table + " SELECT hex(zeroblob(200000));"}));
    ASSERT_TRUE(std::filesystem::exists(root + empty + "-journal"));
    const ztest::ProgramRun emptyWrongKey = run(empty, &schema, wrongKey);
    EXPECT_EQ(emptyWrongKey.exitCode, 1);
    EXPECT_EQ(emptyWrongKey.err, wrongKeyLine(empty));
    const ztest::ProgramRun emptyAgain = run(empty, &schema);
    EXPECT_EQ(emptyAgain.exitCode, 0) << emptyAgain.err;
    EXPECT_EQ(emptyAgain.out, "0\n");
    EXPECT_FALSE(std::filesystem::exists(root + empty + "-journal"));

    killInItsLastStatement(tool({path, update(1)}));
    const std::string journal = root + path + "-journal";
    ASSERT_TRUE(std::filesystem::exists(journal));
    const auto journalSize = std::filesystem::file_size(journal);
    ASSERT_GT(journalSize, 512u) << "the killed write's journal holds its pages";
    for (const std::string& args : {path, "decrypt " + path + " " + out}) {
        SCOPED_TRACE("a wrong key: " + args);
        const ztest::ProgramRun r = run(args, &values, wrongKey);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, wrongKeyLine(path));
        std::error_code gone;
        EXPECT_EQ(std::filesystem::file_size(journal, gone), journalSize) << "the journal is left for the right key";
    }
    const ztest::ProgramRun afterKill = run("decrypt " + path + " " + out);
    EXPECT_EQ(afterKill.exitCode, 0) << afterKill.err;
    EXPECT_EQ(copied(), "ok\n1|0|0\n") << "the copy holds the committed state";
    EXPECT_FALSE(std::filesystem::exists(journal)) << "rolled back";
    EXPECT_EQ(run(path, &values).out, "ok\n1|0|0\n");
    std::filesystem::remove(out);

    // A write under way, held in its last statement by a reader that does not read.
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ztest::ProgramRun writer;
    const std::string write = update(2) + " COMMIT;";
    std::thread writing([&] { writer = run(path, &write, "", output[1]); });
    char byte = 0;
    EXPECT_EQ(::read(output[0], &byte, 1), 1);
    ::close(output[1]);
    const ztest::ProgramRun refused = run("--timeout 200 decrypt " + path + " " + out);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "zephrin-encdb: cannot copy " + path + ": another run kept it locked past --timeout (200 ms) (" +
                               out + " not written)\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    ztest::ProgramRun waited;
    std::thread copying([&] { waited = run("--timeout 60000 decrypt " + path + " " + out); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // most often already waiting; right either way
    char buffer[4096];
    while (::read(output[0], buffer, sizeof buffer) > 0) {
    }
    ::close(output[0]);
    writing.join();
    copying.join();
    EXPECT_EQ(writer.exitCode, 0) << writer.err;
    EXPECT_EQ(waited.exitCode, 0) << waited.err;
    EXPECT_EQ(copied(), "ok\n1|2|2\n");
    EXPECT_EQ(run(path, &values).out, "ok\n1|2|2\n");
    EXPECT_EQ(namesIn(root + dir), (std::vector<std::string>{"e.db", "g.db"}));
}

// A run with the right key that meets another run's write waits for it, whatever moment it meets:
// a writer that grows a database and shrinks it again (spilling under a small page cache, then
// DELETE and VACUUM), and the first write to an empty database (its journal being written beside
// a database that shows nothing). Readers of every kind run the whole time: a SELECT, an ATTACH
// and decrypt, each to succeed with what was committed, never to be told its key or header is wrong.
TEST_F(EncdbTool, ReadersBesideAWriteWaitForIt) {
    const std::string dir = "/media/usd/busy", g = dir + "/g.db", o = dir + "/o.db";
    std::filesystem::create_directories(root + dir);
    const std::string made = "CREATE TABLE t(x); CREATE TABLE s(y); INSERT INTO s VALUES(1);", none;
    ASSERT_EQ(run("--header 32 --create " + g, &made).exitCode, 0);
    ASSERT_EQ(run("--header 32 --create " + o, &none).exitCode, 0);
    constexpr int kRounds = 12, kFirstWrites = 24;
    for (int i = 0; i < kFirstWrites; ++i) ASSERT_EQ(run("--header 32 --create " + dir + "/e" + std::to_string(i) + ".db", &none).exitCode, 0);
    const std::string rows = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 400) ";
    const std::string growAndShrink = "PRAGMA cache_size = 2; " + rows + "INSERT INTO t SELECT randomblob(3000) FROM c; "
                                      "DELETE FROM t; VACUUM;";
    const std::string firstWrite = "PRAGMA cache_size = 2; CREATE TABLE t(x); " + rows + "INSERT INTO t SELECT randomblob(3000) FROM c;";

    // The database being written (-1: g.db, else e<N>.db), and the readers' failures.
    std::atomic<int> writing{-1};
    std::atomic<bool> done{false};
    std::mutex lock;
    std::vector<std::string> failures;
    int reads = 0;
    const auto reader = [&](int kind, int n) {
        const std::string out = root + "/busy-" + std::to_string(n) + ".db";
        while (!done) {
            const int at = writing;
            const std::string path = at < 0 ? g : dir + "/e" + std::to_string(at) + ".db";
            const std::string attach = "ATTACH '" + path + "' AS w; SELECT count(*) > 0 FROM w.sqlite_master;";
            const std::string select = at < 0 ? "SELECT y FROM s;" : "SELECT count(*) > 0 FROM sqlite_master;";
            const ztest::ProgramRun r = kind == 0   ? run("--header 32 --timeout 60000 " + path, &select)
                                        : kind == 1 ? run("--header 32 --timeout 60000 " + o, &attach)
                                                    : run("--header 32 --timeout 60000 decrypt " + path + " " + out);
            const bool right = r.exitCode == 0 && r.err.empty() && (kind == 2 || r.out == "1\n" || (at >= 0 && r.out == "0\n"));
            const std::lock_guard<std::mutex> hold(lock);
            ++reads;
            if (!right) failures.push_back(path + ": exit " + std::to_string(r.exitCode) + ", " + r.out + r.err);
        }
    };
    std::vector<std::thread> readers;
    for (const int kind : {0, 0, 1, 2}) readers.emplace_back(reader, kind, static_cast<int>(readers.size()));
    std::vector<ztest::ProgramRun> writes;
    for (int i = 0; i < kRounds; ++i) writes.push_back(run("--header 32 --timeout 60000 " + g, &growAndShrink));
    for (int i = 0; i < kFirstWrites; ++i) {
        writing = i;
        writes.push_back(run("--header 32 --timeout 60000 " + dir + "/e" + std::to_string(i) + ".db", &firstWrite));
    }
    done = true;
    for (std::thread& t : readers) t.join();
    for (const ztest::ProgramRun& w : writes) EXPECT_EQ(w.exitCode, 0) << w.err;
    EXPECT_GT(reads, 3);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << reads << " reads failed, the first: " << failures.front();
    const std::string count = "SELECT count(*) FROM t;";
    EXPECT_EQ(run("--header 32 " + dir + "/e0.db", &count).out, "400\n");
}

// No run with a wrong key or header changes or removes a database or its journal, whichever road
// opens it: the main database, an attached one, a header that makes the file read as empty. And
// none refuses the right key: a database whose first block was never written (a first write killed
// after the layer wrote the file's trailer and before its first block) is judged by its journal,
// which the right key rolls back and a wrong key leaves.
TEST_F(EncdbTool, AWrongKeyOrHeaderChangesNoDatabaseOrJournal) {
    const std::string dir = "/media/usd/keys", a = dir + "/a.db", b = dir + "/b.db", c = dir + "/c.db";
    std::filesystem::create_directories(root + dir);
    ASSERT_EQ(run("--create " + a, &kTable).exitCode, 0);
    ASSERT_EQ(run("--create " + b, &kTable, wrongKey).exitCode, 0);  // b's own key is the other one
    const std::string none;
    ASSERT_EQ(run("--header 32 --create " + c, &none).exitCode, 0);
    const std::string h = dir + "/h.db";  // a 64-byte header: a shorter one reads into its zeros
    ASSERT_EQ(run("--header 64 --create " + h, &kTable).exitCode, 0);
    std::vector<std::string> killB = tool({b, spillingUpdate(1)});
    killB[4] = wrongKey;
    killInItsLastStatement(killB);
    killInItsLastStatement(tool({a, spillingUpdate(1)}));
    killInItsLastStatement(tool({"--header", "64", h, spillingUpdate(1)}));
    ASSERT_GT(std::filesystem::file_size(root + a + "-journal"), 512u);
    ASSERT_GT(std::filesystem::file_size(root + b + "-journal"), 512u);
    const std::string size = std::to_string(std::filesystem::file_size(root + a));
    const auto before = filesIn(dir);

    const std::string attachB = "ATTACH '" + b + "' AS o; SELECT count(*) FROM o.g;";
    const std::string uri = "ATTACH 'file:" + a + "?vfs=unix' AS o; SELECT count(*) FROM o.g;";
    const std::string attachA = "ATTACH '" + a + "' AS o; SELECT count(*) FROM o.g;";
    const std::string count = "SELECT count(*) FROM sqlite_master;", create = "CREATE TABLE z(x);", selectOne = "SELECT 1;";
    const std::string wrongKeyLine = "zephrin-encdb: " + a + " does not decrypt to an SQLite database: a wrong key or header length\n";
    const std::string headerLine =
        "zephrin-encdb: " + a + " does not decrypt to an SQLite database with a " + size + "-byte header, but does with a 0-byte one "
        "(a wrong --header)\n";
    struct Row {
        std::string args;
        const std::string* input;
        std::string err;
        std::string key = "";
    } rows[] = {
        {"--header 32 " + c, &attachB,
         "zephrin-encdb: " + b + " does not decrypt to an SQLite database: a wrong key or header length\n"},
        {"--header 32 " + c, &attachA,
         "zephrin-encdb: " + a + " does not decrypt to an SQLite database with a 32-byte header, but does with a 0-byte one "
         "(a wrong --header)\n"},
        {"--header " + size + " " + a, &count, headerLine},
        {"--header " + size + " decrypt " + a + " " + root + "/keys-out.db", nullptr, headerLine},
        // A URI's parameters would pick a VFS past the guards: names are names.
        {"--header 32 " + c, &uri, "zephrin-encdb: unable to open database: file:" + a + "?vfs=unix\n"},
        // SQL that reads nothing of the database still has it judged: a key is never taken for right
        // unlooked.
        {a, &selectOne, wrongKeyLine, wrongKey},
        {a, &none, wrongKeyLine, wrongKey},
        // A wrong key with a shorter header: both files' first blocks lie in the header's zeros.
        {"--header 16 " + h, &count,
         "zephrin-encdb: " + h + " does not decrypt to an SQLite database: a wrong key or header length\n", wrongKey},
        {"--header 0 " + h, &count,
         "zephrin-encdb: " + h + " does not decrypt to an SQLite database with a 0-byte header, but does with a 64-byte one "
         "(a wrong --header)\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args);
        const ztest::ProgramRun refused = run(r.args, r.input, r.key);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, r.err);
        EXPECT_TRUE(filesIn(dir) == before) << "every database and journal is as it was";
    }
    EXPECT_FALSE(std::filesystem::exists(root + "/keys-out.db"));
    EXPECT_EQ(run(a, &kValues).out, "ok\n1|0|0\n") << "the right key rolls the killed write back";
    EXPECT_EQ(run(b, &kValues, wrongKey).out, "ok\n1|0|0\n");
    EXPECT_EQ(run("--header 64 " + h, &kValues).out, "ok\n1|0|0\n");
    // Without a journal, a write under a header that hides the data is refused too.
    const std::string rolledBack = ztest::readFile(a);
    const ztest::ProgramRun write = run("--header " + size + " " + a, &create);
    EXPECT_EQ(write.exitCode, 1);
    EXPECT_EQ(write.err, headerLine);
    EXPECT_TRUE(ztest::readFile(a) == rolledBack);

    // The first write to an empty database, killed after it spilled, with no block of the database
    // written yet.
    const std::string e = dir + "/e.db";
    killAFirstWriteBeforeItsBlocks(e);
    const std::string journal = ztest::readFile(e + "-journal");
    const ztest::ProgramRun wrong = run(e, &count, wrongKey);
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_EQ(wrong.err, "zephrin-encdb: " + e + "-journal does not decrypt to an SQLite journal: a wrong key or header length; " +
                             e + " beside it shows nothing with them, and the journal is left for the right ones\n");
    EXPECT_TRUE(ztest::readFile(e + "-journal") == journal);
    const ztest::ProgramRun right = run(e, &count);
    EXPECT_EQ(right.exitCode, 0) << right.err;
    EXPECT_EQ(right.out, "0\n");
    EXPECT_FALSE(std::filesystem::exists(root + e + "-journal")) << "rolled back";

    // The first write to an empty database, killed before its journal was synced: the journal's
    // magic is still zeros (its nonce after it is not), so it is not hot, and the right key goes on.
    killInItsLastStatement(tool({e, "BEGIN; CREATE TABLE t(x); SELECT hex(zeroblob(200000));"}));
    ASSERT_TRUE(std::filesystem::exists(root + e + "-journal"));
    const std::string unsynced = ztest::readFile(e + "-journal");
    EXPECT_EQ(run(e, &count, wrongKey).exitCode, 1);
    EXPECT_TRUE(ztest::readFile(e + "-journal") == unsynced);
    const ztest::ProgramRun after = run(e, &count);
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out, "0\n");
}

// A run under exclusive locking that finds a hot journal while another run reads the database
// cannot roll it back yet, and must not take it for a writer's journal meanwhile (its own failed
// try at the exclusive lock left it a lock a writer would hold): it waits up to --timeout, never
// reading the killed write's half or keeping it; once the reader is gone, it rolls the journal back.
TEST_F(EncdbTool, AHotJournalWaitsForAReaderUnderExclusiveLocking) {
    const std::string dir = "/media/usd/exclusive", m = dir + "/m.db", b = dir + "/b.db";
    std::filesystem::create_directories(root + dir);
    const std::string none;
    ASSERT_EQ(run("--create " + m, &none).exitCode, 0);
    ASSERT_EQ(run("--create " + b, &kTable).exitCode, 0);
    killInItsLastStatement(tool({b, spillingUpdate(1)}));
    ASSERT_GT(std::filesystem::file_size(root + b + "-journal"), 512u);
    const auto before = filesIn(dir);
    // Another run's read lock on b, as SQLite takes it: a read lock on its 510 shared bytes, 2 bytes
    // past the pending byte at 1 GiB.
    int ready[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const int fd = ::open((root + b).c_str(), O_RDONLY);
        struct flock shared {};
        shared.l_type = F_RDLCK;
        shared.l_whence = SEEK_SET;
        shared.l_start = 0x40000002;
        shared.l_len = 510;
        char byte = ::fcntl(fd, F_SETLK, &shared) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);  // until the test closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char locked = 0;
    EXPECT_EQ(::read(ready[0], &locked, 1), 1);
    EXPECT_EQ(locked, 'y');
    const std::string read = "PRAGMA locking_mode = EXCLUSIVE; ATTACH '" + b + "' AS o; SELECT count(DISTINCT a), min(a), max(a) FROM o.g;";
    const ztest::ProgramRun waited = run("--timeout 200 " + m, &read);
    EXPECT_EQ(waited.exitCode, 1);
    EXPECT_EQ(waited.out, "exclusive\n");
    EXPECT_EQ(waited.err, "zephrin-encdb: database is locked\n");
    EXPECT_TRUE(filesIn(dir) == before) << "the journal is left for a run that can roll it back";
    ::close(release[1]);
    ::close(ready[0]);
    ::waitpid(reader, nullptr, 0);
    EXPECT_EQ(run(m, &read).out, "exclusive\n1|0|0\n") << "rolled back";
    EXPECT_FALSE(std::filesystem::exists(root + b + "-journal"));
}

// A guard that cannot make its look refuses. Under every low limit of descriptors (as when the
// calling program leaves most of its own open across exec), a wrong key, a wrong header, an ATTACH
// and decrypt beside a hot journal, and a wrong key beside the hot journal of a database that shows
// nothing (judged by that journal, whose look needs descriptors of its own), each fail in one line
// with every file as it was; the right key then rolls the killed writes back.
TEST_F(EncdbTool, AGuardThatCannotLookRefuses) {
    const std::string dir = "/media/usd/scarce", a = dir + "/a.db", c = dir + "/c.db", e = dir + "/e.db";
    const std::string out = root + "/scarce-out.db";
    std::filesystem::create_directories(root + dir);
    ASSERT_EQ(run("--create " + a, &kTable).exitCode, 0);
    const std::string none;
    ASSERT_EQ(run("--create " + c, &none, wrongKey).exitCode, 0);  // c's own key is the other one
    killInItsLastStatement(tool({a, spillingUpdate(1)}));
    ASSERT_GT(std::filesystem::file_size(root + a + "-journal"), 512u);
    killAFirstWriteBeforeItsBlocks(e);
    const auto before = filesIn(dir);

    const std::string count = "SELECT count(*) FROM g;", attach = "ATTACH '" + a + "' AS o; SELECT count(*) FROM o.g;";
    const std::string tables = "SELECT count(*) FROM sqlite_master;";
    const struct {
        std::vector<std::string> args;
        const std::string* input;
        std::string key;
    } rows[] = {
        {{a}, &count, wrongKey},
        {{"--header", "48", a}, &count, keyFile},
        {{c}, &attach, wrongKey},
        {{"decrypt", a, out}, nullptr, wrongKey},
        {{e}, &tables, wrongKey},
    };
    // From the lowest limit a run starts under to more than a run needs.
    const rlim_t first = lowestDescriptorLimit();
    for (rlim_t limit = first; limit <= first + 16; ++limit) {
        for (const auto& r : rows) {
            SCOPED_TRACE(limited(limit, r.args));
            expectRefusedWithNothingChanged(runScarce(tool(r.args, r.key), r.input, limit), dir, before, out);
        }
    }
    EXPECT_EQ(run(a, &kValues).out, "ok\n1|0|0\n") << "the right key rolls the killed write back";
    EXPECT_EQ(run(e, &tables).out, "0\n");
}

// No run writes where another road's file is, whatever name leads there: decrypt's OUT or
// standard output or error on the card (the database itself, through a linked directory, its
// journal's name), a file with two names, a database made at another's journal name or beside a
// gone database's journal or WAL, VACUUM INTO through a link, a switch to WAL or to no journal on
// the card. Each is refused in one line (standard error's refusal has nowhere to go) with every
// file on the card as it was, and nothing made off it.
TEST_F(EncdbTool, NoRunWritesWhereAnotherFileIs) {
    const std::string dir = "/media/usd/names", a = dir + "/a.db", links = "/media/usd/links";
    std::filesystem::create_directories(root + dir);
    std::filesystem::create_directories(root + links);
    const std::string table = "CREATE TABLE t(x); INSERT INTO t VALUES(1);";
    ASSERT_EQ(run("--create " + a, &table).exitCode, 0);
    ASSERT_EQ(run("--create " + links + "/x.db", &table).exitCode, 0);
    ASSERT_EQ(::link((root + links + "/x.db").c_str(), (root + links + "/y.db").c_str()), 0);
    std::filesystem::create_directory_symlink(root + dir, root + "/linked");
    std::filesystem::create_directory_symlink("../..", root + dir + "/rellink");
    ztest::writeFile(dir + "/gone.db-journal", std::string(600, 'j'));
    ztest::writeFile(dir + "/n.db-wal", std::string(600, 'w'));
    const auto before = filesIn(dir), linksBefore = filesIn(links);
    const int appendToA = ::open((root + a).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appendToA, 0);
    // Another name of a database, off the card, on the same file system.
    ASSERT_EQ(::link((root + links + "/x.db").c_str(), (root + "/alias").c_str()), 0);
    const int appendToAlias = ::open((root + "/alias").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appendToAlias, 0);

    const std::string card = ": refused: it lies on the card /media/usd (a plain copy is never written among the databases)\n";
    const auto journalOfA = [&](const std::string& made) {
        return "zephrin-encdb: cannot create " + made + ": that name is the journal of the database " + a +
               ", which SQLite makes and removes beside it\n";
    };
    const auto names = [](int n) {
        return ": refused: it has " + std::to_string(n) + " names (hard links): the database layer keys its locks by path, so "
               "runs on different names of one file would not see each other's locks\n";
    };
    const std::string vacuumJournal = "VACUUM INTO '" + a + "-journal';", vacuumNew = "VACUUM INTO '" + dir + "/new.db-wal';", vacuumGone = "VACUUM INTO '" + dir + "/gone.db';",
                      vacuumLink = "VACUUM INTO '" + dir + "/rellink/x.db';", print = "SELECT 'seventeen bytes or more';",
                      attach = "ATTACH '" + links + "/y.db' AS o; INSERT INTO o.t VALUES(2);", read = "SELECT x FROM t;",
                      wal = "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL; INSERT INTO t VALUES(2);",
                      off = "PRAGMA journal_mode = off; INSERT INTO t VALUES(2);",
                      shortWal = "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = w; INSERT INTO t VALUES(2);",
                      shortMemory = "PRAGMA journal_mode = Mem; INSERT INTO t VALUES(2);";
    struct Row {
        std::string args;
        const std::string* input;
        std::string err, out = "";
        int output = -1;
    } rows[] = {
        {"decrypt " + a + " " + root + a, nullptr, "zephrin-encdb: " + root + a + card},
        {"decrypt " + a + " " + root + "/linked/a.db-journal", nullptr, "zephrin-encdb: " + root + "/linked/a.db-journal" + card},
        {a, &print,
         "zephrin-encdb: standard output is a file on the card /media/usd: refused (nothing a run prints is written among the "
         "databases); nothing was run\n",
         "", appendToA},
        {a, &print,
         "zephrin-encdb: standard output is a file with 3 names on the cards' file system: refused (nothing a run prints is "
         "written among the databases); nothing was run\n",
         "", appendToAlias},
        {links + "/x.db", &read, "zephrin-encdb: " + links + "/x.db" + names(3)},
        {a, &attach, "zephrin-encdb: " + links + "/y.db" + names(3)},
        {"--create " + a + "-journal", &table, journalOfA(a + "-journal")},
        {a, &vacuumJournal, journalOfA(a + "-journal")},
        // Also where that database is not there (yet: it may be another run's draft).
        {a, &vacuumNew,
         "zephrin-encdb: cannot create " + dir + "/new.db-wal: that name is the write-ahead log of a database " + dir +
             "/new.db, which SQLite makes and removes beside it\n"},
        {a, &vacuumGone,
         "zephrin-encdb: cannot create " + dir + "/gone.db: the journal of a database that is gone is beside it, " + dir +
             "/gone.db-journal: put that database back, or remove the journal\n"},
        {a, &vacuumLink, "zephrin-encdb: " + dir + "/rellink/x.db: a link on the way (the database layer opens no file through a link)\n"},
        {"--create " + dir + "/n.db", &table,
         "zephrin-encdb: cannot create " + dir + "/n.db: the write-ahead log of a database that is gone is beside it, " + dir +
             "/n.db-wal: put that database back, or remove the log\n"},
        {a, &wal,
         "zephrin-encdb: PRAGMA journal_mode = WAL is refused: the database layer has no shared memory, so no later run could "
         "open a database in WAL mode\n",
         "exclusive\n"},
        {a, &off,
         "zephrin-encdb: PRAGMA journal_mode = OFF is refused: without a journal on the card, a run killed in a write would "
         "leave its database half-written\n"},
        // SQLite takes a mode by the start of its name.
        {a, &shortWal,
         "zephrin-encdb: PRAGMA journal_mode = WAL is refused: the database layer has no shared memory, so no later run could "
         "open a database in WAL mode\n",
         "exclusive\n"},
        {a, &shortMemory,
         "zephrin-encdb: PRAGMA journal_mode = MEMORY is refused: without a journal on the card, a run killed in a write would "
         "leave its database half-written\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args + (r.input ? " <<< " + *r.input : ""));
        const ztest::ProgramRun refused = run(r.args, r.input, "", r.output);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.out, r.out);
        EXPECT_EQ(refused.err, r.err);
        EXPECT_TRUE(filesIn(dir) == before) << testing::PrintToString(namesIn(root + dir));
        EXPECT_TRUE(filesIn(links) == linksBefore);
    }
    ::close(appendToA);
    ::close(appendToAlias);
    // Whichever of several --root a run takes, the same is looked at for its output.
    const int again = ::open((root + a).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::filesystem::create_directories(root + "/decoy/media/usd");
    ztest::RunOptions options;
    options.input = &print;
    options.outputDescriptor = again;
    const ztest::ProgramRun twoRoots = ztest::runProgram({ZEPHRIN_ENCDB, "--root", root + "/decoy", "--root", root, "--key-file", keyFile, a}, options);
    ::close(again);
    EXPECT_EQ(twoRoots.exitCode, 1);
    EXPECT_EQ(twoRoots.errLines(), 1) << twoRoots.err;
    EXPECT_EQ(twoRoots.firstErrLine().rfind("zephrin-encdb: standard output is a file on the card /media/usd: refused", 0), 0u);
    EXPECT_TRUE(filesIn(dir) == before);
    // Standard error on the card: refused without a word, as a word would land there.
    const std::string quiet = shell("cd " + root + " && " + ZEPHRIN_ENCDB + " --root " + root + " --key-file " + keyFile + " " + a +
                                    " 'SELECT nothing' 2>>" + root + a + "; echo $?");
    EXPECT_EQ(quiet, "1\n");
    EXPECT_TRUE(filesIn(dir) == before);
    EXPECT_FALSE(std::filesystem::exists(root + "/x.db")) << "nothing made through the link";
    EXPECT_FALSE(std::filesystem::exists(root + "/linked/a.db-journal"));
    std::filesystem::remove(root + "/alias");
    EXPECT_EQ(run(a, &read).out, "1\n");
}

// A directory of a card mounted a second time gives its files a second name that no link count
// shows. Within the cards, no run opens or makes a database while that is so; off them, decrypt's
// OUT and standard output are still seen to be on a card. Run where this test may make a mount
// namespace (as root, or a user namespace).
TEST_F(EncdbTool, AMountIsSeenThrough) {
    std::vector<std::string> prefix;
    for (const std::vector<std::string>& p : {std::vector<std::string>{"/usr/bin/unshare", "--mount"},
                                              {"/usr/bin/unshare", "--user", "--map-root-user", "--mount"}}) {
        std::vector<std::string> probe = p;
        probe.insert(probe.end(), {"/bin/sh", "-c", "mount --bind / /mnt"});
        if (prefix.empty() && ztest::runProgram(probe, {}).exitCode == 0) prefix = p;
    }
    if (prefix.empty()) GTEST_SKIP() << "no mount namespace here";
    const std::string dir = "/media/usd/mounted", a = dir + "/sub/a.db";
    std::filesystem::create_directories(root + dir + "/sub");
    std::filesystem::create_directories(root + dir + "/again");
    std::filesystem::create_directories(root + "/outside");
    const std::string table = "CREATE TABLE t(x); INSERT INTO t VALUES(1);";
    ASSERT_EQ(run("--create " + a, &table).exitCode, 0);
    const auto before = filesIn(dir + "/sub");
    ztest::writeFile(dir + "/f.db", "");  // where a file is mounted in its own right
    const std::string tool = std::string(ZEPHRIN_ENCDB) + " --root " + root + " --key-file " + keyFile + " ";
    ztest::writeFile("/file", "");
    // The run takes the shell's process: its mount table, and nothing else of /proc, is then empty.
    const std::string bind = "mount --bind " + root + dir + "/sub ", noMounts = "mount --bind /dev/null /proc/$$/mountinfo";
    struct Row {
        std::string setup, command, err;
    } rows[] = {
        {bind + root + dir + "/again", tool + a + " 'INSERT INTO t VALUES(2)'",
         "zephrin-encdb: " + a + ": refused: /media/usd/mounted/again shows a directory that /media/usd shows too (a mount), so "
         "files there have more than one name, and runs on two names would not see each other's locks\n"},
        {bind + root + dir + "/again", tool + "--create " + dir + "/n.db 'SELECT 1'",
         "zephrin-encdb: cannot create " + dir + "/n.db: /media/usd/mounted/again shows a directory that /media/usd shows too"},
        {"mount --bind " + root + a + " " + root + dir + "/f.db", tool + a + " 'SELECT 1'",
         "zephrin-encdb: " + a + ": refused: /media/usd/mounted/f.db shows a file that /media/usd shows too (a mount)"},
        {bind + root + "/outside", tool + "decrypt " + a + " " + root + "/outside/a.db",
         "zephrin-encdb: " + root + "/outside/a.db: refused: it lies on the card /media/usd (a plain copy is never written "
         "among the databases)\n"},
        {bind + root + "/outside", tool + a + " 'SELECT 12345678901234567' >> " + root + "/outside/a.db",
         "zephrin-encdb: standard output is a file on the card /media/usd: refused"},
        {"mount --bind " + root + a + " " + root + "/file", tool + a + " 'SELECT 12345678901234567' 1<>" + root + "/file",
         "zephrin-encdb: standard output is a file on the card /media/usd: refused"},
        // Where the mounts cannot be read, nothing that could be on a card is written.
        {noMounts, "exec " + tool + "decrypt " + a + " " + root + dir + "/sub/copy.db",
         "zephrin-encdb: " + root + dir + "/sub/copy.db: refused: the mounts (/proc/self/mountinfo) do not show where its "
         "directory is, so it could lie on a card\n"},
        {noMounts, "exec " + tool + a + " 'INSERT INTO t VALUES(2)'",
         "zephrin-encdb: " + a + ": refused: the mounts of the cards cannot be read (/proc/self/mountinfo does not show "
         "/media/mmc), so a second name of their files could not be seen\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {"/bin/sh", "-c", r.setup + " && " + r.command});
        const ztest::ProgramRun refused = ztest::runProgram(args, {});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.errLines(), 1) << refused.err;
        EXPECT_EQ(refused.err.substr(0, r.err.size()), r.err);
        EXPECT_TRUE(filesIn(dir + "/sub") == before);
        EXPECT_TRUE(namesIn(root + dir + "/again").empty());
    }
    EXPECT_FALSE(std::filesystem::exists(root + dir + "/n.db"));
    const std::string read = "SELECT x FROM t;";
    EXPECT_EQ(run(a, &read).out, "1\n");
}

// A transaction across two databases: killed after it spilled in both, the next run that attaches
// the second rolls both back; committed, it changes both, through SQLite's super-journal beside the
// first, and leaves no file but the two.
TEST_F(EncdbTool, ATransactionAcrossTwoDatabases) {
    const std::string dir = "/media/usd/two", a = dir + "/a.db", b = dir + "/b.db";
    std::filesystem::create_directories(root + dir);
    ASSERT_EQ(run("--create " + a, &kTable).exitCode, 0);
    ASSERT_EQ(run("--create " + b, &kTable).exitCode, 0);
    const std::string attach = "ATTACH '" + b + "' AS o; ";
    const auto both = [&](int v) {
        return "BEGIN; UPDATE g SET a = " + std::to_string(v) + ", pad = randomblob(600); UPDATE o.g SET a = " +
               std::to_string(v) + ", pad = randomblob(600);";
    };
    killInItsLastStatement(
        tool({a, attach + "PRAGMA cache_size = 2; PRAGMA o.cache_size = 2; " + both(1) + " SELECT hex(zeroblob(200000));"}));
    ASSERT_GT(std::filesystem::file_size(root + a + "-journal"), 512u);
    ASSERT_GT(std::filesystem::file_size(root + b + "-journal"), 512u);
    const std::string values = attach + kValues + " SELECT count(DISTINCT a), min(a), max(a) FROM o.g;";
    EXPECT_EQ(run(a, &values).out, "ok\n1|0|0\n1|0|0\n") << "both rolled back";
    const std::string commit = attach + both(2) + " COMMIT;";
    const ztest::ProgramRun committed = run(a, &commit);
    EXPECT_EQ(committed.exitCode, 0) << committed.err;
    EXPECT_EQ(run(a, &values).out, "ok\n1|2|2\n1|2|2\n");
    EXPECT_EQ(namesIn(root + dir), (std::vector<std::string>{"a.db", "b.db"}));

    // A run that makes a database only reads the others: it removes the new one when it fails
    // (here its output is lost), and rows moved out of another would be gone with it.
    const std::string move = attach + "BEGIN; CREATE TABLE main.m AS SELECT * FROM o.g; DELETE FROM o.g; COMMIT; SELECT 1;";
    ztest::RunOptions full;
    full.input = &move;
    full.outputPath = "/dev/full";
    const ztest::ProgramRun refused = ztest::runProgram(tool({"--create", dir + "/n.db"}), full);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "zephrin-encdb: attempt to write a readonly database (a run that makes a database only reads the "
                           "others: it removes the new one when it fails, and a change to another would stay without it)\n");
    const std::string copy = "CREATE TABLE t(x); VACUUM INTO '" + dir + "/v.db';";
    EXPECT_EQ(run("--create " + dir + "/n.db", &copy).err,
              "zephrin-encdb: cannot create " + dir + "/v.db: a run that makes a database makes no other (it removes the new one "
              "when it fails, and the other would stay without it)\n");
    EXPECT_EQ(run(a, &values).out, "ok\n1|2|2\n1|2|2\n");
    EXPECT_EQ(namesIn(root + dir), (std::vector<std::string>{"a.db", "b.db"}));

    // Journals whose start SQLite had not written out yet (the transaction killed before anything
    // spilled) are not hot: a run that only reads leaves them, one that changes a database removes
    // its journal.
    killInItsLastStatement(tool({a, attach + both(3) + " SELECT hex(zeroblob(200000));"}));
    EXPECT_EQ(run(a, &values).out, "ok\n1|2|2\n1|2|2\n");
    EXPECT_EQ(namesIn(root + dir), (std::vector<std::string>{"a.db", "a.db-journal", "b.db", "b.db-journal"}));
    const std::string vacuum = "VACUUM;";
    EXPECT_EQ(run(a, &vacuum).exitCode, 0);
    EXPECT_EQ(run(b, &vacuum).exitCode, 0);
    EXPECT_EQ(namesIn(root + dir), (std::vector<std::string>{"a.db", "b.db"}));
    EXPECT_EQ(run(a, &values).out, "ok\n1|2|2\n1|2|2\n");
}

// A commit across two databases killed just before it removed its super-journal (both databases
// written and synced, both journals hot, the super-journal beside them) is rolled back whole, never
// kept half, by every road under every low limit of descriptors: SQLite takes a super-journal that
// is not there for a finished commit, and the look at whether one is there needs a descriptor of
// its own. A look that cannot be made stops the run in one line naming the file, with every file as
// it was; a run that reaches both databases may have rolled one back (its journal removed) before
// the look for the other fails, which leaves the other's journal and the super-journal for the next
// run. Afterwards both databases hold what they held before the commit.
TEST_F(EncdbTool, AKilledCommitAcrossTwoDatabasesIsNeverKeptHalf) {
    const std::string dir = "/media/usd/half", a = dir + "/a.db", b = dir + "/b.db", c = "/media/usd/third.db";
    const std::string out = root + "/half-out.db";
    std::filesystem::create_directories(root + dir);
    ASSERT_EQ(run("--create " + a, &kTable).exitCode, 0);
    ASSERT_EQ(run("--create " + b, &kTable).exitCode, 0);
    ASSERT_EQ(run("--create " + c, &kTable).exitCode, 0);
    const std::string commit = "ATTACH '" + b + "' AS o; BEGIN; UPDATE g SET a = 1; UPDATE o.g SET a = 1; COMMIT;";
    ztest::RunOptions killed;
    killed.input = &commit;
    killed.killAtFirstRemoval = true;
    ASSERT_EQ(ztest::runProgram(tool({a}), killed).signal, SIGSYS);
    const auto state = filesIn(dir);
    std::string superJournal;
    for (const auto& [name, bytes] : state)
        if (name.rfind("a.db-mj", 0) == 0) superJournal = dir + "/" + name;
    ASSERT_EQ(state.size(), 5u) << "both databases, their journals and the super-journal";
    ASSERT_FALSE(superJournal.empty());
    const auto restore = [&] {
        for (const auto& e : std::filesystem::directory_iterator(root + dir)) std::filesystem::remove(e.path());
        for (const auto& [name, bytes] : state) std::ofstream(root + dir + "/" + name, std::ios::binary) << bytes;
    };

    const std::string values = "SELECT count(DISTINCT a), min(a), max(a) FROM g;", none, write = "UPDATE g SET a = a;";
    const std::string attach = "ATTACH '" + a + "' AS x; SELECT count(DISTINCT a), min(a), max(a) FROM x.g;";
    const std::string both = "ATTACH '" + b + "' AS o; PRAGMA integrity_check; PRAGMA o.integrity_check; " + values +
                             " SELECT count(DISTINCT a), min(a), max(a) FROM o.g;";
    const std::string rolledBack = "1|0|0\n";
    const std::string twice = "ATTACH '" + b + "' AS o; " + values + " SELECT count(DISTINCT a), min(a), max(a) FROM o.g;";
    const struct {
        std::vector<std::string> args;
        const std::string* input;
        std::string out;  // when the run ends well
        bool reachesBoth = false;
    } roads[] = {
        {{a}, &values, rolledBack}, {{b}, &values, rolledBack}, {{b}, &none, ""},
        {{"decrypt", a, out}, nullptr, ""}, {{c}, &attach, rolledBack}, {{a}, &write, ""},
        {{a}, &twice, rolledBack + rolledBack, true},
    };
    const std::string unseen = "zephrin-encdb: " + superJournal + ": whether it is there could not be looked at: Too many open files\n";
    int unseenSaid = 0, rolledBackWell = 0;
    // From the lowest limit a run starts under to more than a run needs.
    const rlim_t first = lowestDescriptorLimit();
    for (rlim_t limit = first; limit <= first + 12; ++limit) {
        for (const auto& r : roads) {
            SCOPED_TRACE(limited(limit, r.args));
            restore();
            std::filesystem::remove(out);
            const ztest::ProgramRun road = runScarce(tool(r.args), r.input, limit);
            if (road.exitCode == 0) {
                ++rolledBackWell;
                EXPECT_EQ(road.out, r.out);
                if (r.args[0] == "decrypt") {
                    EXPECT_EQ(shell("sqlite3 " + out + " 'SELECT count(DISTINCT a), min(a), max(a) FROM g'"), rolledBack);
                }
            } else if (!r.reachesBoth) {
                expectRefusedWithNothingChanged(road, dir, state, out);
                unseenSaid += road.err == unseen;
            } else {
                expectFailedInOneLine(road);
                const auto now = filesIn(dir);
                bool aJournalStays = false;
                for (const std::string database : {"a.db", "b.db"}) {
                    const std::string journal = database + "-journal";
                    const bool asItWas = now.count(journal) && now.at(journal) == state.at(journal) &&
                                         now.at(database) == state.at(database);
                    EXPECT_TRUE(asItWas || !now.count(journal)) << database << " is as it was, or rolled back";
                    aJournalStays = aJournalStays || now.count(journal);
                }
                EXPECT_TRUE(!aJournalStays || now.count(superJournal.substr(dir.size() + 1)))
                    << "the super-journal stays while a journal names it";
            }
            EXPECT_EQ(run(a, &both).out, "ok\nok\n" + rolledBack + rolledBack) << "both rolled back";
        }
    }
    EXPECT_GT(unseenSaid, 0) << "the look at the super-journal is the one that fails first on some road";
    EXPECT_GT(rolledBackWell, 0);
    EXPECT_EQ(namesIn(root + dir), (std::vector<std::string>{"a.db", "b.db"}));
}

// A commit is done only once its journals are gone: one whose journal, or super-journal, could not
// be removed fails in one line naming it (never reported done while the next run would roll it
// back), and the next run rolls it back whole.
TEST_F(EncdbTool, ACommitWhoseJournalCannotBeRemovedFails) {
    const std::string dir = "/media/usd/kept", a = dir + "/a.db", b = dir + "/b.db";
    std::filesystem::create_directories(root + dir);
    ASSERT_EQ(run("--create " + a, &kTable).exitCode, 0);
    ASSERT_EQ(run("--create " + b, &kTable).exitCode, 0);
    const std::string values = "SELECT count(DISTINCT a), min(a), max(a) FROM g;";
    const std::string both = "ATTACH '" + b + "' AS o; PRAGMA integrity_check; " + values +
                             " SELECT count(DISTINCT a), min(a), max(a) FROM o.g;";
    const struct {
        std::string sql, removed;  // what the run cannot remove
    } rows[] = {
        {"UPDATE g SET a = 1;", a + "-journal"},
        {"ATTACH '" + b + "' AS o; BEGIN; UPDATE g SET a = 1; UPDATE o.g SET a = 1; COMMIT;", a + "-mj"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sql);
        ztest::RunOptions failing;
        failing.input = &r.sql;
        failing.removalError = EIO;
        const ztest::ProgramRun kept = ztest::runProgram(tool({a}), failing);
        EXPECT_EQ(kept.exitCode, 1);
        EXPECT_EQ(kept.err.rfind("zephrin-encdb: " + r.removed, 0), 0u) << kept.err;
        EXPECT_NE(kept.err.find(" could not be removed: Input/output error\n"), std::string::npos) << kept.err;
        EXPECT_EQ(kept.errLines(), 1) << kept.err;
        EXPECT_EQ(run(a, &both).out, "ok\n1|0|0\n1|0|0\n") << "rolled back whole";
        EXPECT_EQ(namesIn(root + dir), (std::vector<std::string>{"a.db", "b.db"}));
    }
}

// The small roads: decrypt of an empty database copies an empty database; SQL with a NUL byte
// (after which SQLite would read nothing) is refused before anything runs; a run whose SQL ran
// but whose output was lost says that what the SQL changed stays, so that nobody runs it again;
// and a write that fails names the database it failed on.
TEST_F(EncdbTool, EmptyCopiesNulBytesAndLostOutput) {
    const std::string dir = "/media/usd/small", path = dir + "/s.db", out = root + "/empty.db";
    std::filesystem::create_directories(root + dir);
    const std::string none, table = "CREATE TABLE t(x); INSERT INTO t VALUES(1);", count = "SELECT count(*) FROM t;";
    ASSERT_EQ(run("--create " + dir + "/e.db", &none).exitCode, 0);
    const ztest::ProgramRun copy = run("decrypt " + dir + "/e.db " + out);
    EXPECT_EQ(copy.exitCode, 0) << copy.err;
    EXPECT_EQ(std::filesystem::file_size(out), 0u);
    EXPECT_EQ(shell("sqlite3 " + out + " 'PRAGMA integrity_check; SELECT count(*) FROM sqlite_master;'"), "ok\n0\n");

    ASSERT_EQ(run("--create " + path, &table).exitCode, 0);
    const std::string nul = std::string("INSERT INTO t VALUES(2);") + '\0' + "INSERT INTO t VALUES(3);";
    std::ofstream(root + "/nul.sql", std::ios::binary) << nul;
    for (const std::string& args : {path, "--sql-file " + root + "/nul.sql " + path}) {
        SCOPED_TRACE(args);
        const ztest::ProgramRun refused = run(args, &nul);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.err, "zephrin-encdb: the SQL holds a NUL byte (byte 25 of 49): refused, nothing was run\n");
        EXPECT_EQ(run(path, &count).out, "1\n");
    }

    // Output lost after a change committed to the database says that the change stays; after a
    // change to a TEMP table alone, which went with the run, it does not.
    const struct {
        std::string sql, err;
    } outputs[] = {
        {"INSERT INTO t VALUES(2); SELECT 1;", "zephrin-encdb: cannot write standard output: No space left on device (the SQL "
                                               "ran, and what it changed stays committed: only its output was lost)\n"},
        {"CREATE TEMP TABLE z(y); INSERT INTO z VALUES(1); SELECT 1;",
         "zephrin-encdb: cannot write standard output: No space left on device\n"},
    };
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.sql);
        ztest::RunOptions full;
        full.input = &o.sql;
        full.outputPath = "/dev/full";
        const ztest::ProgramRun lost = ztest::runProgram(tool({path}), full);
        EXPECT_EQ(lost.exitCode, 1);
        EXPECT_EQ(lost.err, o.err);
    }
    EXPECT_EQ(run(path, &count).out, "2\n");

    // A write that meets the file-size limit names the database whose file met it, an attached one too.
    const std::string other = dir + "/o.db";
    ASSERT_EQ(run("--create " + other, &kTable).exitCode, 0);
    const std::string grow = "ATTACH '" + other + "' AS o; INSERT INTO o.g SELECT 2, randomblob(600) FROM o.g;";
    ztest::RunOptions limited;
    limited.input = &grow;
    limited.fileSizeLimit = 400 * 1024;
    const ztest::ProgramRun big = ztest::runProgram(tool({path}), limited);
    EXPECT_EQ(big.exitCode, 1);
    EXPECT_EQ(big.err, "zephrin-encdb: cannot write " + other + ": File too large (the file-size limit)\n");
}

// A run that fails after its SQL committed a change to a database file says that the change stays
// (a person who ran it again whole would make it twice); one whose commits changed no file (no
// row, only TEMP or in-memory tables), or that made a new database (which goes with the failed
// run), keeps its plain line.
TEST_F(EncdbTool, AFailedRunSaysWhatItCommittedStays) {
    const std::string dir = "/media/usd/failed", path = dir + "/u.db", other = dir + "/v.db";
    std::filesystem::create_directories(root + dir);
    const std::string table = "CREATE TABLE u(x);", count = "SELECT count(*) FROM u;";
    ASSERT_EQ(run("--create " + path, &table).exitCode, 0);
    ASSERT_EQ(run("--create " + other, &table).exitCode, 0);
    const std::string stays = " (what the SQL committed before this stays committed)\n";
    const std::string wal = "zephrin-encdb: PRAGMA journal_mode = WAL is refused: the database layer has no shared memory, so no "
                            "later run could open a database in WAL mode";
    const std::string memory = "zephrin-encdb: PRAGMA journal_mode = MEMORY is refused: without a journal on the card, a run "
                               "killed in a write would leave its database half-written";
    const struct {
        std::string sql, err;
        int added;
    } rows[] = {
        {"INSERT INTO u VALUES('a'); PRAGMA journal_mode=WAL; INSERT INTO u VALUES('b');", wal + stays, 1},
        {"INSERT INTO u VALUES('a'); PRAGMA journal_mode=MEMORY;", memory + stays, 1},
        {"INSERT INTO u VALUES('a'); SELECT * FROM nowhere; INSERT INTO u VALUES('b');",
         "zephrin-encdb: no such table: nowhere" + stays, 1},
        {"BEGIN; INSERT INTO u VALUES('a'); COMMIT; BEGIN; INSERT INTO u VALUES('b'); SELECT * FROM nowhere;",
         "zephrin-encdb: no such table: nowhere" + stays, 1},
        // Nothing committed: a transaction left open goes back with the run.
        {"BEGIN; INSERT INTO u VALUES('a'); SELECT * FROM nowhere;", "zephrin-encdb: no such table: nowhere\n", 0},
        {"SELECT 1 FROM u; PRAGMA journal_mode=WAL;", wal + "\n", 0},
        // Commits that changed no database file.
        {"CREATE TEMP TABLE z(y); INSERT INTO z VALUES(1); SELECT * FROM nowhere;", "zephrin-encdb: no such table: nowhere\n", 0},
        {"DELETE FROM u WHERE x = 999; SELECT * FROM nowhere;", "zephrin-encdb: no such table: nowhere\n", 0},
        {"BEGIN IMMEDIATE; COMMIT; SELECT * FROM nowhere;", "zephrin-encdb: no such table: nowhere\n", 0},
        {"ATTACH ':memory:' AS m; CREATE TABLE m.q(x); INSERT INTO m.q VALUES(1); SELECT * FROM nowhere;",
         "zephrin-encdb: no such table: nowhere\n", 0},
        {"INSERT INTO u SELECT 7 WHERE 0; SELECT * FROM nowhere;", "zephrin-encdb: no such table: nowhere\n", 0},
        // A change to an attached database stays too, and one under exclusive locking, which keeps
        // its lock (and its transaction's start) to the end of the run.
        {"ATTACH '" + other + "' AS v; INSERT INTO v.u VALUES(1); SELECT * FROM nowhere;",
         "zephrin-encdb: no such table: nowhere" + stays, 0},
        {"PRAGMA locking_mode = EXCLUSIVE; INSERT INTO u VALUES('e'); SELECT * FROM nowhere;",
         "zephrin-encdb: no such table: nowhere" + stays, 1},
        // ... where SQLite raises the file's change counter once for all its commits, here VACUUM's.
        {"PRAGMA locking_mode = EXCLUSIVE; VACUUM; INSERT INTO u VALUES('f'); SELECT * FROM nowhere;",
         "zephrin-encdb: no such table: nowhere" + stays, 1},
    };
    int total = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sql);
        const std::string bytes = ztest::readFile(path), otherBytes = ztest::readFile(other);
        const ztest::ProgramRun failed = run(path, &r.sql);
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_EQ(failed.err, r.err);
        if (failed.err.find(stays) == std::string::npos) {
            EXPECT_TRUE(ztest::readFile(path) == bytes && ztest::readFile(other) == otherBytes) << "no database file changed";
        }
        total += r.added;
        EXPECT_EQ(run(path, &count).out, std::to_string(total) + "\n");
    }
    EXPECT_EQ(run(other, &count).out, "1\n");
    // A commit that does not come about: a reader holds its lock past the writer's --timeout (held
    // in its last statement by a pipe that nobody reads).
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ztest::ProgramRun reader;
    const std::string read = "BEGIN; SELECT count(*) FROM u; SELECT hex(zeroblob(200000));";
    std::thread reading([&] { reader = run(path, &read, "", output[1]); });
    char byte = 0;
    EXPECT_EQ(::read(output[0], &byte, 1), 1);
    ::close(output[1]);
    const std::string insert = "INSERT INTO u VALUES('c');";
    EXPECT_EQ(run("--timeout 100 " + path, &insert).err, "zephrin-encdb: database is locked\n");
    char buffer[4096];
    while (::read(output[0], buffer, sizeof buffer) > 0) {
    }
    ::close(output[0]);
    reading.join();
    EXPECT_EQ(run(path, &count).out, std::to_string(total) + "\n");

    // A hot journal rolled back is no commit of the run's, under exclusive locking too (which keeps
    // the rollback's lock to the end of the run, with no other transaction's begin or end to see).
    const std::string h = dir + "/h.db", attachH = "PRAGMA locking_mode = EXCLUSIVE; ATTACH '" + h + "' AS h; ";
    ASSERT_EQ(run("--create " + h, &kTable).exitCode, 0);
    const struct {
        std::string sql, err, values;
    } afterRollback[] = {
        {attachH + "BEGIN IMMEDIATE; COMMIT; SELECT * FROM nowhere;", "zephrin-encdb: no such table: nowhere\n", "ok\n1|0|0\n"},
        {attachH + "UPDATE h.g SET a = 7 WHERE rowid <= 3; SELECT * FROM nowhere;", "zephrin-encdb: no such table: nowhere" + stays,
         "ok\n2|0|7\n"},
    };
    for (const auto& r : afterRollback) {
        SCOPED_TRACE(r.sql);
        killInItsLastStatement(tool({h, spillingUpdate(1)}));
        ASSERT_TRUE(std::filesystem::exists(root + h + "-journal"));
        EXPECT_EQ(run(path, &r.sql).err, r.err);
        EXPECT_EQ(run(h, &kValues).out, r.values);
    }
    std::filesystem::remove(root + h);

    const std::string made = "CREATE TABLE n(x); INSERT INTO n VALUES(1); SELECT * FROM nowhere;";
    const ztest::ProgramRun created = run("--create " + dir + "/n.db", &made);
    EXPECT_EQ(created.err, "zephrin-encdb: no such table: nowhere\n");
    EXPECT_EQ(namesIn(root + dir), (std::vector<std::string>{"u.db", "v.db"}));
}

// The lengths a database takes, at each edge, on both roads: a run on an existing database reads
// it up to 504 characters, 255 in its name, and writes it up to 503, 247 in its name (its journal,
// 8 characters longer, must fit beside it), refusing a write past them before it starts; --create
// makes only a database that later runs can write, in a directory of at most 488 characters (its
// draft and the draft's journal fit there, and SQLite's temporary files). Every refusal is one line
// naming the path, in words, and leaves nothing behind. The writes sort more than SQLite keeps in
// memory, so that they need a temporary file: in a directory too deep for one, it is kept in memory.
TEST_F(EncdbTool, LengthsAtTheEdgesOnBothRoads) {
    const std::string made = "CREATE TABLE t(x); INSERT INTO t VALUES(7); SELECT x FROM t;";
    const std::string shallow = "/media/usd/len";
    std::filesystem::create_directories(root + shallow);
    ASSERT_EQ(run("--create " + shallow + "/template.db", &made).exitCode, 0);
    const std::string tooLong = "name too long (the database layer takes paths of at most 504 characters)";
    const std::string nameTooLong = "File name too long";
    const auto nameOf = [](std::size_t n) {
        return "its name has " + std::to_string(n) + " characters, and a database is written only with at most 247 "
               "(its journal's name, 8 more, must fit the host's 255)";
    };
    const std::string path504 = "its path has 504 characters, and a database is written only with at most 503 (its journal's "
                                "path, 8 more, must stay under the database layer's 512)";
    const auto deepDir = [](std::size_t n) {
        return "its directory has " + std::to_string(n) + " characters, and a database is made only in one of at most 488 "
               "(its draft beside it, the draft's journal and SQLite's temporary files must stay under the database layer's 512)";
    };
    struct Row {
        std::string dir;
        std::size_t name;
        std::string read, write, create;  // why each is refused: empty where it is done
    };
    const std::string d480 = deepDirectory(shallow, 480), d488 = deepDirectory(shallow, 488),
                      d489 = deepDirectory(shallow, 489), d501 = deepDirectory(shallow, 501);
    const Row rows[] = {
        {shallow, 1, "", "", ""},
        {shallow, 243, "", "", ""},
        {shallow, 244, "", "", ""},
        {shallow, 247, "", "", ""},
        {shallow, 248, "", nameOf(248), nameOf(248)},
        {shallow, 255, "", nameOf(255), nameOf(255)},
        {shallow, 256, nameTooLong, nameTooLong, nameTooLong},
        {d480, 22, "", "", ""},
        {d480, 23, "", path504, path504},
        {d480, 24, tooLong, tooLong, tooLong},
        {d488, 1, "", "", ""},
        {d488, 14, "", "", ""},
        {d489, 1, "", "", deepDir(489)},
        {d501, 1, "", "", deepDir(501)},
        {d501, 2, "", path504, path504},
    };
    const std::string count = "SELECT count(*) FROM t;";
    const std::string write = "PRAGMA cache_size = 10; INSERT INTO t VALUES(8); "
                              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000) "
                              "SELECT count(*) FROM (SELECT randomblob(1000) AS k FROM c ORDER BY k);";
    const std::string check = "SELECT x FROM t;";
    // Where a step is refused: one line, naming the path, that says why.
    const auto refused = [](const ztest::ProgramRun& r, const std::string& start, const std::string& why) {
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "zephrin-encdb: " + start + why + (start.rfind("cannot write", 0) == 0 ? "; it can only be read\n" : "\n"));
    };
    for (const Row& row : rows) {
        const std::string path = row.dir + "/" + std::string(row.name, 'a');
        SCOPED_TRACE(std::to_string(path.size()) + " characters, the name " + std::to_string(row.name));
        const std::vector<std::string> before = namesIn(root + row.dir);
        std::error_code ignored;
        // The existing database: read, then written.
        std::filesystem::copy_file(root + shallow + "/template.db", root + path, ignored);
        const ztest::ProgramRun read = run(path, &count);
        if (row.read.empty()) {
            EXPECT_EQ(read.exitCode, 0) << read.err;
            EXPECT_EQ(read.out, "1\n");
        } else {
            refused(read, path + ": ", row.read);
        }
        const ztest::ProgramRun written = run(path, &write);
        if (row.write.empty()) {
            EXPECT_EQ(written.exitCode, 0) << written.err;
            EXPECT_EQ(written.out, "3000\n");
            EXPECT_EQ(run(path, &count).out, "2\n");
        } else {
            refused(written, row.read.empty() ? "cannot write " + path + ": " : path + ": ", row.write);
            if (row.read.empty()) {
                EXPECT_EQ(run(path, &count).out, "1\n") << "the refused write changed nothing";
            }
        }
        std::filesystem::remove(root + path, ignored);
        EXPECT_EQ(namesIn(root + row.dir), before);

        // The new database, and a later run's write to it.
        const ztest::ProgramRun create = run("--create " + path, &made);
        if (row.create.empty()) {
            EXPECT_EQ(create.exitCode, 0) << create.err;
            EXPECT_EQ(create.out, "7\n");
            const ztest::ProgramRun later = run(path, &write);
            EXPECT_EQ(later.exitCode, 0) << later.err;
            EXPECT_EQ(run(path, &check).out, "7\n8\n");
            std::filesystem::remove(root + path, ignored);
        } else {
            refused(create, row.read == row.create ? path + ": " : "cannot create " + path + ": ", row.create);
        }
        EXPECT_EQ(namesIn(root + row.dir), before) << "nothing of the runs' is left";
    }
}

// A directory where no file may be made (immutable, or without write permission where this test
// runs without root's rights): --create says so in words, naming the database.
TEST_F(EncdbTool, ADirectoryThatTakesNoFileIsSaidInWords) {
    const std::string dir = root + "/media/usd/locked";
    struct Case {
        const char* what;
        bool (*lock)(const std::string&, bool locked);
        std::string err;
    } cases[] = {
        {"immutable",
         [](const std::string& d, bool locked) {
             const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
             int flags = 0;
             bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
             flags = locked ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
             ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
             if (fd >= 0) ::close(fd);
             return ok;
         },
         "zephrin-encdb: cannot create /media/usd/locked/n.db: Operation not permitted\n"},
        {"unwritable", [](const std::string& d, bool locked) { return ::chmod(d.c_str(), locked ? 0555 : 0755) == 0; },
         "zephrin-encdb: cannot create /media/usd/locked/n.db: Permission denied\n"},
    };
    int tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(dir);
        const bool locked = c.lock(dir, true);
        const bool takesNoFile = locked && ::mkdir((dir + "/probe").c_str(), 0700) != 0;
        if (!takesNoFile) ::rmdir((dir + "/probe").c_str());
        if (takesNoFile) {
            ++tried;
            const std::string sql = "CREATE TABLE t(x);";
            const ztest::ProgramRun r = run("--create /media/usd/locked/n.db", &sql);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, c.err);
        }
        if (locked) {
            EXPECT_TRUE(c.lock(dir, false));
        }
        EXPECT_TRUE(namesIn(dir).empty());
        std::filesystem::remove_all(dir);
    }
    if (tried == 0) GTEST_SKIP() << "no directory here refuses this test's files";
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
