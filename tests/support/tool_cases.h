// A table of runs of one program as a person makes them: each row's arguments, the exit code and
// the one line it must print on stderr (none when empty), optionally under a file-size limit
// (ulimit -f, a full device), with standard input (or a path it comes from), or with standard
// output going to a file (such as /dev/full).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace ztest {

struct ToolCase {
    std::vector<std::string> args;
    int exit;
    std::string errLine;
    rlim_t fileSizeLimit = 0;
    const std::string* input = nullptr;
    const char* outputPath = nullptr;
    const char* inputPath = nullptr;
};

// Runs every row; answers the runs (for checks of their output).
inline std::vector<ProgramRun> checkToolCases(const std::string& program, const std::vector<ToolCase>& cases) {
    std::vector<ProgramRun> runs;
    for (const ToolCase& c : cases) {
        std::string trace = program;
        for (const std::string& a : c.args) trace += " " + a;
        SCOPED_TRACE(trace);
        std::vector<std::string> args{program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions options;
        options.fileSizeLimit = c.fileSizeLimit;
        options.input = c.input;
        options.outputPath = c.outputPath;
        options.inputPath = c.inputPath;
        runs.push_back(runProgram(args, options));
        EXPECT_EQ(runs.back().exitCode, c.exit) << runs.back().err;
        EXPECT_EQ(runs.back().err, c.errLine.empty() ? "" : c.errLine + "\n");
    }
    return runs;
}

}  // namespace ztest
