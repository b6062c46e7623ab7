// POSIX implementation of platform.h.
#include "capacities.h"
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "command_text.h"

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

std::optional<FileStatus> opened_file_status(const FileDescriptor& file) {
    struct stat st;
    if (!file.is_open() || ::fstat(file.get(), &st) != 0) {
        return std::nullopt;
    }
    return status_of(st);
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

std::vector<char*> child_environment(const HiddenVariable& hidden) {
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (!hidden(equals ? std::string_view(*entry, equals - *entry) : std::string_view(*entry))) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(nullptr);
    return envp;
}

// Every directory of PATH (empty items name the current one), in order: where a bare program
// name is looked for, as posix_spawnp and execvp look for it.
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    const char* path = std::getenv("PATH");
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

// What the child does between fork and exec, prepared beforehand: it may only make calls that
// are safe after a fork (no allocation, no locks).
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
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != setup.parent) {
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

// Forks and runs `setup` in the child; its process id once the exec succeeded, else nothing (a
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
        pid = ::fork();
        if (pid == 0) {
            become_child(setup);
        }
    }
    report_write.close();
    if (pid < 0) {
        return std::nullopt;
    }
    // The report's pipe closes at the exec: bytes in it mean the child could not run the program.
    int error = 0;
    if (read_fd(report_read, reinterpret_cast<char*>(&error), sizeof error) > 0) {
        ChildProcess failed(pid, pid);
        return std::nullopt;
    }
    return pid;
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
    pollfd fds[3] = {watched, {process.get(), POLLIN, 0}, {g_stop_wake_read, POLLIN, 0}};
    const int rc = ::poll(fds, 3, slice);
    if (rc < 0 || fds[2].revents != 0) {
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
    return RegularFile{std::move(file), static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec)};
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
    return g_stop_requested != 0;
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

// Waiting for a file change: inotify on the file's directory, and poll(2) on it and standard output.

namespace {

// The kinds of event that mean a complete new version of the name is in place.
constexpr std::uint32_t k_new_version_events = IN_CLOSE_WRITE | IN_MOVED_TO;
// A writer truncated or wrote the file: a new version is on its way but not complete yet.
constexpr std::uint32_t k_write_events = IN_MODIFY;
// The watched directory itself is gone from its path: no event for the name can come any more.
constexpr std::uint32_t k_directory_gone_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// The last component of `path`.
std::string_view file_name_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The directory part of `path`, "." when it has none.
std::string directory_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// A writer silent this long without closing the file is taken to be done with it.
constexpr std::chrono::seconds k_quiet_writer{1};

// Notifications that change what a path names (a write changes only a file's content).
constexpr std::uint32_t k_name_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
// What a followed folder asks for; writes only where the search read a file, so a folder whose
// other files are busy does not wake the stream.
constexpr std::uint32_t k_search_folder_events = k_name_events | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t k_content_events = IN_MODIFY | IN_CLOSE_WRITE;
// Reads of queued notifications in one go: a writer busy in a watched folder cannot hold the
// stream in a loop of reads; what is left is read at the next wait.
constexpr int k_max_event_reads = 16;

// `path` without the slashes that end it (a lone "/" stays).
std::string_view without_final_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

}  // namespace

// The folders a search looked into, by watch number, with the names in each that matter.
struct FileChangeWatch::SearchInputs {
    struct Folder {
        bool all_names = false;
        // Writes to the folder's files are reported too.
        bool writes_watched = false;
        std::unordered_set<std::string> names;
        // Names whose file's content the search read.
        std::unordered_set<std::string> files;
    };
    std::unordered_map<int, Folder> folders;
    // Folder path as the search named it: its watch number, or -1 while the folder is missing
    // (its name is then followed in the nearest folder that exists).
    std::unordered_map<std::string, int> followed;
    // Nothing is followed yet, or something the search looked at may have changed.
    bool changed = true;
    // A name changed: the followed paths may name other folders now.
    bool stale = false;

    void lose_track() { changed = stale = true; }
    enum class Follow { name, file, folder };
    // Follows `path` as `what` says, on the watch `fd`.
    void follow(int fd, std::string_view path, Follow what);
    // Takes one notification of the watch.
    void note(const inotify_event& event);
    // The followed entry of `folder`, watching it first when new; nothing when it is missing.
    Folder* folder_entry(int fd, const std::string& folder);
};

void FileChangeWatch::SearchInputsDeleter::operator()(SearchInputs* inputs) const {
    delete inputs;
}

void FileChangeWatch::SearchInputs::note(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        lose_track();
        return;
    }
    const auto found = folders.find(event.wd);
    if (found == folders.end()) {
        return;
    }
    if (event.len == 0 || event.name[0] == '\0') {
        // The folder itself was changed, moved, removed or unmounted.
        lose_track();
        return;
    }
    const Folder& folder = found->second;
    const std::string name(event.name);
    const bool is_file = folder.files.count(name) != 0;
    if (!folder.all_names && !is_file && folder.names.count(name) == 0) {
        return;
    }
    if ((event.mask & k_name_events) != 0) {
        lose_track();
    } else if (is_file && (event.mask & k_content_events) != 0) {
        changed = true;
    }
}

FileChangeWatch::SearchInputs::Folder* FileChangeWatch::SearchInputs::folder_entry(int fd, const std::string& folder) {
    if (const auto known = followed.find(folder); known != followed.end()) {
        return known->second < 0 ? nullptr : &folders[known->second];
    }
    // Added to any watch the file's own folder has, never replacing it.
    const int wd = ::inotify_add_watch(fd, folder.c_str(), k_search_folder_events | IN_ONLYDIR | IN_MASK_ADD);
    if (wd >= 0) {
        followed.emplace(folder, wd);
        return &folders[wd];
    }
    const std::string up = directory_of(folder);
    if ((errno != ENOENT && errno != ENOTDIR) || up == folder) {
        // No watch left, no access, or nothing up the path exists: the search cannot be followed.
        lose_track();
        return nullptr;
    }
    if (Folder* above = folder_entry(fd, up)) {
        above->names.emplace(file_name_of(folder));
    }
    followed.emplace(folder, -1);
    return nullptr;
}

void FileChangeWatch::SearchInputs::follow(int fd, std::string_view path, Follow what) {
    path = without_final_slashes(path);
    const std::string name(file_name_of(path));
    const std::string holder_path = directory_of(path);
    if (Folder* holder = folder_entry(fd, holder_path)) {
        (what == Follow::file ? holder->files : holder->names).insert(name);
        if (what == Follow::file && !holder->writes_watched) {
            // The same folder must answer: one replaced since its first watch is not followed.
            const int wd = ::inotify_add_watch(fd, holder_path.c_str(), k_content_events | IN_ONLYDIR | IN_MASK_ADD);
            holder->writes_watched = wd >= 0 && wd == followed[holder_path];
            if (!holder->writes_watched) {
                lose_track();
            }
        }
    }
    if (what == Follow::folder) {
        if (Folder* folder = folder_entry(fd, std::string(path))) {
            folder->all_names = true;
        }
    }
}

void FileChangeWatch::drain() {
    bool directory_gone = false;
    const std::string_view name = file_name_of(path_);
    alignas(inotify_event) char buffer[4096];
    for (int reads = 0;; ++reads) {
        if (reads == k_max_event_reads) {
            // Some notifications wait unread: the search cannot be taken as unchanged.
            if (search_) {
                search_->changed = true;
            }
            break;
        }
        const ssize_t length = ::read(static_cast<int>(handle_), buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (search_) {
                search_->note(*event);
            }
            const bool overflow = (event->mask & IN_Q_OVERFLOW) != 0;
            if (event->wd != file_watch_id_ && !overflow) {
                continue;
            }
            const bool for_name = event->len > 0 && event->name == name;
            if (overflow || (for_name && (event->mask & k_new_version_events) != 0)) {
                file_changed_pending_ = true;
                write_in_progress_ = false;
            } else if (for_name && (event->mask & k_write_events) != 0) {
                write_in_progress_ = true;
                last_write_ = std::chrono::steady_clock::now();
            }
            directory_gone = directory_gone || (event->mask & k_directory_gone_events) != 0;
        }
    }
    if (directory_gone) {
        release();
    }
}

FileChangeWatch::FileChangeWatch(const std::string& file_path) : path_(file_path) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::string directory = directory_of(file_path);
    file_watch_id_ = ::inotify_add_watch(
        fd, directory.c_str(), k_new_version_events | k_write_events | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (file_watch_id_ < 0) {
        ::close(fd);
        return;
    }
    handle_ = fd;
}

void FileChangeWatch::release() {
    if (handle_ != k_no_handle) {
        ::close(static_cast<int>(handle_));
        handle_ = k_no_handle;
    }
    file_watch_id_ = -1;
    write_in_progress_ = false;
    search_.reset();
}

bool FileChangeWatch::write_in_progress() const {
    return write_in_progress_ && std::chrono::steady_clock::now() - last_write_ < k_quiet_writer;
}

WaitResult FileChangeWatch::wait(unsigned milliseconds) {
    if (std::exchange(file_changed_pending_, false)) {
        return WaitResult::file_changed;
    }
    // No events asked of standard output: poll reports only its error and hang-up conditions.
    // Without a watch its slot holds -1, which poll passes over.
    pollfd fds[3] = {{STDOUT_FILENO, 0, 0}, {static_cast<int>(handle_), POLLIN, 0}, {g_stop_wake_read, POLLIN, 0}};
    int timeout = static_cast<int>(std::min(milliseconds, static_cast<unsigned>(INT32_MAX)));
    // A signal or a stop cuts the wait short on purpose: the caller looks at its stop flag next.
    if (::poll(fds, 3, timeout) <= 0 || fds[2].revents != 0) {
        return WaitResult::timed_out;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return WaitResult::output_closed;
    }
    if ((fds[1].revents & POLLIN) == 0) {
        return WaitResult::timed_out;
    }
    drain();
    return std::exchange(file_changed_pending_, false) ? WaitResult::file_changed : WaitResult::timed_out;
}

void FileChangeWatch::begin_search(bool forget) {
    drain();
    if (!is_active()) {
        // No watch, or the file's folder went while draining and the watch with it.
        return;
    }
    if (search_ && (forget || search_->stale)) {
        for (const auto& [wd, folder] : search_->folders) {
            // The file's own folder keeps its watch; the search's events on it are passed over.
            if (wd != file_watch_id_) {
                ::inotify_rm_watch(static_cast<int>(handle_), wd);
            }
        }
        search_.reset();
    }
    if (!search_) {
        search_.reset(new SearchInputs);
    }
    search_->changed = false;
}

void FileChangeWatch::follow_name(const std::string& path) {
    if (search_) {
        search_->follow(static_cast<int>(handle_), path, SearchInputs::Follow::name);
    }
}

void FileChangeWatch::follow_file(const std::string& path) {
    if (search_) {
        search_->follow(static_cast<int>(handle_), path, SearchInputs::Follow::file);
    }
}

void FileChangeWatch::follow_folder(const std::string& folder) {
    if (search_) {
        search_->follow(static_cast<int>(handle_), folder, SearchInputs::Follow::folder);
    }
}

void FileChangeWatch::follow_nothing() {
    if (search_) {
        search_->changed = true;
    }
}

bool FileChangeWatch::search_changed() {
    // Without a watch there is no search either (release drops it), also when the drain ends it.
    drain();
    return !search_ || search_->changed;
}
