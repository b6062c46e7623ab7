// Windows implementation of platform.h (MinGW-w64), in the order of its declarations.
#include "platform.h"

#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "command_runner.h"

const char k_path_separator = '\\';

void set_binary_stdio() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stdin), _O_BINARY);
}

std::optional<FileStatus> file_status(const char* path) {
    struct _stat64 st;
    if (::_stat64(path, &st) != 0) {
        return std::nullopt;
    }
    FileStatus status;
    status.is_directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    status.is_regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    status.mtime_seconds = st.st_mtime;
    status.size = st.st_size;
    status.device = static_cast<std::uint64_t>(st.st_dev);
    status.inode = static_cast<std::uint64_t>(st.st_ino);
    return status;
}

bool path_exists(const char* path) {
    return ::_access(path, 0) == 0;
}

bool is_existing_directory(const char* path) {
    // Unlike _stat64, the attribute query takes a folder named with a separator at its end.
    DWORD attributes = ::GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

// A FindFirstFileA search: the first entry comes with the opening, the rest from FindNextFileA.
struct FileSearch {
    HANDLE handle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA entry{};
    bool entry_pending = false;
};

}  // namespace

void DirectoryListing::Closer::operator()(void* handle) const {
    auto* search = static_cast<FileSearch*>(handle);
    ::FindClose(search->handle);
    delete search;
}

DirectoryListing::DirectoryListing(const char* path) {
    std::string pattern(path);
    pattern += "\\*";
    auto search = std::make_unique<FileSearch>();
    search->handle = ::FindFirstFileA(pattern.c_str(), &search->entry);
    if (search->handle == INVALID_HANDLE_VALUE) {
        return;
    }
    search->entry_pending = true;
    handle_.reset(search.release());
}

const char* DirectoryListing::next_name() {
    if (!handle_) {
        return nullptr;
    }
    auto* search = static_cast<FileSearch*>(handle_.get());
    if (!search->entry_pending && !::FindNextFileA(search->handle, &search->entry)) {
        return nullptr;
    }
    search->entry_pending = false;
    return search->entry.cFileName;
}

namespace {

// Children by the id handed out as SpawnedChild::pid: a process handle (argument-vector form)
// or a _popen stream (text form). Single-threaded, like the programs.
struct ChildRecord {
    HANDLE process = nullptr;
    std::FILE* text_stream = nullptr;
};
std::map<long, ChildRecord> g_children;
long g_next_text_child = -2;

// Closes a kernel handle it owns, if any.
struct HandleOwner {
    HANDLE handle = nullptr;
    ~HandleOwner() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
    HandleOwner() = default;
    explicit HandleOwner(HANDLE h) : handle(h) {}
    HandleOwner(const HandleOwner&) = delete;
    HandleOwner& operator=(const HandleOwner&) = delete;
    HANDLE release() {
        HANDLE h = handle;
        handle = nullptr;
        return h;
    }
};

// The job every argument-vector child runs in. Its handle is never closed by hand: when this
// process ends, Windows closes it, and the job's kill-on-close limit ends every child left.
HANDLE children_job() {
    static HANDLE job = [] {
        HANDLE created = ::CreateJobObjectA(nullptr, nullptr);
        if (created == nullptr) {
            return created;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return created;
    }();
    return job;
}

bool same_name_any_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::_strnicmp(a.data(), b.data(), a.size()) == 0;
}

// This process's environment without the named variables (names compared in any letter case,
// as Windows does), as a block of NUL-ended assignments ended by one more NUL.
std::string child_environment(const std::vector<std::string>& removed_env) {
    std::string block;
    char* strings = ::GetEnvironmentStringsA();
    if (strings == nullptr) {
        return std::string(2, '\0');
    }
    for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
        // Entries such as "=C:=C:\dir" keep their leading '=' in the name.
        const char* equals = std::strchr(entry + 1, '=');
        std::string_view name = equals ? std::string_view(entry, equals - entry) : std::string_view(entry);
        bool removed = false;
        for (const std::string& doomed : removed_env) {
            removed = removed || same_name_any_case(name, doomed);
        }
        if (!removed) {
            block.append(entry, std::strlen(entry) + 1);
        }
    }
    ::FreeEnvironmentStringsA(strings);
    if (block.empty()) {
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) {
            line += ' ';
        }
        line += '"';
        line += quote_command_arg(arg);
        line += '"';
    }
    return line;
}

HANDLE open_null_device_for_writing() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                         nullptr);
}

// A CRT descriptor for the read end of a child's pipe, owning the handle.
int descriptor_of(HANDLE read_end) {
    return ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
}

}  // namespace

std::optional<SpawnedChild> spawn_child(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& removed_env,
                                        bool discard_stderr) {
    if (argv.empty()) {
        return std::nullopt;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) {
        return std::nullopt;
    }
    HandleOwner read_end(read_raw);
    HandleOwner write_end(write_raw);
    // Only the child's end is inherited.
    ::SetHandleInformation(read_end.handle, HANDLE_FLAG_INHERIT, 0);
    HandleOwner null_device(discard_stderr ? open_null_device_for_writing() : nullptr);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end.handle;
    startup.hStdError = discard_stderr ? null_device.handle : ::GetStdHandle(STD_ERROR_HANDLE);
    std::string line = command_line(argv);
    std::string environment = child_environment(removed_env);
    PROCESS_INFORMATION started{};
    // Started suspended so it is in the job before it can start children of its own.
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                          environment.data(), nullptr, &startup, &started)) {
        return std::nullopt;
    }
    HandleOwner thread(started.hThread);
    HandleOwner process(started.hProcess);
    HANDLE job = children_job();
    if (job == nullptr || !::AssignProcessToJobObject(job, process.handle)) {
        ::TerminateProcess(process.handle, 1);
        ::WaitForSingleObject(process.handle, INFINITE);
        return std::nullopt;
    }
    ::ResumeThread(thread.handle);
    ::CloseHandle(write_end.release());
    int fd = descriptor_of(read_end.handle);
    if (fd < 0) {
        ::TerminateProcess(process.handle, 1);
        ::WaitForSingleObject(process.handle, INFINITE);
        return std::nullopt;
    }
    read_end.release();
    long id = static_cast<long>(started.dwProcessId);
    g_children[id] = ChildRecord{process.release(), nullptr};
    return SpawnedChild{fd, id};
}

std::optional<SpawnedChild> spawn_command_text(const std::string& text) {
    std::optional<std::string> translated = translate_command_text(text);
    if (!translated) {
        return std::nullopt;
    }
    std::FILE* stream = ::_popen(translated->c_str(), "r");
    if (stream == nullptr) {
        return std::nullopt;
    }
    // The stream's bytes are read through its descriptor; the CR LF rule is applied by the
    // reader for both forms alike, so the descriptor itself stays binary.
    int fd = ::_fileno(stream);
    ::_setmode(fd, _O_BINARY);
    long id = g_next_text_child--;
    g_children[id] = ChildRecord{nullptr, stream};
    return SpawnedChild{fd, id};
}

int wait_child(long pid) {
    auto found = g_children.find(pid);
    if (found == g_children.end()) {
        return -1;
    }
    ChildRecord child = found->second;
    g_children.erase(found);
    if (child.text_stream != nullptr) {
        return ::_pclose(child.text_stream);
    }
    HandleOwner process(child.process);
    DWORD code = 0;
    if (::WaitForSingleObject(process.handle, INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process.handle, &code)) {
        return -1;
    }
    return static_cast<int>(code);
}

int open_for_reading(const char* path) {
    // The link itself is opened, never its target, and only a plain file is read.
    HandleOwner file(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file.handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return -1;
    }
    int fd = descriptor_of(file.handle);
    if (fd >= 0) {
        file.release();
    }
    return fd;
}

long read_fd(int fd, char* buffer, std::size_t size) {
    constexpr std::size_t k_largest_read = 1u << 30;
    int n = ::_read(fd, buffer, static_cast<unsigned>(size < k_largest_read ? size : k_largest_read));
    // A pipe whose writer has gone reads as its end.
    if (n < 0 && ::GetLastError() == ERROR_BROKEN_PIPE) {
        return 0;
    }
    return n;
}

void close_fd(int fd) {
    ::_close(fd);
}

bool make_directory(const char* path, unsigned) {
    // Windows gives a new folder the permissions of its parent; there is no mode to set.
    return ::_mkdir(path) == 0;
}

bool write_new_file(const char* path, std::string_view content) {
    HandleOwner file(::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool written = true;
    std::size_t done = 0;
    while (written && done < content.size()) {
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        written = ::WriteFile(file.handle, content.data() + done, want, &n, nullptr) && n > 0;
        done += n;
    }
    if (!::CloseHandle(file.release())) {
        written = false;
    }
    if (!written) {
        ::DeleteFileA(path);
    }
    return written;
}

bool rename_replacing(const char* from, const char* to) {
    return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

void remove_file(const char* path) {
    std::remove(path);
}

std::optional<std::string> current_directory() {
    char buffer[4096];
    if (::_getcwd(buffer, sizeof buffer) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

long process_id() {
    return static_cast<long>(::_getpid());
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(::_time64(nullptr));
}

void sleep_milliseconds(unsigned milliseconds) {
    ::Sleep(milliseconds);
}

namespace {

volatile std::sig_atomic_t* g_stop_flag = nullptr;

void on_stop_signal(int signal_number) {
    if (g_stop_flag != nullptr) {
        *g_stop_flag = 1;
    }
    // The C runtime resets a handler to its default once it ran.
    std::signal(signal_number, on_stop_signal);
}

// Ctrl-C, Ctrl-Break, a closed console, log-off and shutdown all ask the stream to stop.
BOOL WINAPI on_console_event(DWORD) {
    if (g_stop_flag != nullptr) {
        *g_stop_flag = 1;
    }
    return TRUE;
}

}  // namespace

void install_stop_handler(volatile std::sig_atomic_t* flag) {
    g_stop_flag = flag;
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void ignore_broken_pipe() {
    // Windows raises no signal for a closed pipe: the write simply fails.
}

void keep_freed_heap() {
    // The Windows heap keeps freed blocks for reuse by itself.
}
