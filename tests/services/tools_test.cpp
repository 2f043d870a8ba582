// codectool and feedtool as a person runs them: exit code, one stderr line, what they print, and
// what they leave behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "tool_cases.h"

extern char** environ;

namespace {

// Each case gives the arguments, the exit code, the single stderr line and, optionally, the input.
// The runs come back in case order, which the indexes below rely on. Exit code 1 means a failure
// to convert or to find tables or an encoding, and 2 means a usage error.
TEST(Codectool, ConvertsWhatItCanAndSaysWhereItStopped) {
    const std::string gbk = "abc\xa4", badUtf8 = "ab\xff" "cd", sjis = "\x82\xa0", latin = "caf\xc3\xa9";
    const auto runs = ztest::checkToolCases(CODECTOOL_PATH, {
        {{"decode", "GBK"}, 1, "codectool: input byte 3 (0xA4) starts an incomplete or ill-formed sequence in GBK; the 3 bytes before it were converted", 0, &gbk},
        {{"encode", "GBK"}, 1, "codectool: input byte 2 (0xFF) starts an incomplete or ill-formed sequence in UTF-8; the 2 bytes before it were converted", 0, &badUtf8},
        {{"decode", "shift_jis"}, 0, "", 0, &sjis},
        {{"encode", "ISO-8859-1"}, 0, "", 0, &latin},
        {{"decode", "Nope"}, 1, "codectool: unknown encoding Nope (codectool list shows every name)", 0, &sjis},
        {{"decode"}, 2, "codectool: give list, decode NAME or encode NAME (codectool --help says more)"},
        {{"--tables", "/nonexistent", "list"}, 1, "codectool: cannot read the code tables in /nonexistent: No such file or directory"},
        {{"--tables", ztest::sandboxRoot(), "list"}, 1, "codectool: no code tables (*.enc) in " + ztest::sandboxRoot()},
        {{"list"}, 0, ""},
        {{"--help"}, 0, ""},
    });
    // The expected lines put the failing byte at offset 3 and at offset 2, and each output is
    // exactly the bytes before it: abc and ab.
    EXPECT_EQ(runs[0].out, "abc");
    EXPECT_EQ(runs[1].out, "ab");
    EXPECT_EQ(runs[2].out, "\xe3\x81\x82");
    EXPECT_EQ(runs[3].out, "caf\xe9");
    // runs[8] is list, whose output must name each of these encodings.
    for (const char* name : {"Shift_JIS (id ", "shift-jis", "x-gbk", "ISO-8859-1", "utf8"})
        EXPECT_NE(runs[8].out.find(name), std::string::npos) << name;
    EXPECT_NE(runs[9].out.find("--tables DIR"), std::string::npos);
}

// The tools read the code tables where they are: a root named for other programs does not hide
// them, and nothing is written for them, so a TMPDIR on nothing, a file-size limit (ulimit -f 10)
// and a run killed while it waits for its input neither stop them nor leave anything behind.
TEST(Codectool, ReadsTheTablesInPlace) {
    const std::string dir = ztest::sandboxRoot(), tmp = dir + "/tmpdir";
    std::filesystem::create_directories(tmp);
    // The root variable points at the sandbox, and TMPDIR names a directory that is never created.
    std::vector<std::string> env{"ZEPHRIN_ROOT=" + dir, "TMPDIR=" + dir + "/none"};
    std::vector<char*> envp;
    // envp holds pointers into env's strings, so an entry must be taken again whenever its string
    // is reassigned, as is done below.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // writeFile paths lie under the sandbox root, so feedtool is given this file as dir +
    // "/feed.xml".
    ztest::writeFile("/feed.xml", "<rss version=\"2.0\"><channel><title>T</title></channel></rss>");
    const std::string sjis = "\x82\xa0", abc = "abc\n";
    struct Run {
        const char* program;
        std::vector<std::string> args;
        const std::string* input;
        std::string out;
    } runs[] = {
        {CODECTOOL_PATH, {"decode", "Shift_JIS"}, &sjis, "\xe3\x81\x82"},
        {CODECTOOL_PATH, {"decode", "windows-1252"}, &abc, "abc\n"},
        {CODECTOOL_PATH, {"list"}, nullptr, ""},
        {FEEDTOOL_PATH, {dir + "/feed.xml"}, nullptr, ""},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.args[0]);
        std::vector<std::string> args{run.program};
        args.insert(args.end(), run.args.begin(), run.args.end());
        ztest::RunOptions options;
        options.input = run.input;
        options.environment = envp.data();
        // 10 * 1024 = 10240 bytes, the same limit as ulimit -f 10 in 1024-byte blocks.
        options.fileSizeLimit = 10 * 1024;
        const ztest::ProgramRun r = ztest::runProgram(args, options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // An empty out means the output is not compared, as for list. feedtool's output is judged
        // by its rendered title instead.
        if (!run.out.empty()) {
            EXPECT_EQ(r.out, run.out);
        }
        if (run.program == std::string(FEEDTOOL_PATH)) {
            EXPECT_NE(r.out.find("<h2>T</h2>"), std::string::npos) << r.out;
        }
    }

    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard input is the pipe's read end, and the child closes its copy of the
    // write end. Only the parent then holds the write end, so the tool never sees end of input
    // while it waits.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    // TMPDIR now names an existing empty directory, so any file the tool made there would be
    // counted by entries.
    env[1] = "TMPDIR=" + tmp;
    // Assigning env[1] can move its characters, so envp[1] is taken again.
    envp[1] = env[1].data();
    char* const args[] = {const_cast<char*>(CODECTOOL_PATH), const_cast<char*>("decode"), const_cast<char*>("GBK"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, CODECTOOL_PATH, &actions, nullptr, args, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    auto entries = [&] {
        int n = 0;
        for (auto it = std::filesystem::directory_iterator(tmp); it != std::filesystem::directory_iterator(); ++it) ++n;
        return n;
    };
    ASSERT_EQ(::write(input[1], "a", 1), 1);  // read once the tool has started
    // Fifty checks 10 ms apart, about half a second, during which tmp must stay empty while the
    // tool waits for more input.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(entries(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The tool is killed while still waiting, so it gets no chance to tidy up as a normal exit
    // might.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // The child is reaped before the write end is closed, so end of input cannot let the tool
    // finish on its own first.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(input[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Even a killed run leaves nothing in tmp.
    EXPECT_EQ(entries(), 0);
}

// Without --content-type, the tool names the type it sniffed from the root element. A given feed
// type that parses is taken silently. Input that is not a feed, or does not parse as one, exits 0
// and is written out unchanged with a line saying so.
TEST(Feedtool, SniffsTheFeedTypeAndSaysWhenItPassesThrough) {
    const std::string dir = ztest::sandboxRoot();
    // An XML declaration and a comment come before the root element, so sniffing has to look past
    // them.
    ztest::writeFile("/atom.xml",
                     "<?xml version=\"1.0\"?>\n<!-- a feed -->\n<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom T</title>"
                     "<entry><title>E1</title><link href=\"http://x/1\"/></entry></feed>");
    ztest::writeFile("/rdf.xml",
                     "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
                     "<channel><title>RDF T</title></channel><item><title>I1</title></item></rdf:RDF>");
    ztest::writeFile("/rss.xml", "<rss version=\"2.0\"><channel><title>RSS T</title><item><title>I</title></item></channel></rss>");
    ztest::writeFile("/page.html", "<html><body>x</body></html>");
    // The file is cut off inside an item, so it cannot parse.
    ztest::writeFile("/bad.xml", "<rss version=\"2.0\"><channel><title>R</title><item>");
    const auto runs = ztest::checkToolCases(FEEDTOOL_PATH, {
        {{dir + "/atom.xml"}, 0, "feedtool: content type application/atom+xml (from the root element <feed>)"},
        {{dir + "/rdf.xml"}, 0, "feedtool: content type application/rss+xml; version=1.0 (from the root element <rdf:RDF>)"},
        {{dir + "/rss.xml"}, 0, "feedtool: content type application/rss+xml (from the root element <rss>)"},
        {{"--content-type", "application/atom+xml", dir + "/atom.xml"}, 0, ""},
        {{dir + "/page.html"}, 0, "feedtool: " + dir + "/page.html: the root element <html> is not a feed's: passed through unchanged"},
        {{"--content-type", "application/rss+xml", dir + "/bad.xml"}, 0,
         "feedtool: " + dir + "/bad.xml: does not parse as the feed its content type names: passed through unchanged"},
        {{"--content-type", "text/plain", dir + "/rss.xml"}, 0,
         "feedtool: " + dir + "/rss.xml: content type text/plain is not a feed's: passed through unchanged"},
        {{dir}, 1, "feedtool: " + dir + ": not a regular file"},
        {{"--url"}, 2, "feedtool: --url needs a value (feedtool --help says more)"},
        {{"--help"}, 0, ""},
    });
    EXPECT_NE(runs[0].out.find("<h2>Atom T</h2>"), std::string::npos) << runs[0].out;
    EXPECT_NE(runs[1].out.find("<h2>RDF T</h2>"), std::string::npos) << runs[1].out;
    EXPECT_NE(runs[2].out.find("<h2>RSS T</h2>"), std::string::npos) << runs[2].out;
    // Naming the type that sniffing would find gives the same output as sniffing it.
    EXPECT_EQ(runs[3].out, runs[0].out);
    EXPECT_EQ(runs[4].out, "<html><body>x</body></html>");
    EXPECT_EQ(runs[5].out, ztest::readFile("/bad.xml"));
    // The help output must name each of these options and the word default.
    for (const char* option : {"--content-type", "--url", "--headers", "default"})
        EXPECT_NE(runs.back().out.find(option), std::string::npos) << option;
}

}  // namespace
