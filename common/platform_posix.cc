// POSIX implementation of platform.h.
#include "capacities.h"
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "command_text.h"
#include "request_scope.h"

extern char** environ;

namespace {

volatile std::sig_atomic_t g_stop_requested = 0;
// A pipe the stop handler writes one byte to and nobody reads: once a stop is asked for, its
// read end stays readable, so every wait that polls it ends, also one entered just after the
// flag was looked at. Both ends live as long as the process; -1 until install_stop_handler.
int g_stop_wake_read = -1;
volatile std::sig_atomic_t g_stop_wake_write = -1;
// The null device, which the stop handler puts in standard output's place. Standard output's
// open file is shared with the web server, so it is not ours to make non-blocking, and a write
// to a reader that never reads waits until a signal cuts it short: the stop signal cuts short a
// write already waiting, and a write that begins just after it goes to the null device at once.
volatile std::sig_atomic_t g_null_output = -1;

}  // namespace

const char k_path_separator = '/';
const bool k_case_blind_file_names = false;
const bool k_drive_letter_paths = false;

void set_binary_stdio() {}

namespace {

FileStatus status_of(const struct stat& st) {
    FileStatus status;
    status.is_directory = S_ISDIR(st.st_mode);
    status.is_regular = S_ISREG(st.st_mode);
    status.mtime_seconds = st.st_mtim.tv_sec;
    status.mtime_nanoseconds = st.st_mtim.tv_nsec;
    status.ctime_seconds = st.st_ctim.tv_sec;
    status.ctime_nanoseconds = st.st_ctim.tv_nsec;
    status.size = st.st_size;
    status.device = st.st_dev;
    status.inode = st.st_ino;
    return status;
}

}  // namespace

std::optional<FileStatus> file_status(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) {
        return std::nullopt;
    }
    return status_of(st);
}

namespace {

// The files held and how many may be: a hold beyond the budget gives none.
std::atomic<std::size_t> g_held_files{0};
std::atomic<std::size_t> g_held_file_budget{64};

}  // namespace

HeldFile::~HeldFile() {
    let_go();
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        let_go();
        file_ = std::move(other.file_);
    }
    return *this;
}

void HeldFile::let_go() {
    if (file_.is_open()) {
        file_.close();
        g_held_files.fetch_sub(1);
    }
}

HeldFile HeldFile::hold(const char* path) {
    if (g_held_files.fetch_add(1) >= g_held_file_budget.load()) {
        g_held_files.fetch_sub(1);
        return HeldFile();
    }
    FileDescriptor file(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.is_open()) {
        g_held_files.fetch_sub(1);
        return HeldFile();
    }
    return HeldFile(std::move(file));
}

std::optional<FileStatus> HeldFile::status() const {
    struct stat st;
    if (!file_.is_open() || ::fstat(file_.get(), &st) != 0) {
        return std::nullopt;
    }
    return status_of(st);
}

void set_held_file_budget(std::size_t files) {
    g_held_file_budget.store(files);
}

bool path_exists(const char* path) {
    return ::access(path, F_OK) == 0;
}

bool is_existing_directory(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void DirectoryListing::Closer::operator()(void* handle) const {
    ::closedir(static_cast<DIR*>(handle));
}

DirectoryListing::DirectoryListing(const char* path) : handle_(::opendir(path)) {}

const char* DirectoryListing::next_name() {
    if (!handle_) {
        return nullptr;
    }
    const dirent* entry = ::readdir(static_cast<DIR*>(handle_.get()));
    return entry ? entry->d_name : nullptr;
}

namespace {

// The environment of the current request (the process's own outside every request scope),
// without the variables `hidden` names.
std::vector<char*> child_environment(const HiddenVariable& hidden) {
    std::vector<char*> envp;
    auto take = [&](const char* entry) {
        const char* equals = std::strchr(entry, '=');
        if (!hidden(equals ? std::string_view(entry, equals - entry) : std::string_view(entry))) {
            envp.push_back(const_cast<char*>(entry));
        }
    };
    const RequestWorld* request = current_request();
    if (request != nullptr && request->environment != nullptr) {
        for (const std::string& entry : request->environment->entries()) {
            take(entry.c_str());
        }
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            take(*entry);
        }
    }
    envp.push_back(nullptr);
    return envp;
}

// The paths where `program` is looked for, as posix_spawnp and execvp look: itself when it holds a
// slash, else <dir>/<program> for every directory of PATH in order (an empty item names the
// current folder; without PATH, /bin and /usr/bin).
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    const char* path = request_variable("PATH");
    std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    for (;;) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (colon == std::string_view::npos) {
            return candidates;
        }
        dirs.remove_prefix(colon + 1);
    }
}

// What the child does between vfork and exec, prepared beforehand: it may only make system calls
// (no allocation, no locks, nothing written to memory it shares with this process).
struct ChildSetup {
    pid_t parent = 0;
    int output = -1;
    int input = -1;   // -1: the null device
    sigset_t mask{};  // the parent's signal mask, restored just before the exec
    std::vector<char*> candidates{};
    char** argv = nullptr;
    char** envp = nullptr;
    int error_report = -1;  // close-on-exec: the exec's errno is written here when it fails
};

// Ends a child that could not run the program, telling the parent why.
[[noreturn]] void fail_child(const ChildSetup& setup, int error) {
    static_cast<void>(::write(setup.error_report, &error, sizeof error));
    ::_exit(127);
}

// Makes `from` the child's descriptor `to`, open across the exec.
bool place_descriptor(int from, int to) {
    // dup2 clears close-on-exec on the copy, but does nothing when both are the same.
    return from == to ? ::fcntl(to, F_SETFD, 0) == 0 : ::dup2(from, to) == to;
}

// Runs in the child: never returns.
[[noreturn]] void become_child(const ChildSetup& setup) {
    // Ended with the program, also by a SIGKILL that leaves it no chance to end its children. A
    // parent that died before the request leaves the child with another parent: it ends at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail_child(setup, errno);
    }
    if (::getppid() != setup.parent) {
        ::_exit(127);
    }
    // A process group of its own, so it can be ended with everything it starts.
    ::setpgid(0, 0);
    // Caught signals would run this program's handlers until the exec; SIGPIPE, ignored here,
    // is at its default in the child.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action {};
        if (::sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
            (action.sa_handler != SIG_IGN || signal_number == SIGPIPE)) {
            action = {};
            action.sa_handler = SIG_DFL;
            ::sigaction(signal_number, &action, nullptr);
        }
    }
    const int input = setup.input >= 0 ? setup.input : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (input < 0 || discard < 0 || !place_descriptor(setup.output, STDOUT_FILENO) ||
        !place_descriptor(input, STDIN_FILENO) || !place_descriptor(discard, STDERR_FILENO)) {
        fail_child(setup, errno);
    }
    ::sigprocmask(SIG_SETMASK, &setup.mask, nullptr);
    int error = ENOENT;
    for (char* candidate : setup.candidates) {
        ::execve(candidate, setup.argv, setup.envp);
        // As execvp: a directory without the program is passed over, and so is one where it may
        // not be run (the first refusal is what is reported).
        if (errno == EACCES) {
            error = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            fail_child(setup, errno);
        }
    }
    fail_child(setup, error);
}

// Signals blocked in this process for a scope: no handler of this program runs in a child
// between its fork and its exec.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_SETMASK, &all, &previous_);
    }
    ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
    const sigset_t& previous() const { return previous_; }

private:
    sigset_t previous_;
};

// Runs `setup` in a new child; its process id once the exec succeeded, else nothing (a
// child that failed is reaped).
std::optional<pid_t> fork_and_exec(ChildSetup setup) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    FileDescriptor report_read(report[0]);
    FileDescriptor report_write(report[1]);
    setup.error_report = report_write.get();
    setup.parent = ::getpid();
    pid_t pid = -1;
    {
        const SignalsBlocked blocked;
        setup.mask = blocked.previous();
        // vfork, as posix_spawn does it: a fork would copy this process's page tables for a child
        // that replaces them at once, which costs a metrics request about 2.5 ms here. The child
        // borrows this memory until its exec, so it makes only system calls on what is prepared,
        // and runs with every signal blocked until its handlers are reset.
        pid = ::vfork();
        if (pid == 0) {
            become_child(setup);
        }
    }
    report_write.close();
    if (pid < 0) {
        return std::nullopt;
    }
    // Also made here, as shells do, so the group exists before the parent may end it.
    ::setpgid(pid, pid);
    // The report's pipe closes at the exec: bytes in it mean the child could not run the program.
    int error = 0;
    if (read_fd(report_read, reinterpret_cast<char*>(&error), sizeof error) > 0) {
        ChildProcess failed(pid, pid);
        return std::nullopt;
    }
    return pid;
}

// The stop descriptor of the current request, -1 outside every request scope.
int request_stop_descriptor() {
    const RequestWorld* request = current_request();
    return request != nullptr && request->stop != nullptr ? request->stop->descriptor() : -1;
}

bool child_has_ended(long pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Waits up to `timeout_ms` (negative: no limit) until `watched` reports an event (a descriptor
// of -1: none is watched) or the child `pid` ends (-1: no child); interrupted when a signal cuts
// it short, and at once after a stop was asked for. The child's end counts first.
InputWait wait_until(pollfd watched, long pid, int timeout_ms) {
    FileDescriptor process;
    if (pid > 0) {
        if (child_has_ended(pid)) {
            return InputWait::child_ended;
        }
        // A process descriptor becomes readable when the child ends: a timed wait without polling.
        process = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    }
    // Without process descriptors the child is looked at again after a short sleep.
    constexpr int k_recheck_ms = 10;
    const bool rechecking = pid > 0 && !process.is_open();
    const int slice = rechecking && (timeout_ms < 0 || timeout_ms > k_recheck_ms) ? k_recheck_ms : timeout_ms;
    pollfd fds[4] = {
        watched, {process.get(), POLLIN, 0}, {g_stop_wake_read, POLLIN, 0}, {request_stop_descriptor(), POLLIN, 0}};
    const int rc = ::poll(fds, 4, slice);
    if (rc < 0 || fds[2].revents != 0 || fds[3].revents != 0) {
        return InputWait::interrupted;
    }
    if (fds[1].revents != 0 || (rechecking && child_has_ended(pid))) {
        return InputWait::child_ended;
    }
    if (fds[0].revents != 0) {
        return InputWait::ready;
    }
    return slice == timeout_ms ? InputWait::timed_out : InputWait::interrupted;
}

// Writes all of `bytes` to `fd`, a descriptor that never blocks, waiting for room only until a
// stop is asked for; false when not every byte was written.
bool write_until_stopped(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        if (stop_requested()) {
            return false;
        }
        if (wait_until({fd, POLLOUT, 0}, -1, -1) != InputWait::ready) {
            continue;
        }
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool FileDescriptor::close() {
    if (fd_ < 0) {
        return true;
    }
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
}

bool same_variable_name(std::string_view a, std::string_view b) {
    return a == b;
}

std::optional<SpawnedChild> spawn_child(const std::vector<std::string>& argv, const HiddenVariable& hidden,
                                        std::string_view input) {
    if (argv.empty() || input.size() > k_max_child_input_bytes) {
        return std::nullopt;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    FileDescriptor read_end(pipe_fds[0]);
    FileDescriptor write_end(pipe_fds[1]);
    FileDescriptor input_read;
    FileDescriptor input_write;
    if (!input.empty()) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            return std::nullopt;
        }
        // Only our end waits without blocking; the child's end is a plain blocking pipe.
        ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
        input_read = FileDescriptor(pipe_fds[0]);
        input_write = FileDescriptor(pipe_fds[1]);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp = child_environment(hidden);
    std::vector<std::string> candidates = program_candidates(argv[0]);
    ChildSetup setup{.output = write_end.get(), .input = input_read.get(), .argv = args.data(), .envp = envp.data()};
    for (std::string& candidate : candidates) {
        setup.candidates.push_back(candidate.data());
    }
    const std::optional<pid_t> pid = fork_and_exec(std::move(setup));
    write_end.close();
    input_read.close();
    if (!pid) {
        return std::nullopt;
    }
    // The child leads its own process group, whose id is its process id.
    SpawnedChild child{std::move(read_end), ChildProcess(*pid, *pid)};
    // A child that ends before reading makes the write fail; it then simply gets no input.
    write_until_stopped(input_write.get(), input);
    return child;
}

std::optional<SpawnedChild> spawn_command_text(const std::string& text, const HiddenVariable& hidden) {
    return spawn_child({"/bin/sh", "-c", text}, hidden);
}

std::optional<std::string> tool_command_text(std::string_view tool_path, std::string_view arguments) {
    return posix_tool_command(tool_path, arguments);
}

bool names_device(std::string_view) {
    return false;
}

void ChildProcess::kill_group() {
    if (process_ != k_none) {
        ::kill(-static_cast<pid_t>(group_), SIGKILL);
    }
}

bool ChildProcess::wait_for_end(int timeout_ms) {
    return process_ == k_none || wait_until({-1, 0, 0}, process_, timeout_ms) == InputWait::child_ended;
}

int ChildProcess::reap() {
    if (process_ == k_none) {
        return -1;
    }
    const auto pid = static_cast<pid_t>(std::exchange(process_, k_none));
    group_ = k_none;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

InputWait wait_for_input(const FileDescriptor& file, const ChildProcess& child, int timeout_ms) {
    return wait_until({file.get(), POLLIN, 0}, child.process_, timeout_ms);
}

std::size_t bytes_waiting(const FileDescriptor& file) {
    int count = 0;
    return ::ioctl(file.get(), FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

namespace {

// `file` as a RegularFile when, by its own status, it is one.
std::optional<RegularFile> regular_file_of(FileDescriptor file) {
    struct stat st;
    if (!file.is_open() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return RegularFile{std::move(file), status_of(st)};
}

}  // namespace

std::optional<RegularFile> open_regular_file(const char* path, LastLink last_link) {
    const int no_link = last_link == LastLink::refused ? O_NOFOLLOW : 0;
    return regular_file_of(FileDescriptor(::open(path, O_RDONLY | O_NONBLOCK | no_link | O_CLOEXEC)));
}

long read_fd(const FileDescriptor& file, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, size);
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

bool make_directory(const char* path, unsigned mode) {
    return ::mkdir(path, static_cast<mode_t>(mode)) == 0;
}

namespace {

// Writes every byte of `content`, retrying on EINTR; false on an error.
bool write_all(const FileDescriptor& file, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<RegularFile> PrivateFolder::open_file(std::string_view name) const {
    return regular_file_of(FileDescriptor(
        ::openat(folder_.get(), std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)));
}

bool PrivateFolder::write_file(std::string_view name, std::string_view content) const {
    const std::string file_name(name);
    FileDescriptor file(::openat(folder_.get(), file_name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.is_open()) {
        return false;
    }
    const bool written = write_all(file, content);
    if (!file.close() || !written) {
        remove(name);
        return false;
    }
    return true;
}

bool PrivateFolder::rename(std::string_view from, std::string_view to) const {
    return ::renameat(folder_.get(), std::string(from).c_str(), folder_.get(), std::string(to).c_str()) == 0;
}

void PrivateFolder::remove(std::string_view name) const {
    ::unlinkat(folder_.get(), std::string(name).c_str(), 0);
}

std::optional<PrivateFolder> open_private_directory(const char* path) {
    FileDescriptor folder(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!folder.is_open() || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    return PrivateFolder(std::move(folder));
}

std::optional<std::string> current_directory() {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

long process_id() {
    return static_cast<long>(::getpid());
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(::time(nullptr));
}

std::optional<std::pair<FileDescriptor, FileDescriptor>> make_wake_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    return std::pair{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

void wake_pipe_signal(const FileDescriptor& write_end) {
    const ssize_t ignored = ::write(write_end.get(), "", 1);
    static_cast<void>(ignored);
}

namespace {

void on_stop_signal(int) {
    g_stop_requested = 1;
    // The flag alone can come just after a wait's caller looked at it; the wake reaches the wait.
    const int saved_errno = errno;
    const ssize_t ignored = ::write(g_stop_wake_write, "", 1);
    static_cast<void>(ignored);
    if (g_null_output >= 0) {
        ::dup2(g_null_output, STDOUT_FILENO);
    }
    errno = saved_errno;
}

}  // namespace

bool stop_requested() {
    const RequestWorld* request = current_request();
    return g_stop_requested != 0 || (request != nullptr && request->stop != nullptr && request->stop->requested());
}

int stop_wake_descriptor() {
    return g_stop_wake_read;
}

bool standard_output_gone() {
    if (const RequestWorld* request = current_request(); request != nullptr && request->output != nullptr) {
        return request->output->gone();
    }
    pollfd output{STDOUT_FILENO, 0, 0};
    return ::poll(&output, 1, 0) > 0 && (output.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void install_stop_handler() {
    int ends[2];
    if (g_stop_wake_read < 0 && ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_stop_wake_read = ends[0];
        g_stop_wake_write = ends[1];
    }
    if (g_null_output < 0) {
        g_null_output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    // No SA_RESTART: a signal cuts a blocking call short, so the stop is seen.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal_number, &action, nullptr);
    }
}

bool write_standard_output(std::string_view bytes) {
    if (const RequestWorld* request = current_request(); request != nullptr && request->output != nullptr) {
        return !stop_requested() && request->output->write(bytes) && !stop_requested();
    }
    // Plain blocking writes of everything left: after a stop none can wait (see g_null_output).
    while (!bytes.empty() && !stop_requested()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty() && !stop_requested();
}

void ignore_broken_pipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

void keep_freed_heap() {
    constexpr int k_kept_heap_bytes = 256 * 1024;
    ::mallopt(M_TRIM_THRESHOLD, k_kept_heap_bytes);
}

void share_one_heap_among_threads() {
    ::mallopt(M_ARENA_MAX, 1);
}
