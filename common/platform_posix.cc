// POSIX implementation of platform.h.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

extern char** environ;

const char k_path_separator = '/';

void set_binary_stdio() {}

std::optional<FileStatus> file_status(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) {
        return std::nullopt;
    }
    FileStatus status;
    status.is_directory = S_ISDIR(st.st_mode);
    status.is_regular = S_ISREG(st.st_mode);
    status.mtime_seconds = st.st_mtim.tv_sec;
    status.mtime_nanoseconds = st.st_mtim.tv_nsec;
    status.size = st.st_size;
    status.device = st.st_dev;
    status.inode = st.st_ino;
    return status;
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

bool is_removed(const char* assignment, const std::vector<std::string>& removed_env) {
    const char* equals = std::strchr(assignment, '=');
    std::string_view name = equals ? std::string_view(assignment, equals - assignment) : assignment;
    for (const std::string& removed : removed_env) {
        if (name == removed) {
            return true;
        }
    }
    return false;
}

std::vector<char*> child_environment(const std::vector<std::string>& removed_env) {
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!is_removed(*entry, removed_env)) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(nullptr);
    return envp;
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Children start in a process group of their own, with SIGPIPE at its default even when this
// process ignores it.
class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setpgroup(&attributes_, 0);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace

bool FileDescriptor::close() {
    if (fd_ < 0) {
        return true;
    }
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
}

std::optional<SpawnedChild> spawn_child(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& removed_env, std::string_view input) {
    // The input must fit the pipe, so writing it never waits on the child.
    constexpr std::size_t k_max_input_bytes = 64 * 1024;
    if (argv.empty() || input.size() > k_max_input_bytes) {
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
        input_read = FileDescriptor(pipe_fds[0]);
        input_write = FileDescriptor(pipe_fds[1]);
    }
    // A roomier pipe lets a child with much to say (a large metrics body) run ahead with fewer
    // switches between it and us; pages are taken only as used, and a refusal only costs speed.
    constexpr int k_child_pipe_bytes = 1 << 20;
    ::fcntl(read_end.get(), F_SETPIPE_SZ, k_child_pipe_bytes);
    SpawnActions actions;
    // dup2 clears close-on-exec on the copy, so only the child's own ends survive the exec.
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    if (input_read.is_open()) {
        ::posix_spawn_file_actions_adddup2(actions.get(), input_read.get(), STDIN_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp = child_environment(removed_env);

    SpawnAttributes attributes;
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), envp.data());
    write_end.close();
    input_read.close();
    if (rc != 0) {
        return std::nullopt;
    }
    // A child that ends before reading makes the write fail; it then simply gets no input.
    for (std::size_t done = 0; done < input.size();) {
        const ssize_t n = ::write(input_write.get(), input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return SpawnedChild{std::move(read_end), static_cast<long>(pid)};
}

std::optional<SpawnedChild> spawn_command_text(const std::string& text, const std::vector<std::string>& removed_env) {
    return spawn_child({"/bin/sh", "-c", text}, removed_env);
}

int wait_child(long pid) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_for_child_end(long pid, int timeout_ms) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        return true;
    }
    // A process descriptor becomes readable when the child ends: a timed wait without polling.
    const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!process.is_open()) {
        // Without process descriptors: look again after a short sleep.
        constexpr int k_recheck_ms = 10;
        ::poll(nullptr, 0, timeout_ms < 0 ? k_recheck_ms : std::min(timeout_ms, k_recheck_ms));
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    }
    pollfd ready{process.get(), POLLIN, 0};
    return ::poll(&ready, 1, timeout_ms) > 0;
}

void kill_child_group(long pid) {
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

InputWait wait_for_input(const FileDescriptor& file, int timeout_ms) {
    pollfd ready{file.get(), POLLIN, 0};
    const int rc = ::poll(&ready, 1, timeout_ms);
    if (rc > 0) {
        return InputWait::ready;
    }
    return rc == 0 ? InputWait::timed_out : InputWait::interrupted;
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

volatile std::sig_atomic_t g_stop_requested = 0;

void on_stop_signal(int) {
    g_stop_requested = 1;
}

}  // namespace

bool stop_requested() {
    return g_stop_requested != 0;
}

void install_stop_handler() {
    // No SA_RESTART: a signal cuts a wait for a child or its output short, so the stop is seen.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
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

// What one look at the queued events found.
struct DrainResult {
    bool changed = false;          // a new version of the name, or an overflow that may have hidden one
    bool directory_gone = false;   // no event for the name can come any more
};

// A writer silent this long without closing the file is taken to be done with it.
constexpr std::chrono::seconds k_quiet_writer{1};

// Reads every queued event of the watch `fd` for the file `name`; `writing` follows whether the
// last event for the name was a write rather than a complete version, `last_write` when it came.
DrainResult drain_events(int fd, std::string_view name, bool& writing,
                         std::chrono::steady_clock::time_point& last_write) {
    DrainResult result;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t length = ::read(fd, buffer, sizeof buffer);
        if (length <= 0) {
            return result;
        }
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            bool for_name = event->len > 0 && event->name == name;
            if ((event->mask & IN_Q_OVERFLOW) != 0 || (for_name && (event->mask & k_new_version_events) != 0)) {
                result.changed = true;
                writing = false;
            } else if (for_name && (event->mask & k_write_events) != 0) {
                writing = true;
                last_write = std::chrono::steady_clock::now();
            }
            if ((event->mask & k_directory_gone_events) != 0) {
                result.directory_gone = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

}  // namespace

FileChangeWatch::FileChangeWatch(const std::string& file_path) : path_(file_path) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::string directory = directory_of(file_path);
    if (::inotify_add_watch(fd, directory.c_str(), k_new_version_events | k_write_events | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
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
    write_in_progress_ = false;
}

bool FileChangeWatch::write_in_progress() const {
    return write_in_progress_ && std::chrono::steady_clock::now() - last_write_ < k_quiet_writer;
}

WaitResult FileChangeWatch::wait(unsigned milliseconds) {
    // No events asked of standard output: poll reports only its error and hang-up conditions.
    pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {static_cast<int>(handle_), POLLIN, 0}};
    nfds_t count = is_active() ? 2 : 1;
    int timeout = static_cast<int>(std::min(milliseconds, static_cast<unsigned>(INT32_MAX)));
    // A signal cuts the wait short on purpose: the caller looks at its stop flag next.
    if (::poll(fds, count, timeout) <= 0) {
        return WaitResult::timed_out;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return WaitResult::output_closed;
    }
    if (count < 2 || (fds[1].revents & POLLIN) == 0) {
        return WaitResult::timed_out;
    }
    DrainResult drained = drain_events(static_cast<int>(handle_), file_name_of(path_), write_in_progress_, last_write_);
    if (drained.directory_gone) {
        release();
    }
    return drained.changed ? WaitResult::file_changed : WaitResult::timed_out;
}
