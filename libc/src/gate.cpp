#include "zlibc/gate.h"

#include <dlfcn.h>

#include <atomic>

namespace zlibc::gate {
namespace {

// One cached pointer per entry point, empty at load. Filled without a lock: threads that race
// store the same value. An entry point that cannot be found leaves the cache empty, so the next
// call looks again.
template <typename Fn>
Fn lookup(std::atomic<Fn>& cache, const char* name) {
    Fn fn = cache.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
        if (fn != nullptr) cache.store(fn, std::memory_order_release);
    }
    return fn;
}

using UcbFn = host::Ucb* (*)();
using TcbFn = host::Tcb* (*)();

std::atomic<host::GateFn> gGate{nullptr};
std::atomic<UcbFn> gUcb{nullptr};
std::atomic<TcbFn> gTcb{nullptr};

}  // namespace

Word call(std::uint32_t number, Word a0, Word a1, Word a2, Word a3, const Word* extra) {
    host::GateFn fn = lookup(gGate, host::kGateName);
    return fn != nullptr ? fn(a0, a1, a2, a3, number, extra) : 0;
}

host::Tcb* tcb() {
    TcbFn fn = lookup(gTcb, host::kTcbName);
    return fn != nullptr ? fn() : nullptr;
}

host::Ucb* ucb() {
    UcbFn fn = lookup(gUcb, host::kUcbName);
    return fn != nullptr ? fn() : nullptr;
}

}  // namespace zlibc::gate

// The system's exported data word; nothing in the library reads it.
extern "C" const int OSNDKApiVersion = 1;
