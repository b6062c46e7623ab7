// POSIX side of the test helpers: temporary folders, the environment, and running programs.
#include "fastcgi_client.h"
#include "posix_owners.h"
#include "resident_server.h"
#include "test_support.h"
#include "test_support_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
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

namespace {

Front front_from_environment() {
    const char* front = std::getenv("KX_TEST_FRONT");
    if (front == nullptr || std::string_view(front) == "cgi") {
        return Front::cgi;
    }
    if (std::string_view(front) != "fastcgi") {
        // A misspelt front must not pass as a run of the CGI front.
        std::fprintf(stderr, "KX_TEST_FRONT=%s: expected cgi or fastcgi\n", front);
        std::abort();
    }
    return Front::fastcgi;
}

// Read before main, so before any fixture has scrubbed the variable.
const Front g_front = test_front();

}  // namespace

Front test_front() {
    static const Front front = front_from_environment();
    return front;
}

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
    if (test_front() == Front::fastcgi) {
        return std::nullopt;
    }
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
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

// `env` as a CGI run gets it: PATH added from this process unless the test set it.
CgiEnv cgi_environment(CgiEnv env) {
    if (std::none_of(env.begin(), env.end(), [](const auto& entry) { return entry.first == "PATH"; })) {
        const char* path = std::getenv("PATH");
        env.emplace_back("PATH", path ? path : "/usr/bin:/bin");
    }
    return env;
}

// Starts `program` with `args`, the environment `env` and nothing else, in `cwd`.
Started start_program(const std::string& program,
                      const std::vector<std::string>& args,
                      const CgiEnv& env,
                      const std::string& cwd) {
    auto [out_read, out_write] = cloexec_pipe();
    auto [err_read, err_write] = cloexec_pipe();
    std::vector<std::string> assignments;
    for (const auto& [name, value] : env) {
        assignments.push_back(name + "=" + value);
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

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    if (rc != 0) {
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

// Appends to `sink` what `fd` holds now, without waiting for more.
void drain_ready(int fd, std::string& sink) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (drain(fd, sink)) {
    }
}

int decode_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `cwd`, or when it is empty a fresh folder that `scratch` holds.
std::string working_folder(const std::string& cwd, std::optional<ScopedTempDir>& scratch) {
    return cwd.empty() ? scratch.emplace().path() : cwd;
}

// How long a resident server may take to exit after SIGTERM.
constexpr auto k_resident_stop_wait = std::chrono::seconds(5);
// The one request of a run on the FastCGI front.
constexpr std::uint16_t k_request_id = 1;

// The environment of a resident server: nothing of a request, and a wrong value for each variable
// the programs read for one, so a program that answered from its own environment would be seen.
CgiEnv poisoned_environment(const std::string& dir) {
    const std::string poison = dir + "/poisoned";
    return {{"PATH", poison + "/bin"},
            {"HOME", poison + "/home"},
            {"USERPROFILE", poison + "/profile"},
            {"QUERY_STRING", "id=poisoned&session=poisoned&node=poisoned&pwd=poisoned"},
            {"REQUEST_URI", "/poisoned?id=poisoned"},
            {"REQUEST_METHOD", "POISONED"},
            {"HTTP_COOKIE", "poisoned=1"},
            {"HTTP_AUTHORIZATION", "Bearer poisoned"},
            {"HTTP_X_BOT_PASSWORD", "poisoned"},
            {"X_AUTHENTICATED", "1"},
            {"X_USER_ID", "poisoned"},
            {"X_USER_PERMISSIONS", "poisoned"},
            {"BOT_PASSWORD", "poisoned"},
            {"BOT_SINGLE_USER", "1"},
            {"BOT_API_URL", "http://127.0.0.1:9/poisoned"},
            {"BOT_MESH_HUB", "http://127.0.0.1:9/poisoned"},
            {"BOT_NODE_FILES", poison + "/nodes"},
            {"KAELIX_SESSIONS_DIRS", poison + "/sessions"},
            {"KAELIX_SESSIONS_DIR", poison + "/sessions"},
            {"KAELIX_CODEBASES_DIR", poison + "/codebases"},
            {"KAELIX_TMUX_BIN", poison + "/bin/kaelix-tmux"},
            {"KAELIX_CONFIG_BIN", poison + "/bin/kaelix-config"},
            {"KAELIX_SLOTS_POLL_ONLY", "1"},
            {"KX_BOT_CACHE_DIR", poison + "/cache"},
            {"HOSTBOOK_BIN", poison + "/bin/hostbook"},
            {"TMUX_WORKTREE_BASE", poison + "/worktrees"},
            {"TMUX_REMOTE_BASE", poison + "/remote"}};
}

// One request on a resident server of its own: a CgiProcess on the FastCGI front.
struct ResidentRequest {
    ResidentRequest(const std::string& program, const CgiEnv& env, const std::string& cwd)
        : server(program, cwd), connection(server.connect()) {
        if (connection) {
            connection->send_request(k_request_id, cgi_environment(env));
        }
    }
    // The server is stopped while the request may still be open, as the stop must end it.
    ~ResidentRequest() { server.stop(); }
    ResidentRequest(const ResidentRequest&) = delete;
    ResidentRequest& operator=(const ResidentRequest&) = delete;

    // Reads the request's records for at most `timeout`, appending the FCGI_STDOUT bytes that are
    // new to `out`, and sets `ended` once the answer or the connection has ended; true when a
    // record came and the answer goes on.
    bool read_answer(std::chrono::milliseconds timeout, std::string& out, bool& ended) {
        if (!connection) {
            ended = true;
            return false;
        }
        const bool read = connection->read_record(timeout).has_value();
        const FastcgiAnswer& answer = connection->answer(k_request_id);
        out.append(answer.out, out.size());
        ended = answer.out_ended || answer.app_status || connection->closed() || connection->malformed();
        return read && !ended;
    }
    // The application status once FCGI_END_REQUEST came, -1 once the connection ended without
    // one; nothing while the request is open, or once close_output has closed our end.
    std::optional<int> request_end() {
        if (!connection) {
            return -1;
        }
        if (const std::optional<std::uint32_t> status = connection->answer(k_request_id).app_status) {
            return static_cast<int>(*status);
        }
        return connection->closed() || connection->malformed() ? std::optional<int>(-1) : std::nullopt;
    }
    // The request's FCGI_STDERR so far.
    std::string error_output() { return connection ? connection->answer(k_request_id).err : std::string(); }

    ResidentServer server;
    std::optional<FastcgiConnection> connection;
};

}  // namespace

CgiResult run_program(const std::string& program, const std::vector<std::string>& args, const CgiEnv& env,
                      const std::string& cwd, std::chrono::milliseconds timeout) {
    std::optional<ScopedTempDir> scratch;
    Started started = start_program(program, args, cgi_environment(env), working_folder(cwd, scratch));
    CgiResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            started.process.signal(SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_open ? started.out.get() : -1, POLLIN, 0},
                         {err_open ? started.err.get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            continue;
        }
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
    result.exit_status = (out_open || err_open) ? -1 : decode_status(status);
    return result;
}

ResidentServer::ResidentServer(const std::string& program, const std::string& cwd)
    : program_(program),
      started_(start_program(program, {"--fastcgi", address()}, poisoned_environment(dir_.path()), cwd)) {}

std::optional<FastcgiConnection> ResidentServer::connect(std::chrono::milliseconds timeout) {
    std::optional<FastcgiConnection> connection =
        FastcgiConnection::connect_within(address(), timeout, [this] { return !started_.process.try_reap(); });
    if (!connection) {
        ADD_FAILURE() << program_ << " --fastcgi took no connection: " << printable(stop());
    }
    return connection;
}

const std::string& ResidentServer::written() {
    drain_ready(started_.out.get(), written_);
    drain_ready(started_.err.get(), written_);
    return written_;
}

std::string ResidentServer::stop() {
    if (std::exchange(stopped_, true)) {
        return written_;
    }
    started_.process.signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + k_resident_stop_wait;
    while (!started_.process.try_reap() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::optional<int> status = started_.process.try_reap();
    if (!signalled_ && !(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
        ADD_FAILURE() << program_ << " --fastcgi did not stop with status 0 on SIGTERM: "
                      << (status ? "wait status " + std::to_string(*status) : std::string("still runs"))
                      << "; it wrote: " << printable(written());
    }
    return written();
}

CgiResult run_cgi(const std::string& program,
                  const CgiEnv& env,
                  const std::string& cwd,
                  std::chrono::milliseconds timeout) {
    if (test_front() != Front::fastcgi) {
        return run_program(program, {}, env, cwd, timeout);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<ScopedTempDir> scratch;
    ResidentServer server(program, working_folder(cwd, scratch));
    CgiResult result;
    if (std::optional<FastcgiConnection> connection = server.connect(timeout)) {
        connection->send_request(k_request_id, cgi_environment(env));
        connection->wait_end(k_request_id, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               deadline - std::chrono::steady_clock::now()));
        const FastcgiAnswer& answer = connection->answer(k_request_id);
        result.exit_status = answer.app_status ? static_cast<int>(*answer.app_status) : -1;
        result.out = answer.out;
        result.err = answer.err;
    }
    return result;
}

// The CGI process, or on the FastCGI front the request on its resident server.
struct CgiProcess::Child {
    std::optional<Started> cgi;
    std::unique_ptr<ResidentRequest> resident;

    ChildProcess& process() { return cgi ? cgi->process : resident->server.process(); }
};

CgiProcess::CgiProcess(const std::string& program,
                       const CgiEnv& env,
                       const std::string& cwd,
                       const std::vector<std::string>& args,
                       Front front)
    : child_(std::make_unique<Child>()) {
    const std::string dir = working_folder(cwd, cwd_);
    if (front == Front::fastcgi && args.empty()) {
        child_->resident = std::make_unique<ResidentRequest>(program, env, dir);
    } else {
        child_->cgi.emplace(start_program(program, args, cgi_environment(env), dir));
    }
    pid_ = child_->process().pid();
}

// Defined here because unique_ptr needs the complete Child to destroy it.
CgiProcess::~CgiProcess() = default;

bool CgiProcess::read_some(std::chrono::milliseconds timeout) {
    if (child_->resident) {
        return !output_ended_ && child_->resident->read_answer(timeout, out_, output_ended_);
    }
    if (!child_->cgi->out || output_ended_) {
        return false;
    }
    pollfd fd{child_->cgi->out.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    output_ended_ = !drain(child_->cgi->out.get(), out_);
    return !output_ended_;
}

void CgiProcess::send_signal(int signal_number) {
    if (child_->resident) {
        child_->resident->server.signalled();
    }
    child_->process().signal(signal_number);
}

void CgiProcess::suspend() {
    child_->process().signal(SIGSTOP);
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
    child_->process().signal(SIGCONT);
}

bool CgiProcess::reaped() {
    std::optional<int> status;
    if (child_->resident) {
        status = child_->resident->request_end();
    } else if (const std::optional<int> wait_status = child_->cgi->process.try_reap()) {
        status = decode_status(*wait_status);
    }
    if (!exited_ && status) {
        exited_ = true;
        status_ = *status;
    }
    return exited_;
}

void CgiProcess::close_output() {
    if (child_->resident) {
        if (child_->resident->connection) {
            child_->resident->connection->close();
        }
        return;
    }
    child_->cgi->out.reset();
}

std::string CgiProcess::error_output() {
    if (child_->resident) {
        return child_->resident->error_output();
    }
    std::string err;
    drain_ready(child_->cgi->err.get(), err);
    return err;
}

}  // namespace test_support
