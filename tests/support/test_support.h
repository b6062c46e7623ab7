// Helpers shared by the unit and black-box tests: temporary folders, scoped environment
// changes, fixture files, fake tools that log how they were run, and running a built
// program as a CGI process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

// True in the Windows build (run under Wine), for the cases whose answer the platform decides.
extern const bool k_windows;

// How a test run reaches the programs: each run a CGI process, or each run one request to the
// program's resident mode (`PROGRAM --fastcgi unix:PATH`), as run_cgi and CgiProcess say.
enum class Front { cgi, fastcgi };
// This run's front, from KX_TEST_FRONT ("cgi" or unset, or "fastcgi") as read when the tests
// start, before a fixture scrubs the KX_* variables. Always Front::cgi on Windows.
Front test_front();

// The length of the longest value a test sends in one variable: about 100 KB on the CGI front (one
// environment string holds at most 128 KiB), 30 000 bytes on the FastCGI front (one parameter
// holds at most 32 KiB).
std::size_t longest_value();

// A fresh folder under /tmp, removed with everything in it by the destructor.
class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(std::string_view relative) const;

private:
    std::string path_;
};

// `base` and the relative path `relative` (written with '/') joined with the separator the
// programs join paths with: '/' on POSIX, '\' on Windows.
std::string native_join(std::string_view base, std::string_view relative);

// The fixed folders the programs know by their Windows names (C:\codebases,
// D:\codebases\jobs\workspace, ...). On POSIX those names are relative, so a test makes them
// in its own folder and runs what looks for them with that folder as the current directory; on
// Windows they are the machine's own folders (under Wine, drives of the private prefix), so a
// test makes only a part of its own below them, with a unique name, and that part is removed
// when the object goes.
class FixedFolders {
public:
    explicit FixedFolders(const ScopedTempDir& temp);
    ~FixedFolders();
    FixedFolders(const FixedFolders&) = delete;
    FixedFolders& operator=(const FixedFolders&) = delete;
    // Where the test makes `own_part` (relative, written with '/') below the fixed folder `fixed`.
    std::string path(std::string_view fixed, std::string_view own_part);

private:
    std::string base_;
    std::vector<std::string> made_;
};

// Sets or unsets variables of this process and restores them all on destruction.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Unsets every variable that one of the programs reads (KAELIX_*, BOT_*, KX_*, KXQ_*, TMUX_*,
// HOSTBOOK_*, HTTP_*, X_*, QUERY_STRING, REQUEST_URI, REQUEST_METHOD, HOME, USERPROFILE,
// LOCALAPPDATA, TEMP) for the lifetime of `env`.
void scrub_program_environment(ScopedEnv& env);

// Creates the parent folders as needed and writes `content` to `path`.
void write_file(const std::string& path, std::string_view content);
// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// mkdir -p
void make_dirs(const std::string& path);
// Sets the modification (and access) time of `path` to `seconds` since the epoch.
void set_mtime(const std::string& path, std::int64_t seconds);
bool file_exists(const std::string& path);
// Lets every account write to the folder `path`: mode 0777 on POSIX, an entry for Everyone with
// full control in its access list on Windows.
void let_everyone_write(const std::string& path);

// How many times `needle` occurs in `text`, counting from the start without overlaps.
std::size_t count_occurrences(std::string_view text, std::string_view needle);

// The first 300 bytes of `text` for a failure message, bytes outside printable ASCII as \xNN.
std::string printable(const std::string& text);

// Directory holding the built programs (build/bin).
std::string bin_dir();
// Full path of a built program, e.g. program_path("session-slots").
std::string program_path(const std::string& name);

// An executable /bin/sh script <dir>/<name> that records each run (its arguments, NUL-separated,
// and its environment) in <dir>/<name>.runs/<n>.argv and <n>.env, then runs `body` as shell
// text (with "$@" available). Returns the script's path.
std::string write_fake_tool(const std::string& dir, const std::string& name, std::string_view body);
// How many times the fake tool <dir>/<name> has run.
int fake_tool_runs(const std::string& dir, const std::string& name);
// Arguments (without argv[0]) of run `run` (0-based) of the fake tool.
std::vector<std::string> fake_tool_argv(const std::string& dir, const std::string& name, int run);
// Environment of run `run` of the fake tool.
std::map<std::string, std::string> fake_tool_env(const std::string& dir, const std::string& name, int run);

// How many file watches (inotify instances) the process `pid` holds; nothing where that cannot
// be seen from outside the process (Windows) or where they are the resident server's own rather
// than one request's (FastCGI front).
std::optional<int> file_watches(long pid);

struct CgiResult {
    // The exit status; -1 when killed by a signal or timed out. FastCGI front: the application
    // status of FCGI_END_REQUEST, -1 when none came.
    int exit_status = -1;
    // Standard output. FastCGI front: the bytes of the request's FCGI_STDOUT.
    std::string out;
    // Standard error. FastCGI front: the request's FCGI_STDERR (what the resident server writes to
    // its own standard error is its log, not the request's).
    std::string err;
};

// The environment of a CGI run: only what the test sets, plus PATH (taken from this process
// unless the test sets it).
using CgiEnv = std::vector<std::pair<std::string, std::string>>;

// Runs `program` with `env` in `cwd` (a fresh temporary folder when empty), standard input
// from /dev/null, and waits for it (killing it after `timeout`). FastCGI front: starts
// `program --fastcgi unix:<private folder>/sock` in `cwd` with an environment that holds nothing
// of `env` and wrong values for what the programs read, sends it one request whose parameters are
// the environment the CGI process would get, waits for its end (at most `timeout`) and stops the
// server with SIGTERM; a server that takes no connection, or does not then exit with status 0,
// fails the test.
CgiResult run_cgi(const std::string& program, const CgiEnv& env, const std::string& cwd = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs `program` with the arguments `args` as run_cgi does: a shell user's run of a program.
CgiResult run_program(const std::string& program, const std::vector<std::string>& args, const CgiEnv& env,
                      const std::string& cwd = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A CGI process that keeps running (an event stream): its output can be read while it runs.
// FastCGI front (`front`, this run's front unless given, when `args` is empty; a helper that is no
// CGI program, such as a fixture server, passes Front::cgi): a resident server started and stopped
// as run_cgi does,
// with one request open on it for the object's lifetime; its output is the request's FCGI_STDOUT,
// it has exited once FCGI_END_REQUEST came (its status the application status) or the server
// closed the connection (status -1). send_signal, suspend, resume and pid reach the server process,
// which serves only this request; close_output closes the connection, after which the request's
// end is no longer seen.
class CgiProcess {
public:
    CgiProcess(const std::string& program,
               const CgiEnv& env,
               const std::string& cwd = {},
               const std::vector<std::string>& args = {},
               Front front = test_front());
    ~CgiProcess();  // kills and reaps the process if still running
    CgiProcess(const CgiProcess&) = delete;
    CgiProcess& operator=(const CgiProcess&) = delete;

    // Reads output until everything read so far contains `needle` (counted from the start of
    // the output) or the timeout passes; true when found.
    bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout);
    // Reads output until at least `count` occurrences of `needle` have been seen.
    bool wait_for_count(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout);
    // All standard output read so far.
    const std::string& output() const { return out_; }
    void send_signal(int signal_number);
    // Stops the process and returns once it no longer runs; resume() lets it go on.
    void suspend();
    void resume();
    // Waits for the process to end; its exit status, or nothing when it still runs at the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Closes our end of its standard output, so its next write fails.
    void close_output();
    long pid() const { return pid_; }
    std::string error_output();

private:
    // The platform's owner of the running process and of our ends of its output pipes.
    struct Child;

    bool read_some(std::chrono::milliseconds timeout);
    // Reaps the process if it has ended, without waiting; true once it has (exited_, status_).
    bool reaped();

    // The working folder made when none was given; it goes after the process.
    std::optional<ScopedTempDir> cwd_;
    std::unique_ptr<Child> child_;
    long pid_ = -1;
    bool exited_ = false;
    bool output_ended_ = false;
    int status_ = -1;
    std::string out_;
};

// The data of the n-th event (1-based) that begins with `head` (for example
// "event: slots\ndata: "), once it has arrived whole, up to its blank line; nothing when it has
// not within `timeout`.
std::optional<std::string> event_data(CgiProcess& stream, std::string_view head, std::size_t n,
                                      std::chrono::milliseconds timeout);

}  // namespace test_support

// Ends the test as skipped, saying `why`, unless this run reaches the programs as CGI processes:
// for the cases about the CGI process itself, which a resident server has no counterpart of.
#define SKIP_UNLESS_CGI_FRONT(why)                                        \
    do {                                                                  \
        if (::test_support::test_front() != ::test_support::Front::cgi) { \
            GTEST_SKIP() << "about the CGI process itself: " << (why);    \
        }                                                                 \
    } while (false)
