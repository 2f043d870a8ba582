// The signals that end the simulator and the Java side by their own road (everything they made
// removed, a last line naming the signal): every signal whose default action ends a process and
// that a handler may take, less the faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT,
// SIGSYS: the simulator's fault handling takes those), SIGPIPE and SIGXFSZ (both programs ignore
// them: a write to a pipe without a reader, or past a file-size limit, is a failed write). The
// real-time signals are those from SIGRTMIN on: 32 and 33 below it are the C library's own (thread
// cancellation, set*id across threads; its sigaction and sigprocmask refuse them), left to it. The
// programs block them in every thread from the start of main (the threads they start inherit the
// mask) and take them from one thread (a signalfd, sigwait). Header only, shared by both programs.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <string>

namespace simhost {

inline sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                             SIGPOLL, SIGSTKFLT, SIGPWR})
        sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
    return set;
}

// Ignores SIGPIPE (a write to a pipe whose reader went away fails instead) and blocks the ending
// signals in the calling thread, whose threads to come inherit the mask; answers the set, for
// the one thread that takes them.
inline sigset_t blockEndingSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = endingSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// "SIGHUP", "SIGRTMIN+2".
inline std::string signalName(int signal) {
    if (const char* abbreviation = ::sigabbrev_np(signal)) return std::string("SIG") + abbreviation;
    if (signal >= SIGRTMIN && signal <= SIGRTMAX)
        return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    return "signal " + std::to_string(signal);
}

}  // namespace simhost
