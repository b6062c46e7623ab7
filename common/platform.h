// The only header that names operating-system facilities. The build picks one source
// for it (platform_posix.cc on POSIX, platform_windows.cc on Windows), so no call site
// needs an #ifdef.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Separator put between a directory and a name when a path is formed: '/' on POSIX, '\\'
// on Windows.
extern const char k_path_separator;

// Puts standard output, then standard input, into binary mode, so every byte written reaches
// the web server unchanged (POSIX streams are binary already).
void set_binary_stdio();

struct FileStatus {
    bool is_directory = false;
    bool is_regular = false;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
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

// A started child: the read end of its standard output and its process id.
struct SpawnedChild {
    int output_fd = -1;
    long pid = -1;
};

// Starts argv[0] (a bare name is looked up on PATH) with argv as its arguments and no shell,
// standard output on a close-on-exec pipe, standard input inherited, standard error on the
// null device when `discard_stderr` is set (else inherited), and the environment without
// the variables named in `removed_env` (exact names). Nothing when it cannot be started.
std::optional<SpawnedChild> spawn_child(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& removed_env,
                                        bool discard_stderr);
// Runs a POSIX-style command text through the platform's command interpreter: /bin/sh as
// it stands (started like spawn_child, standard error inherited), or on Windows cmd.exe
// through _popen after translate_command_text. Nothing when it cannot be started.
std::optional<SpawnedChild> spawn_command_text(const std::string& text);
// Waits for the child, retrying on EINTR; its exit status, or -1 when it did not exit normally.
int wait_child(long pid);
// Opens a file (or directory) for reading, close-on-exec; its descriptor, or -1.
int open_for_reading(const char* path);
// Reads up to `size` bytes, retrying on EINTR; the count, 0 at the end, -1 on error.
long read_fd(int fd, char* buffer, std::size_t size);
// Closes a descriptor (errors ignored).
void close_fd(int fd);

// Creates one directory level with `mode`; false when it could not (it may exist already).
bool make_directory(const char* path, unsigned mode);
// Creates `path` new (never through a link, never an existing file) with mode 0600 and
// writes `content` to it; false, with nothing left behind, on any failure.
bool write_new_file(const char* path, std::string_view content);
// Moves `from` over `to` in one step, replacing an existing file.
bool rename_replacing(const char* from, const char* to);
// Removes a file; errors ignored.
void remove_file(const char* path);

// Full path of the current directory; nothing when it cannot be had.
std::optional<std::string> current_directory();
long process_id();
// Wall clock in whole seconds.
std::int64_t now_seconds();
void sleep_milliseconds(unsigned milliseconds);

// Makes SIGINT and SIGTERM only set `*flag` to 1.
void install_stop_handler(volatile std::sig_atomic_t* flag);
// Makes writes to a closed pipe fail with an error instead of ending the process.
void ignore_broken_pipe();
// Keeps up to 256 KiB of freed heap for reuse, so a long-lived process that allocates and frees
// the same buffers on every round does not hand them back to the system and fault them in again.
void keep_freed_heap();
