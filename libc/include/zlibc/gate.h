// The system-call gate: the one way from the library to the host. Stubs (syscalls.h) call it;
// nothing above the stubs does.
#pragma once

#include <type_traits>

#include "zlibc/host_abi.h"

namespace zlibc::gate {

using host::Word;

// Calls the host's gate. When the host offers no gate the result is 0 and nothing is called;
// the next call looks the entry point up again.
Word call(std::uint32_t number, Word a0 = 0, Word a1 = 0, Word a2 = 0, Word a3 = 0,
          const Word* extra = nullptr);

// The calling thread's and the process's control blocks; null when the host offers none.
host::Tcb* tcb();
host::Ucb* ucb();

// Casts for stubs: an int result truncates the sign-extended word, a pointer result takes it whole.
inline int asInt(Word w) { return static_cast<int>(static_cast<std::intptr_t>(w)); }
template <typename T>
inline Word word(T v) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<Word>(v);
    else
        return static_cast<Word>(static_cast<std::intptr_t>(v));  // sign-extends negatives
}

}  // namespace zlibc::gate
