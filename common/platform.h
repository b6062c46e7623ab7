// The only header that names operating-system facilities. The build picks one source
// for it (platform_posix.cc on POSIX, platform_windows.cc on Windows), so no call site
// needs an #ifdef.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text_util.h"

// Separator put between a directory and a name when a path is formed: '/' on POSIX, '\\'
// on Windows.
extern const char k_path_separator;
// `dir`, the platform's path separator, then `name`: where a path is formed with '\' on Windows.
inline std::string join_path(std::string_view dir, std::string_view name) {
    return join_with(dir, k_path_separator, name);
}
// True where file names ignore the case of A-Z (Windows): there `Proj` and `proj` name one
// folder, on POSIX two.
extern const bool k_case_blind_file_names;
// True where a drive-letter path such as C:\codebases names a folder (Windows); elsewhere it could
// only be a relative name inside the web server's working folder.
extern const bool k_drive_letter_paths;

// Puts standard output, then standard input, into binary mode, so every byte written reaches
// the web server unchanged (POSIX streams are binary already).
void set_binary_stdio();

struct FileStatus {
    bool is_directory = false;
    bool is_regular = false;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
    // The status-change time: set by the system on every change of the file, its content, times
    // or names, and on POSIX never set back by a program, as the modification time can be.
    std::int64_t ctime_seconds = 0;
    std::int64_t ctime_nanoseconds = 0;
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Status of `path`, links followed; nothing when it cannot be read.
std::optional<FileStatus> file_status(const char* path);
// True for every existing path, file or directory (the access test for reading).
bool path_exists(const char* path);
// True when `path` has a readable status that says directory.
bool is_existing_directory(const char* path);

// An open directory listing, closed by its destructor.
class DirectoryListing {
public:
    explicit DirectoryListing(const char* path);
    // False when the directory could not be opened; the listing is then empty.
    bool is_open() const { return handle_ != nullptr; }
    // Next entry name in the platform's order, dot entries included; nullptr at the end.
    // The pointer stays valid until the next call.
    const char* next_name();

private:
    struct Closer {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, Closer> handle_;
};

// Owns one open file or pipe descriptor and closes it when it goes; move-only.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Closes the descriptor now; false when the close reported an error (a write may be lost).
    bool close();

private:
    int fd_ = -1;
};

// A file held for looks at its status that walk no path: a descriptor that opens nothing of the
// file's content (O_PATH), so holding it reads nothing and keeps no device open. Each costs the
// process a descriptor that a connection may need, so they come from a budget for the whole
// process. Move-only; the destructor lets go of it.
class HeldFile {
public:
    HeldFile() = default;
    ~HeldFile();
    HeldFile(HeldFile&& other) noexcept : file_(std::move(other.file_)) {}
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // Holds what `path` names, a link in its last component not followed; none when the budget
    // is spent, the path names nothing, or the platform holds no files (Windows).
    static HeldFile hold(const char* path);
    bool is_held() const { return file_.is_open(); }
    // The status of the file held, whatever its path names now; nothing when none is held.
    std::optional<FileStatus> status() const;

private:
    explicit HeldFile(FileDescriptor file) : file_(std::move(file)) {}
    void let_go();

    FileDescriptor file_;
};

// How many files the process may hold at once (64 unless set); those held already stay.
void set_held_file_budget(std::size_t files);

enum class InputWait { ready, child_ended, timed_out, interrupted };

// A started child, which leads a process group of its own (on Windows: sits in a job that holds
// it and everything it starts), so it can be ended together with everything it started. Its one
// owner ends that group and reaps the child when it goes, so no path leaves either behind;
// move-only.
class ChildProcess {
public:
    static constexpr std::intptr_t k_none = -1;

    // Takes over a started child: on POSIX its process id and its process group's id, on Windows
    // its process handle and the handle of its job (k_none without one: the child alone is ended).
    ChildProcess(std::intptr_t process, std::intptr_t group) : process_(process), group_(group) {}
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Ends the child's whole group at once (SIGKILL; on Windows the job); the child is then still
    // to be reaped. Nothing once it is reaped, so a group id that the system handed on is never hit.
    void kill_group();
    // Waits up to `timeout_ms` milliseconds (negative: no limit; 0 only looks) for the child to
    // end, without reaping it, so its process group stays its own; false when it still runs at the
    // timeout or a signal cut the wait short. True once it is reaped.
    bool wait_for_end(int timeout_ms);
    // Waits for the child and reaps it, retrying on EINTR; its exit status, or -1 when it did not
    // exit normally or was reaped before. On Windows the job goes with it, ending whatever the
    // job still holds.
    int reap();

private:
    friend InputWait wait_for_input(const FileDescriptor& file, const ChildProcess& child, int timeout_ms);
    // POSIX: the process id; Windows: the process handle. k_none once reaped.
    std::intptr_t process_;
    // POSIX: the process group id; Windows: the job handle.
    std::intptr_t group_;
};

inline ChildProcess::~ChildProcess() {
    kill_group();
    reap();
}

inline ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, k_none)), group_(std::exchange(other.group_, k_none)) {}

inline ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_group();
        reap();
        process_ = std::exchange(other.process_, k_none);
        group_ = std::exchange(other.group_, k_none);
    }
    return *this;
}

// A started child: the read end of its standard output and the child's owner.
struct SpawnedChild {
    FileDescriptor output;
    ChildProcess process;
};

// True when `name` names a variable that a child must not get.
using HiddenVariable = std::function<bool(std::string_view name)>;
// True when `a` and `b` name the same environment variable: letters compared exactly on POSIX,
// in any case on Windows.
bool same_variable_name(std::string_view a, std::string_view b);

// Starts argv[0] (a bare name is looked up on PATH) with argv as its arguments and no shell,
// in a new process group, standard output on a close-on-exec pipe, standard error on the null
// device, and the environment without the variables that `hidden` names.
// Standard input is the null device, or, when `input` is not empty, a pipe that holds `input`
// and then ends (at most 64 KiB, so the write never waits on the child). Nothing when it
// cannot be started.
std::optional<SpawnedChild> spawn_child(const std::vector<std::string>& argv, const HiddenVariable& hidden,
                                        std::string_view input = {});
// Runs a POSIX-style command text through the platform's command interpreter, started and wired
// as spawn_child with no input: /bin/sh as the text stands, or on Windows cmd.exe after
// translate_command_text. Nothing when it cannot be started.
std::optional<SpawnedChild> spawn_command_text(const std::string& text, const HiddenVariable& hidden);
// The command text that runs the tool at `tool_path` with `arguments` (fixed words) through
// spawn_command_text: posix_tool_command, or windows_tool_command on Windows. Nothing when the
// platform's interpreter cannot carry the path.
std::optional<std::string> tool_command_text(std::string_view tool_path, std::string_view arguments);
// True when `name` as a file name opens a device instead of a file: never on POSIX,
// is_dos_device_name on Windows.
bool names_device(std::string_view name);

// Waits up to `timeout_ms` milliseconds (negative: no limit) until `file`, the output of
// `child`, can be read without blocking (bytes are there or the input has ended), or until that
// child has ended: child_ended then, even with bytes there, since whatever the child started may
// hold the pipe open long after it (a reaped child is not waited for). interrupted when a signal
// cut the wait short, and at once on every wait after a stop was asked for.
InputWait wait_for_input(const FileDescriptor& file, const ChildProcess& child, int timeout_ms);
// How many bytes can be read from the pipe `file` at once.
std::size_t bytes_waiting(const FileDescriptor& file);

// A regular file opened for reading, with the status of the opened file.
struct RegularFile {
    FileDescriptor file;
    FileStatus status;
};
// Whether a link in the last component of a path is followed when a file is opened.
enum class LastLink { refused, followed };
// Opens `path` for reading without waiting (a FIFO never blocks the open), a link in its last
// component followed only when `last_link` says so; nothing unless the opened file is a regular file.
std::optional<RegularFile> open_regular_file(const char* path, LastLink last_link = LastLink::refused);

// Reads up to `size` bytes, retrying on EINTR; the count, 0 at the end, -1 on error.
long read_fd(const FileDescriptor& file, char* buffer, std::size_t size);

// Creates one directory level with `mode`; false when it could not (it may exist already).
bool make_directory(const char* path, unsigned mode);

// A folder opened once and found to be this user's alone. Every operation names a file inside
// the opened folder, never the folder's path again, so a folder that another account renames
// away or replaces after the check is never the one used. Names are single path components.
// Closed by its destructor; move-only.
class PrivateFolder {
public:
    // The regular file `name` opened for reading without waiting, a link never followed;
    // nothing otherwise.
    std::optional<RegularFile> open_file(std::string_view name) const;
    // Writes `content` to the file `name`, readable and writable by this user only: created new
    // on POSIX (an existing file or link there makes it fail), created or emptied on Windows
    // (no other account can make a name in the folder). False, with nothing left, on failure.
    bool write_file(std::string_view name, std::string_view content) const;
    // Moves the file `from` over `to` in one step, replacing an existing file.
    bool rename(std::string_view from, std::string_view to) const;
    // Removes the file `name` (a link itself, never its target); errors ignored.
    void remove(std::string_view name) const;

private:
    friend std::optional<PrivateFolder> open_private_directory(const char* path);
    explicit PrivateFolder(FileDescriptor folder) : folder_(std::move(folder)) {}
    // On Windows a descriptor of the folder's handle.
    FileDescriptor folder_;
};

// `path` itself (a link or junction in its last component is refused) opened as a folder, when
// by the opened folder's own status it is owned by this program's user (on Windows also by the
// Administrators group when the program runs as an administrator) and no other account may
// write to it; nothing otherwise.
std::optional<PrivateFolder> open_private_directory(const char* path);

// Full path of the current directory; nothing when it cannot be had.
std::optional<std::string> current_directory();
long process_id();
// Wall clock in whole seconds.
std::int64_t now_seconds();

// Makes SIGINT, SIGTERM and SIGHUP (a web server that closes its side of the program) only note
// that a stop was asked for; every wait for a child, its output, a file change or a slow reader of
// standard output ends at once then, and on every later call.
void install_stop_handler();
// True once SIGINT, SIGTERM or SIGHUP has arrived after install_stop_handler, or once the stop of
// the current request (request_scope.h) was asked for.
bool stop_requested();
// A descriptor that becomes readable once a stop is asked for, for a loop that waits on
// descriptors (POSIX); -1 before install_stop_handler, and on Windows.
int stop_wake_descriptor();
// A pipe whose read end (first) becomes readable once wake_pipe_signal writes to its write end
// (second), both close-on-exec and non-blocking; nothing where none can be had (Windows).
std::optional<std::pair<FileDescriptor, FileDescriptor>> make_wake_pipe();
// Makes the read end of a wake pipe readable; never blocks.
void wake_pipe_signal(const FileDescriptor& write_end);
// True once the reader of standard output has closed its end, where that can be asked without
// writing (a pipe on Windows); false when it cannot be told.
bool standard_output_gone();
// Inside a request scope, standard output is that request's output, and it is gone once the
// request's client has gone.
// Writes `bytes` to standard output, waiting for a slow reader only until a stop is asked for,
// so a reader that never reads cannot hold the program; false when not every byte was written
// (the reader has gone, or a stop came first: nothing more is written after it).
bool write_standard_output(std::string_view bytes);
// Makes writes to a closed pipe fail with an error instead of ending the process.
void ignore_broken_pipe();
// Keeps up to 256 KiB of freed heap for reuse, so a long-lived process that allocates and frees
// the same buffers on every round does not hand them back to the system and fault them in again.
void keep_freed_heap();
// Makes every thread started from now on allocate from the heap the process already has. Each
// worker thread of a long-running process would otherwise get a heap of its own, whose freed
// pages stay with it: the process grows under churn though what it holds does not.
void share_one_heap_among_threads();
