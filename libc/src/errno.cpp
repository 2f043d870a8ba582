/*
 * Keeps errno in the calling thread's control block, reached through the gate; without a block,
 * reads give 0 and writes are dropped.
 */
#include "zlibc/errno.h"

#include "zlibc/gate.h"

namespace zlibc {

std::int32_t* _last_error_accessor() {
    host::Tcb* t = gate::tcb();
    return t != nullptr ? &t->err : nullptr;
}

int get_errno() {
    const std::int32_t* e = _last_error_accessor();
    return e != nullptr ? *e : 0;
}

void set_errno(int value) {
    if (std::int32_t* e = _last_error_accessor()) *e = value;
}

}  // namespace zlibc
