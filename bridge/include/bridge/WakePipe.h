// The host objects a bridge needs before it opens its channel: the directories "/sys",
// "/sys/fifo" and "/sys/sem", and its wake-up pipe, a named pipe "/sys/fifo/bridge_<type>_<pid>"
// (both in hexadecimal) through which the worker thread wakes the main thread's event loop: the
// read end is the descriptor the multiplexer polls, the bytes carry no meaning.
#pragma once

namespace hollowreed::bridge {

// Creates the three directories (mode 0700; one that exists counts as created). False after
// logging "failed to create <label>: <errno>".
bool createBridgeDirectories();

class WakePipe {
public:
    WakePipe() = default;
    ~WakePipe() { close(); }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // Creates the pipe (mode 0600) and opens its read end and its write end, both non-blocking.
    // False after logging the reason; what was made is taken down again. The suffix ends the
    // name of a second pipe of the same bridge.
    bool open(int type, int pid, const char* suffix = "");
    // Closes both ends and removes the pipe.
    void close();

    // One non-blocking write of 'x'; a full pipe is ignored.
    void wake();
    // Reads and drops up to 16 bytes.
    void drain();

    int readFd() const { return readFd_; }
    int writeFd() const { return writeFd_; }
    const char* name() const { return name_; }

private:
    char name_[48] = {};
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace hollowreed::bridge
