// errno: word 0 of the calling thread's control block. There is no other copy; every read and
// write goes through the host's GetTcb.
#pragma once

#include <cstdint>

namespace zlibc {

// The address of the calling thread's errno (which is the address of its control block); null
// when the host offers no control block.
std::int32_t* _last_error_accessor();

// The calling thread's errno; 0 (read) or nothing (write) without a host.
int get_errno();
void set_errno(int value);

}  // namespace zlibc
