// raise, over the signal actions and masks of the control blocks.
#include "zlibc/signal.h"

#include "zlibc/errno.h"
#include "zlibc/gate.h"
#include "zlibc/syscalls.h"

namespace zlibc {

int raise(int signal) {
    if (signal < 1 || signal > host::kMaxSignal) {
        set_errno(host::kEINVAL);
        return -1;
    }
    host::Tcb* thread = gate::tcb();
    host::Ucb* process = gate::ucb();
    if (thread == nullptr || process == nullptr) return -1;
    const std::uint32_t bit = 1u << signal;
    if ((thread->signalMask & bit) != 0) return 0;  // blocked: dropped, not kept pending
    const host::Word action = process->signalAction[signal];
    if (action == host::kSigDefault) sys_terminate(signal);
    if (action == host::kSigIgnore) return 0;
    const std::uint32_t saved = thread->signalMask;
    thread->signalMask = saved | process->signalMask[signal];
    reinterpret_cast<void (*)(int)>(action)(signal);
    thread->signalMask = saved;
    return 0;
}

}  // namespace zlibc
