// POSIX side of the test helpers: temporary folders, the environment, and running programs.
#include "test_support.h"
#include "test_support_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir() {
    std::string pattern = (fs::temp_directory_path() / "kxtest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // Resolve links (e.g. /tmp -> /private/tmp) so paths compare as the programs see them.
    path_ = fs::canonical(pattern).string();
}

void set_variable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_variable(const std::string& name) {
    ::unsetenv(name.c_str());
}

const bool k_windows = false;

const char* const k_program_suffix = "";

std::vector<std::string> environment_names() {
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view assignment = *entry;
        names.emplace_back(assignment.substr(0, assignment.find('=')));
    }
    return names;
}

std::string write_fake_tool(const std::string& dir, const std::string& name, std::string_view body) {
    std::string path = dir + "/" + name;
    std::string runs = path + ".runs";
    make_dirs(runs);
    std::string script = "#!/bin/sh\n"
                         "runs='" + runs + "'\n"
                         "n=$(ls \"$runs\" | grep -c '\\.argv$')\n"
                         "for arg in \"$@\"; do printf '%s\\0' \"$arg\"; done > \"$runs/$n.argv\"\n"
                         "env -0 > \"$runs/$n.env\"\n" +
                         std::string(body) + "\n";
    write_file(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
}

void set_mtime(const std::string& path, std::int64_t seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set mtime of " + path);
    }
}

bool file_exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

void let_everyone_write(const std::string& path) {
    if (::chmod(path.c_str(), 0777) != 0) {
        throw std::runtime_error("cannot open up " + path);
    }
}

std::optional<int> file_watches(long pid) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string() == "anon_inode:inotify") {
            ++count;
        }
    }
    return count;
}

namespace {

struct Started {
    long pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

Started start_program(const std::string& program, const std::vector<std::string>& args, const CgiEnv& env,
                      const std::string& cwd) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> assignments;
    bool has_path = false;
    for (const auto& [name, value] : env) {
        assignments.push_back(name + "=" + value);
        has_path = has_path || name == "PATH";
    }
    if (!has_path) {
        const char* path = std::getenv("PATH");
        assignments.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    }
    std::vector<char*> envp;
    for (std::string& assignment : assignments) {
        envp.push_back(assignment.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> arguments = {program};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    return {pid, out_pipe[0], err_pipe[0]};
}

// Reads whatever is ready on `fd` into `sink`; false at end of output.
bool drain(int fd, std::string& sink) {
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && errno == EINTR;
}

int decode_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CgiResult run_program(const std::string& program, const std::vector<std::string>& args, const CgiEnv& env,
                      const std::string& cwd, std::chrono::milliseconds timeout) {
    std::optional<ScopedTempDir> scratch;
    std::string dir = cwd;
    if (dir.empty()) {
        scratch.emplace();
        dir = scratch->path();
    }
    Started started = start_program(program, args, env, dir);
    CgiResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(static_cast<pid_t>(started.pid), SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_open ? started.out_fd : -1, POLLIN, 0}, {err_open ? started.err_fd : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
            out_open = drain(started.out_fd, result.out);
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
            err_open = drain(started.err_fd, result.err);
        }
    }
    ::close(started.out_fd);
    ::close(started.err_fd);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(started.pid), &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = (out_open || err_open) ? -1 : decode_status(status);
    return result;
}

CgiProcess::CgiProcess(const std::string& program, const CgiEnv& env, const std::string& cwd,
                       const std::vector<std::string>& args) {
    std::string dir = cwd;
    if (dir.empty()) {
        cwd_holder_ = (fs::temp_directory_path() / "kxtest-cwd-XXXXXX").string();
        if (::mkdtemp(cwd_holder_.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = cwd_holder_;
    }
    Started started = start_program(program, args, env, dir);
    pid_ = started.pid;
    out_fd_ = started.out_fd;
    err_fd_ = started.err_fd;
}

CgiProcess::~CgiProcess() {
    if (!exited_) {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
        int status = 0;
        while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
    ::close(err_fd_);
    if (!cwd_holder_.empty()) {
        std::error_code ignored;
        fs::remove_all(cwd_holder_, ignored);
    }
}

bool CgiProcess::read_some(std::chrono::milliseconds timeout) {
    if (out_fd_ < 0 || output_ended_) {
        return false;
    }
    pollfd fd{out_fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    output_ended_ = !drain(out_fd_, out_);
    return !output_ended_;
}

void CgiProcess::send_signal(int signal_number) {
    ::kill(static_cast<pid_t>(pid_), signal_number);
}

void CgiProcess::suspend() {
    ::kill(static_cast<pid_t>(pid_), SIGSTOP);
    std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    for (int i = 0; i < 200; ++i) {
        std::string stat = read_file(stat_path);
        std::size_t state = stat.rfind(')');
        if (state != std::string::npos && stat.compare(state, 3, ") T") == 0) {
            return;
        }
        ::usleep(5000);
    }
}

void CgiProcess::resume() {
    ::kill(static_cast<pid_t>(pid_), SIGCONT);
}

bool CgiProcess::reaped() {
    int status = 0;
    if (!exited_ && ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == static_cast<pid_t>(pid_)) {
        exited_ = true;
        status_ = decode_status(status);
    }
    return exited_;
}

void CgiProcess::close_output() {
    if (out_fd_ >= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
}

std::string CgiProcess::error_output() {
    std::string err;
    int flags = ::fcntl(err_fd_, F_GETFL);
    ::fcntl(err_fd_, F_SETFL, flags | O_NONBLOCK);
    while (drain(err_fd_, err)) {
    }
    return err;
}

}  // namespace test_support
