// The programs with a standard descriptor closed (a shell's <&-, >&-): nothing they open takes the
// closed one's number, so a closed standard output or input is said as such ("Bad file
// descriptor"), never as the error of a socket or file that took its place; and a database that a
// --create made goes again when the run's output was lost.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "sandbox.h"

namespace {

// Runs a program with the standard descriptors in `closed` closed (a shell's <&- or >&-), and
// standard output on `output` when given.
ztest::ProgramRun runClosed(const std::vector<std::string>& args, const std::vector<int>& closed, int output = -1) {
    ztest::RunOptions options;
    for (const int fd : closed) options.closedStandard |= 1 << fd;
    options.outputDescriptor = output;
    return ztest::runProgram(args, options);
}

// A database on a card in the sandbox with its key.
struct Card {
    std::string root = ztest::sandboxRoot() + "/db", key = ztest::sandboxRoot() + "/key.hex";
    Card() {
        std::filesystem::create_directories(root + "/media/mmc");
        std::ofstream(key) << "000102030405060708090a0b0c0d0e0f\n";
    }
    std::vector<std::string> encdb(const std::vector<std::string>& more) const {
        std::vector<std::string> out{ZEPHRIN_ENCDB, "--root", root, "--key-file", key};
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(root + "/media/mmc")) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

const std::string kClosed = "Bad file descriptor";

// The Java side's listening socket used to take a closed standard output's place, and its
// "listening at" line failed as "Transport endpoint is not connected". Every program meets a
// closed descriptor as closed.
TEST(ClosedStandardStreams, AreSaidAsClosed) {
    const std::string root = ztest::sandboxRoot() + "/run";
    std::filesystem::create_directories(root);
    const Card card;
    ASSERT_EQ(ztest::runProgram(card.encdb({"--create", "/media/mmc/a.db", "CREATE TABLE t(x); INSERT INTO t VALUES(1);"})).exitCode, 0);
    const struct {
        std::vector<std::string> args;
        std::vector<int> closed;
        std::string err;
    } cases[] = {
        {{ZEPHRIN_JAVA, "--root", root}, {1}, "zephrin-java: cannot write standard output: " + kClosed},
        {{ZEPHRIN_SIM, "--help"}, {1}, "zephrin-sim: cannot write standard output: " + kClosed},
        {{ZEPHRIN_CODECTOOL, "decode", "UTF-8"}, {0}, "codectool: cannot read standard input: " + kClosed},
        {card.encdb({"/media/mmc/a.db", "SELECT x FROM t"}), {1}, "zephrin-encdb: cannot write standard output: " + kClosed},
        {card.encdb({"/media/mmc/a.db"}), {0}, "zephrin-encdb: cannot read standard input: " + kClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " with descriptor " + std::to_string(c.closed[0]) + " closed");
        const ztest::ProgramRun run = runClosed(c.args, c.closed);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, c.err + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root + "/services/jvm"))) << "no socket stays";
}

// Output that cannot be written (a full device, a closed standard output, a pipe no one reads)
// fails a --create like any other failure: the database it made is removed again.
TEST(ClosedStandardStreams, ACreateWhoseOutputIsLostLeavesNoDatabase) {
    const Card card;
    const std::vector<std::string> create = card.encdb({"--create", "/media/mmc/n.db", "CREATE TABLE t(x); SELECT 1;"});
    ztest::RunOptions full;
    full.outputPath = "/dev/full";
    const ztest::ProgramRun onFull = ztest::runProgram(create, full);
    EXPECT_EQ(onFull.exitCode, 1);
    EXPECT_EQ(onFull.err, "zephrin-encdb: cannot write standard output: No space left on device\n");
    EXPECT_EQ(card.files(), std::vector<std::string>{});
    const ztest::ProgramRun closed = runClosed(create, {1});
    EXPECT_EQ(closed.exitCode, 1);
    EXPECT_EQ(closed.err, "zephrin-encdb: cannot write standard output: " + kClosed + "\n");
    EXPECT_EQ(card.files(), std::vector<std::string>{});
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::close(pipe[0]);  // no reader: the write fails with EPIPE (or SIGPIPE)
    const ztest::ProgramRun noReader = runClosed(create, {}, pipe[1]);
    ::close(pipe[1]);
    EXPECT_EQ(noReader.exitCode, 1);
    EXPECT_EQ(noReader.err, "zephrin-encdb: cannot write standard output: Broken pipe\n");
    EXPECT_EQ(card.files(), std::vector<std::string>{});
    const ztest::ProgramRun written = ztest::runProgram(create);
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.out, "1\n");
    EXPECT_EQ(card.files(), std::vector<std::string>{"n.db"});
}

}  // namespace
