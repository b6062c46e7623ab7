// POSIX implementation of platform.h.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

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

// Children start with SIGPIPE at its default even when this process ignores it.
class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace

std::optional<SpawnedChild> spawn_child(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& removed_env,
                                        bool discard_stderr) {
    if (argv.empty()) {
        return std::nullopt;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    // A roomier pipe lets a child with much to say (a large metrics body) run ahead with fewer
    // switches between it and us; pages are taken only as used, and a refusal only costs speed.
    constexpr int k_child_pipe_bytes = 1 << 20;
    ::fcntl(pipe_fds[0], F_SETPIPE_SZ, k_child_pipe_bytes);
    SpawnActions actions;
    // dup2 clears close-on-exec on the copy, so only the child's stdout survives the exec.
    ::posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);
    if (discard_stderr) {
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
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
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    return SpawnedChild{pipe_fds[0], static_cast<long>(pid)};
}

std::optional<SpawnedChild> spawn_command_text(const std::string& text) {
    return spawn_child({"/bin/sh", "-c", text}, {}, false);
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

int open_for_reading(const char* path) {
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

long read_fd(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

void close_fd(int fd) {
    ::close(fd);
}

bool make_directory(const char* path, unsigned mode) {
    return ::mkdir(path, static_cast<mode_t>(mode)) == 0;
}

bool write_new_file(const char* path, std::string_view content) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool written = true;
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        written = false;
    }
    if (!written) {
        ::unlink(path);
    }
    return written;
}

bool rename_replacing(const char* from, const char* to) {
    return ::rename(from, to) == 0;
}

void remove_file(const char* path) {
    ::unlink(path);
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

void sleep_milliseconds(unsigned milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal cuts the sleep short on purpose: the caller looks at its stop flag next.
    ::nanosleep(&remaining, nullptr);
}

namespace {

volatile std::sig_atomic_t* g_stop_flag = nullptr;

void on_stop_signal(int) {
    if (g_stop_flag != nullptr) {
        *g_stop_flag = 1;
    }
}

}  // namespace

void install_stop_handler(volatile std::sig_atomic_t* flag) {
    g_stop_flag = flag;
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
