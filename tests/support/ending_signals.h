// The signals a terminal, a shell or a tool may send the simulator and the Java side that would end
// a process by their default action (a closed terminal's SIGHUP, Ctrl-\'s SIGQUIT, kill -USR1,
// a CPU-time limit's SIGXCPU, ...), with the name each program's last line gives.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace ztest {

struct NamedSignal {
    int signal;
    std::string name;
};

inline std::vector<NamedSignal> endingSignals() {
    return {{SIGTERM, "SIGTERM"},     {SIGINT, "SIGINT"},       {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
            {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
            {SIGPROF, "SIGPROF"},     {SIGXCPU, "SIGXCPU"},     {SIGIO, "SIGPOLL"},   {SIGSTKFLT, "SIGSTKFLT"},
            {SIGPWR, "SIGPWR"},       {SIGRTMIN, "SIGRTMIN"},   {SIGRTMIN + 3, "SIGRTMIN+3"},
            {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)}};
}

// What a test sends a running program, and the signal its last line then names: each ending
// signal alone, and each of the two that change nothing (a write to a pipe without a reader, or
// past a file-size limit, is a failed write) followed by SIGTERM, which is then what ends it.
struct SignalCase {
    std::vector<int> sent;
    std::string named;
};
inline std::vector<SignalCase> signalCases() {
    std::vector<SignalCase> cases;
    for (const NamedSignal& e : endingSignals()) cases.push_back({{e.signal}, e.name});
    for (const int ignored : {SIGPIPE, SIGXFSZ}) cases.push_back({{ignored, SIGTERM}, "SIGTERM"});
    return cases;
}

}  // namespace ztest
