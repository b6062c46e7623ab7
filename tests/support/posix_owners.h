// Owners of what the POSIX test helpers hold: a file descriptor, a started child process and its
// output pipes, each released on every path.
#pragma once

#include <sys/types.h>

#include <optional>

namespace test_support {

// Closes the descriptor it holds when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release();

private:
    int fd_ = -1;
};

// A started child process: killed and reaped when it goes unless it was reaped before, so no
// child outlives its test and no process id is signalled after it may have been reused.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Sends `signal_number` while the child has not been reaped.
    void signal(int signal_number) const;
    // The child's wait status once it has ended, without waiting; nothing while it runs.
    std::optional<int> try_reap();
    // Waits for the child to end; its wait status.
    int reap();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A started program with our ends of its output pipes.
struct Started {
    ChildProcess process;
    UniqueFd out;
    UniqueFd err;
};

}  // namespace test_support
