// Signals over the host's signal tables (process control block) and thread signal masks.
#pragma once

namespace zlibc {

// Signals 1 to 31. A blocked signal is dropped (0). Default action: the process ends with the
// signal number as status; ignore: 0; a handler runs on the calling thread with its mask added
// to the thread's mask. -1 with errno 22 for a number outside 1 to 31.
int raise(int signal);

}  // namespace zlibc
