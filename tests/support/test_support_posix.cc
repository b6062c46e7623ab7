// POSIX side of the test helpers: temporary folders, the environment, and running programs.
#include "posix_owners.h"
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
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

// Starts programs with posix_spawn, gathers their output through pipes and reaps them, and
// supplies the temporary folders, environment access and fake tool scripts for POSIX.
// start_program returns a Started, which owns the child and our read ends of its pipes.
// run_program polls both pipes until they end or time runs out, while CgiProcess keeps its child
// running and reads standard output on request. ChildProcess stores the wait status once, and that
// stored status is what stops later signals and waits from using the old process id.
extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string, and it holds
    // the real folder name afterwards.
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
        // The names are copies, so a caller can unset variables while going through them without
        // disturbing this walk of environ.
        names.emplace_back(assignment.substr(0, assignment.find('=')));
    }
    return names;
}

std::string write_fake_tool(const std::string& dir, const std::string& name, std::string_view body) {
    std::string path = dir + "/" + name;
    std::string runs = path + ".runs";
    // The script does not create this folder. Without it the first claim fails with no file
    // present, and the run exits with 126 instead of counting up forever.
    make_dirs(runs);
    // The run's number is the first n whose n.argv this run could create new (noclobber opens
    // with O_EXCL), so runs of several processes at once never share one and leave no gap.
    // `true`, not the special built-in `:`, so a refused claim does not end the shell.
    constexpr std::string_view k_record_run =
        "n=0\n"
        "set -C\n"
        "until true 2>/dev/null > \"$runs/$n.argv\"; do\n"
        "  [ -e \"$runs/$n.argv\" ] || exit 126\n"
        "  n=$((n + 1))\n"
        "done\n"
        "set +C\n"
        "for arg in \"$@\"; do printf '%s\\0' \"$arg\"; done > \"$runs/$n.argv\"\n"
        "env -0 > \"$runs/$n.env\"\n";
    // A third run finds 0.argv and 1.argv taken and claims 2.argv, which starts out empty. `set
    // +C` must come before the arguments are written, or noclobber would refuse the file just
    // claimed. `runs` is put between single quotes as it is, so the path must not contain one.
    const std::string script =
        "#!/bin/sh\nruns='" + runs + "'\n" + std::string(k_record_run) + std::string(body) + "\n";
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
        // A descriptor may be closed between the listing and this read; the error then gives an
        // empty path, which does not match.
        if (fs::read_symlink(entry.path(), error).string() == "anon_inode:inotify") {
            ++count;
        }
    }
    return count;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Releasing first makes a self-move harmless: fd_ is already -1 when reset runs, so nothing is
    // closed and the descriptor is put back.
    reset(other.release());
    return *this;
}

// `fd` must not be the descriptor already held, as that one is closed before `fd` is stored.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

int UniqueFd::release() {
    return std::exchange(fd_, -1);
}

// SIGKILL cannot be caught and also ends a stopped process, so the blocking reap that follows can
// finish.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        signal(SIGKILL);
        reap();
    }
}

// The source is left without a process id, so its destructor does not kill the child that has just
// moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

void ChildProcess::signal(int signal_number) const {
    // kill treats 0 and negative ids as process groups or every process it may signal, so the
    // default -1 must not reach it.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal_number);
    }
}

std::optional<int> ChildProcess::try_reap() {
    int status = 0;
    // While the child runs, waitpid returns 0 and status_ stays empty. Once stored, the status is
    // returned again without another wait, which would fail for a reaped child.
    if (!status_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
    }
    return status_;
}

int ChildProcess::reap() {
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    while (!status_) {
        if (::waitpid(pid_, &status, 0) == pid_) {
            status_ = status;
        } else if (errno != EINTR) {
            // Any error other than an interruption is stored as -1, which ends the loop and also
            // stops later signals.
            status_ = -1;
        }
    }
    return *status_;
}

namespace {

// A started program with our ends of its output pipes.
struct Started {
    // Members are destroyed in reverse order, so both pipe ends close before the child is killed
    // and reaped.
    ChildProcess process;
    UniqueFd out;
    UniqueFd err;
};

// A pipe whose both ends close on exec: the child gets only the end it is given.
std::pair<UniqueFd, UniqueFd> cloexec_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The file actions of a spawn, destroyed with their owner.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

Started start_program(const std::string& program,
                      const std::vector<std::string>& args,
                      const CgiEnv& env,
                      const std::string& cwd) {
    // The write ends stay local and close when this function returns. If this process kept them
    // open, reading would never reach the end of output after the child had gone.
    auto [out_read, out_write] = cloexec_pipe();
    auto [err_read, err_write] = cloexec_pipe();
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
    // envp points into the strings of `assignments`, so that vector must be complete first:
    // growing it could move them.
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

    SpawnActions actions;
    // The actions run in the child in this order, before the program is executed. dup2 clears
    // close-on-exec on the copies, so these survive while the original pipe ends close. As the
    // folder changes before the exec, a relative `program` is looked up from `cwd`.
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    if (rc != 0) {
        // posix_spawn returns the error number itself, so the message is made from rc and not from
        // errno.
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    return {ChildProcess(pid), std::move(out_read), std::move(err_read)};
}

// Reads whatever is ready on `fd` into `sink`; false at end of output.
bool drain(int fd, std::string& sink) {
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // An interrupted read counts as still open. Any other error, including EAGAIN on a
    // non-blocking descriptor, ends reading just as the end of output does.
    return n < 0 && errno == EINTR;
}

int decode_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CgiResult run_program(const std::string& program, const std::vector<std::string>& args, const CgiEnv& env,
                      const std::string& cwd, std::chrono::milliseconds timeout) {
    // Declared before `started`, so that if an exception is thrown the child is gone before its
    // folder is removed.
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
    // Both pipes are served together, because a child blocked on a full error pipe would never
    // finish its standard output.
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            started.process.signal(SIGKILL);
            break;
        }
        // poll ignores an entry whose descriptor is -1, so a finished pipe no longer wakes the
        // loop.
        pollfd fds[2] = {{out_open ? started.out.get() : -1, POLLIN, 0},
                         {err_open ? started.err.get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        // A closed pipe with no data left may report only POLLHUP; the read then returns 0 and
        // marks it as ended.
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
            out_open = drain(started.out.get(), result.out);
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
            err_open = drain(started.err.get(), result.err);
        }
    }
    started.out.reset();
    started.err.reset();
    const int status = started.process.reap();
    // A pipe still open here means the deadline ended the loop, so the result is -1 whatever
    // status the child left.
    result.exit_status = (out_open || err_open) ? -1 : decode_status(status);
    return result;
}

struct CgiProcess::Child : Started {};

CgiProcess::CgiProcess(const std::string& program, const CgiEnv& env, const std::string& cwd,
                       const std::vector<std::string>& args) {
    if (cwd.empty()) {
        cwd_.emplace();
    }
    child_ = std::make_unique<Child>(Child{start_program(program, args, env, cwd.empty() ? cwd_->path() : cwd)});
    pid_ = child_->process.pid();
}

// Defined here because unique_ptr needs the complete Child to destroy it.
CgiProcess::~CgiProcess() = default;

bool CgiProcess::read_some(std::chrono::milliseconds timeout) {
    if (!child_->out || output_ended_) {
        return false;
    }
    pollfd fd{child_->out.get(), POLLIN, 0};
    // poll waits without limit on a negative timeout, so callers must pass a remaining time that
    // is not below zero.
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    output_ended_ = !drain(child_->out.get(), out_);
    return !output_ended_;
}

void CgiProcess::send_signal(int signal_number) {
    child_->process.signal(signal_number);
}

void CgiProcess::suspend() {
    child_->process.signal(SIGSTOP);
    std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    // SIGSTOP takes effect some time after it is sent, so the state is polled up to 200 times, 5
    // ms apart, for about a second in all.
    for (int i = 0; i < 200; ++i) {
        std::string stat = read_file(stat_path);
        // The command name stands in parentheses and may itself contain ')', so the last one is
        // taken: in "12 (a) b) T 1" the state is the T after it.
        std::size_t state = stat.rfind(')');
        if (state != std::string::npos && stat.compare(state, 3, ") T") == 0) {
            return;
        }
        ::usleep(5000);
    }
}

void CgiProcess::resume() {
    child_->process.signal(SIGCONT);
}

bool CgiProcess::reaped() {
    const std::optional<int> status = child_->process.try_reap();
    if (!exited_ && status) {
        exited_ = true;
        status_ = decode_status(*status);
    }
    return exited_;
}

void CgiProcess::close_output() {
    child_->out.reset();
}

std::string CgiProcess::error_output() {
    std::string err;
    // Non-blocking, so that the loop stops when a running process has nothing more to read. Bytes
    // read are gone from the pipe, so a second call returns only what came since.
    const int err_fd = child_->err.get();
    ::fcntl(err_fd, F_SETFL, ::fcntl(err_fd, F_GETFL) | O_NONBLOCK);
    while (drain(err_fd, err)) {
    }
    return err;
}

}  // namespace test_support
