// Windows implementation of platform.h (MinGW-w64), in the order of its declarations.
#include "capacities.h"
#include "platform.h"
#include "windows_handle_owner.h"

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "command_text.h"
#include "folder_access_rule.h"
#include "text_util.h"

const char k_path_separator = '\\';
const bool k_case_blind_file_names = true;
const bool k_drive_letter_paths = true;

void set_binary_stdio() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stdin), _O_BINARY);
}

namespace {

// 100-nanosecond ticks since 1601, the Windows file time, as seconds and nanoseconds since 1970.
void set_time_from(std::int64_t ticks, std::int64_t& seconds, std::int64_t& nanoseconds) {
    constexpr std::int64_t k_ticks_per_second = 10'000'000;
    constexpr std::int64_t k_seconds_1601_to_1970 = 11'644'473'600;
    seconds = ticks / k_ticks_per_second - k_seconds_1601_to_1970;
    nanoseconds = ticks % k_ticks_per_second * 100;
}

void set_mtime_from(FileStatus& status, const FILETIME& time) {
    set_time_from(
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime),
        status.mtime_seconds, status.mtime_nanoseconds);
}

// The status of the open `file`: what `info` gives, and the change time from the file's basic
// information, which every file system keeps. Unlike _stat64 it gives the times to 100 ns and the
// file's identity on its volume, so a rewrite or replacement within one second is seen as on
// POSIX. Nothing when the basic information cannot be had.
std::optional<FileStatus> status_of(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
    FILE_BASIC_INFO basic;
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        return std::nullopt;
    }
    FileStatus status;
    status.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.is_regular = !status.is_directory && ::GetFileType(file) == FILE_TYPE_DISK;
    set_mtime_from(status, info.ftLastWriteTime);
    set_time_from(basic.ChangeTime.QuadPart, status.ctime_seconds, status.ctime_nanoseconds);
    status.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    status.device = info.dwVolumeSerialNumber;
    status.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return status;
}

}  // namespace

std::optional<FileStatus> file_status(const char* path) {
    // A handle that asks for no access and shares everything stands in no writer's way.
    HandleOwner file(::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!file.is_valid() || !::GetFileInformationByHandle(file.handle, &info)) {
        return std::nullopt;
    }
    return status_of(file.handle, info);
}

// No file is held on Windows, where an open handle can stand in the way of a writer that replaces
// the file: every look walks its path.
HeldFile::~HeldFile() = default;

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    file_ = std::move(other.file_);
    return *this;
}

void HeldFile::let_go() {}

HeldFile HeldFile::hold(const char*) {
    return HeldFile();
}

std::optional<FileStatus> HeldFile::status() const {
    return std::nullopt;
}

void set_held_file_budget(std::size_t) {}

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
    const std::string pattern = join_path(path, "*");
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

bool FileDescriptor::close() {
    if (fd_ < 0) {
        return true;
    }
    const bool closed = ::_close(fd_) == 0;
    fd_ = -1;
    return closed;
}

namespace {

HANDLE handle_of(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// The handle `owner` held, now the caller's; ChildProcess::k_none when it held none.
std::intptr_t handed_over(HandleOwner& owner) {
    return owner.is_valid() ? reinterpret_cast<std::intptr_t>(owner.release()) : ChildProcess::k_none;
}

// A child's job ends it and everything it starts when the job's last handle closes, so no child
// outlives its reaping or this process.
HANDLE new_kill_on_close_job() {
    HANDLE job = ::CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

// This process's environment without the variables `hidden` names, as a block of NUL-ended
// assignments ended by one more NUL.
std::string child_environment(const HiddenVariable& hidden) {
    std::string block;
    char* strings = ::GetEnvironmentStringsA();
    if (strings == nullptr) {
        return std::string(2, '\0');
    }
    for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
        // Entries such as "=C:=C:\dir" keep their leading '=' in the name.
        const char* equals = std::strchr(entry + 1, '=');
        std::string_view name = equals ? std::string_view(entry, equals - entry) : std::string_view(entry);
        if (!hidden(name)) {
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

// Where a bare program name (no folder, no drive) is found: along PATH alone. CreateProcess would
// look in this program's own folder and the current folder first, where anyone who can put a
// file beside the CGI programs could plant a curl.exe. Nothing when PATH does not hold it.
std::optional<std::string> find_on_path(const std::string& name) {
    char path_list[32768];
    const DWORD list_length = ::GetEnvironmentVariableA("PATH", path_list, sizeof path_list);
    if (list_length == 0 || list_length >= sizeof path_list) {
        return std::nullopt;
    }
    char found[MAX_PATH];
    const DWORD length = ::SearchPathA(path_list, name.c_str(), ".exe", sizeof found, found, nullptr);
    if (length == 0 || length >= sizeof found) {
        return std::nullopt;
    }
    return std::string(found, length);
}

bool is_bare_name(std::string_view program) {
    return program.find_first_of("\\/:") == std::string_view::npos;
}

// The command interpreter in the system folder, never one found beside this program.
std::optional<std::string> system_command_interpreter() {
    char folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryA(folder, sizeof folder);
    if (length == 0 || length >= sizeof folder) {
        return std::nullopt;
    }
    return join_path(std::string_view(folder, length), "cmd.exe");
}

HANDLE open_null_device(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

// A pipe for the child's standard input: the read end goes to the child, the write end stays ours.
bool make_input_pipe(HandleOwner& read_end, HandleOwner& write_end, DWORD size) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!::CreatePipe(&read_raw, &write_raw, &inherit, size)) {
        return false;
    }
    read_end.reset(read_raw);
    write_end.reset(write_raw);
    ::SetHandleInformation(write_end.handle, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// A pipe for the child's standard output whose read end (ours) is opened for overlapped reads,
// so a wait for output can be a wait on a read rather than a look at the pipe every moment.
// Anonymous pipes take no overlapped reads: this is a named pipe of one instance that no other
// process can have made first, its write end inheritable.
bool make_output_pipe(HandleOwner& read_end, HandleOwner& write_end) {
    static unsigned long pipe_count = 0;
    const std::string name = "\\\\.\\pipe\\kaelix-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(++pipe_count) + "-" + std::to_string(::GetTickCount64());
    read_end.reset(::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                      0, 65536, 0, nullptr));
    if (!read_end.is_valid()) {
        return false;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    write_end.reset(::CreateFileA(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
    return write_end.is_valid();
}

// A read of up to `size` bytes from a pipe, started with an event of its own.
struct PipeRead {
    HandleOwner done{::CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED overlapped{};
    HANDLE pipe;
    bool pending = false;
    DWORD count = 0;
    bool failed = false;

    PipeRead(HANDLE pipe_handle, char* buffer, DWORD size) : pipe(pipe_handle) {
        overlapped.hEvent = done.handle;
        if (!done.is_valid()) {
            failed = true;
        } else if (!::ReadFile(pipe, buffer, size, &count, &overlapped)) {
            pending = ::GetLastError() == ERROR_IO_PENDING;
            failed = !pending;
        }
    }
    PipeRead(const PipeRead&) = delete;
    PipeRead& operator=(const PipeRead&) = delete;
    ~PipeRead() {
        if (pending) {
            ::CancelIoEx(pipe, &overlapped);
            finish();
        }
    }
    // Waits for the read to end; false when it failed (a pipe whose writer has gone included).
    bool finish() {
        if (pending) {
            pending = false;
            failed = !::GetOverlappedResult(pipe, &overlapped, &count, TRUE);
        }
        return !failed;
    }
};

HANDLE g_stop_event = nullptr;

// Writes all of `bytes` to `pipe`; a child that ends before reading simply gets less.
void write_all(HANDLE pipe, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!::WriteFile(pipe, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0) {
            return;
        }
        done += n;
    }
}

// A job for a child, or none when this process sits in a job that takes no nested one: the
// child then still starts, and is ended by itself at its limit.
HandleOwner job_for(HANDLE process) {
    HandleOwner job(new_kill_on_close_job());
    if (job.is_valid() && !::AssignProcessToJobObject(job.handle, process)) {
        job.reset();
    }
    return job;
}

// The attribute that hands the child exactly `handles` and no other inheritable handle of ours.
struct InheritedHandles {
    std::vector<HANDLE> handles;
    std::vector<char> storage;
    bool set(std::vector<HANDLE> list) {
        handles = std::move(list);
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage.resize(size);
        if (!::InitializeProcThreadAttributeList(attributes(), 1, 0, &size)) {
            storage.clear();
            return false;
        }
        return ::UpdateProcThreadAttribute(attributes(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                           handles.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST attributes() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    }
    InheritedHandles() = default;
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (!storage.empty()) {
            ::DeleteProcThreadAttributeList(attributes());
        }
    }
};

// Starts the command line `line` as spawn_child describes: standard output on a pipe, standard
// error on the null device, standard input on a pipe holding `input` or the null device, in a
// job of its own. `application` is the program's full path, or empty to take it from `line`.
std::optional<SpawnedChild> start_process(const std::string& application, std::string line,
                                          const HiddenVariable& hidden, std::string_view input) {
    if (input.size() > k_max_child_input_bytes) {
        return std::nullopt;
    }
    HandleOwner output_read;
    HandleOwner output_write;
    if (!make_output_pipe(output_read, output_write)) {
        return std::nullopt;
    }
    HandleOwner input_read;
    HandleOwner input_write;
    if (input.empty()) {
        input_read.reset(open_null_device(GENERIC_READ));
    } else if (!make_input_pipe(input_read, input_write, static_cast<DWORD>(k_max_child_input_bytes + 4096))) {
        return std::nullopt;
    }
    HandleOwner error_sink(open_null_device(GENERIC_WRITE));
    InheritedHandles inherited;
    if (!input_read.is_valid() || !error_sink.is_valid() ||
        !inherited.set({input_read.handle, output_write.handle, error_sink.handle})) {
        return std::nullopt;
    }

    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input_read.handle;
    startup.StartupInfo.hStdOutput = output_write.handle;
    startup.StartupInfo.hStdError = error_sink.handle;
    startup.lpAttributeList = inherited.attributes();
    std::string environment = child_environment(hidden);
    PROCESS_INFORMATION started{};
    // Started suspended so it is in the job before it can start children of its own.
    if (!::CreateProcessA(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, environment.data(),
                          nullptr, &startup.StartupInfo, &started)) {
        return std::nullopt;
    }
    HandleOwner thread(started.hThread);
    HandleOwner process(started.hProcess);
    HandleOwner job = job_for(process.handle);
    // Ends the child (with its job, when it has one) on every path that drops it before it is handed over.
    ChildProcess child(handed_over(process), handed_over(job));
    FileDescriptor output(::_open_osfhandle(reinterpret_cast<intptr_t>(output_read.handle), _O_RDONLY | _O_BINARY));
    if (!output.is_open()) {
        return std::nullopt;
    }
    output_read.release();
    ::ResumeThread(thread.handle);
    output_write.reset();
    input_read.reset();
    write_all(input_write.handle, input);
    input_write.reset();
    return SpawnedChild{std::move(output), std::move(child)};
}

}  // namespace

bool same_variable_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::_strnicmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<SpawnedChild> spawn_child(const std::vector<std::string>& argv, const HiddenVariable& hidden,
                                        std::string_view input) {
    if (argv.empty()) {
        return std::nullopt;
    }
    std::string application;
    if (is_bare_name(argv[0])) {
        std::optional<std::string> found = find_on_path(argv[0]);
        if (!found) {
            return std::nullopt;
        }
        application = std::move(*found);
    }
    return start_process(application, command_line(argv), hidden, input);
}

std::optional<SpawnedChild> spawn_command_text(const std::string& text, const HiddenVariable& hidden) {
    std::optional<std::string> translated = translate_command_text(text);
    std::optional<std::string> interpreter = system_command_interpreter();
    if (!translated || !interpreter) {
        return std::nullopt;
    }
    // The command line the C runtime's _popen gives cmd.exe; translate_command_text quotes for it.
    return start_process(*interpreter, "cmd.exe /c " + *translated, hidden, {});
}

std::optional<std::string> tool_command_text(std::string_view tool_path, std::string_view arguments) {
    return windows_tool_command(tool_path, arguments);
}

bool names_device(std::string_view name) {
    return is_dos_device_name(name);
}

void ChildProcess::kill_group() {
    if (process_ == k_none) {
        return;
    }
    if (group_ != k_none) {
        ::TerminateJobObject(handle_of(group_), 1);
    } else {
        ::TerminateProcess(handle_of(process_), 1);
    }
}

bool ChildProcess::wait_for_end(int timeout_ms) {
    const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    return process_ == k_none || ::WaitForSingleObject(handle_of(process_), wait) == WAIT_OBJECT_0;
}

int ChildProcess::reap() {
    if (process_ == k_none) {
        return -1;
    }
    const HandleOwner process(handle_of(std::exchange(process_, k_none)));
    // Closing the job's handle, before the process's, ends whatever the child left running.
    const HandleOwner job(handle_of(std::exchange(group_, k_none)));
    DWORD code = 0;
    if (::WaitForSingleObject(process.handle, INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process.handle, &code)) {
        return -1;
    }
    return static_cast<int>(code);
}

InputWait wait_for_input(const FileDescriptor& file, const ChildProcess& child, int timeout_ms) {
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.get()));
    if (::GetFileType(handle) != FILE_TYPE_PIPE) {
        return InputWait::ready;
    }
    // A read of no bytes ends once bytes are there or the writer has gone, without taking any.
    char none = 0;
    PipeRead probe(handle, &none, 0);
    if (!probe.pending) {
        return InputWait::ready;
    }
    // The child's end wakes the wait too: a grandchild that still holds the pipe is not waited for.
    std::vector<HANDLE> waits = {probe.done.handle};
    const bool child_running = child.process_ != ChildProcess::k_none;
    if (child_running) {
        waits.push_back(handle_of(child.process_));
    }
    if (g_stop_event != nullptr) {
        waits.push_back(g_stop_event);
    }
    const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE,
                                                 timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (woken == WAIT_OBJECT_0) {
        return InputWait::ready;
    }
    if (child_running && woken == WAIT_OBJECT_0 + 1) {
        return InputWait::child_ended;
    }
    return woken == WAIT_TIMEOUT && !stop_requested() ? InputWait::timed_out : InputWait::interrupted;
}

std::size_t bytes_waiting(const FileDescriptor& file) {
    DWORD available = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.get()));
    return ::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) ? available : 0;
}

namespace {

HANDLE open_for_reading(const char* path, DWORD flags) {
    return ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Opens `path` without following a link or junction in its last component. Other reparse points
// (deduplicated, cloud or compressed files) are files with content of their own: opened again
// through their file system filter, and kept only when that is still the same file.
HandleOwner open_without_last_link(const char* path) {
    HandleOwner file(open_for_reading(path, FILE_FLAG_OPEN_REPARSE_POINT));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!file.is_valid() ||
        !::GetFileInformationByHandleEx(file.handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        return HandleOwner();
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return file;
    }
    if (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
        return HandleOwner();
    }
    HandleOwner content(open_for_reading(path, 0));
    BY_HANDLE_FILE_INFORMATION first;
    BY_HANDLE_FILE_INFORMATION second;
    if (!content.is_valid() || !::GetFileInformationByHandle(file.handle, &first) ||
        !::GetFileInformationByHandle(content.handle, &second) || !same_file(first, second)) {
        return HandleOwner();
    }
    return content;
}

// `file` as a RegularFile (owning a descriptor of it) when, by its own status, it is a regular
// file with none of the `refused` attributes.
std::optional<RegularFile> regular_file_of(HandleOwner file, DWORD refused) {
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER size;
    if (!file.is_valid() || ::GetFileType(file.handle) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(file.handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | refused)) != 0 ||
        !::GetFileSizeEx(file.handle, &size)) {
        return std::nullopt;
    }
    std::optional<FileStatus> status = status_of(file.handle, info);
    if (!status) {
        return std::nullopt;
    }
    status->size = static_cast<std::int64_t>(size.QuadPart);
    FileDescriptor descriptor(::_open_osfhandle(reinterpret_cast<intptr_t>(file.handle), _O_RDONLY | _O_BINARY));
    if (!descriptor.is_open()) {
        return std::nullopt;
    }
    file.release();
    return RegularFile{std::move(descriptor), *status};
}

}  // namespace

std::optional<RegularFile> open_regular_file(const char* path, LastLink last_link) {
    return regular_file_of(last_link == LastLink::refused ? open_without_last_link(path)
                                                          : HandleOwner(open_for_reading(path, 0)),
                           0);
}

long read_fd(const FileDescriptor& file, char* buffer, std::size_t size) {
    constexpr std::size_t k_largest_read = 1u << 30;
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.get()));
    if (::GetFileType(handle) == FILE_TYPE_PIPE) {
        // A child's output pipe is read overlapped (make_output_pipe), which the runtime's read cannot.
        PipeRead read(handle, buffer, static_cast<DWORD>(std::min(size, k_largest_read)));
        if (read.finish()) {
            return static_cast<long>(read.count);
        }
        return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    int n = ::_read(file.get(), buffer, static_cast<unsigned>(size < k_largest_read ? size : k_largest_read));
    // A pipe whose writer has gone reads as its end.
    if (n < 0 && ::GetLastError() == ERROR_BROKEN_PIPE) {
        return 0;
    }
    return n;
}

bool make_directory(const char* path, unsigned) {
    // Windows gives a new folder the permissions of its parent; there is no mode to set.
    return ::_mkdir(path) == 0;
}

namespace {

constexpr ULONG k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `name` in UTF-16, read in the ANSI code page as the programs' other file calls read names.
std::wstring wide_name(std::string_view name) {
    const int length = ::MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide.data(), length);
    return wide;
}

HANDLE folder_handle(const FileDescriptor& folder) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(folder.get()));
}

// The file `name` inside `folder`, opened relative to the folder's handle (never by a path that
// names the folder again) as itself when it is a reparse point; invalid when it cannot be.
HandleOwner open_in_folder(HANDLE folder, std::string_view name, ACCESS_MASK access, ULONG share,
                           ULONG disposition) {
    std::wstring wide = wide_name(name);
    // An empty name would stand for the folder itself.
    if (wide.empty()) {
        return {};
    }
    const auto bytes = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    UNICODE_STRING text{bytes, bytes, wide.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE file = nullptr;
    const NTSTATUS status =
        ::NtCreateFile(&file, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                       FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    return HandleOwner(status >= 0 ? file : nullptr);
}

// Marks an open file (opened with DELETE access) to be removed when its last handle closes.
void delete_on_close(const HandleOwner& file) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    ::SetFileInformationByHandle(file.handle, FileDispositionInfo, &disposition, sizeof disposition);
}

bool write_all(const HandleOwner& file, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        if (!::WriteFile(file.handle, content.data() + done, want, &n, nullptr) || n == 0) {
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

std::optional<RegularFile> PrivateFolder::open_file(std::string_view name) const {
    // The folder is private: a reparse point in it was never made by the cache, so none is read.
    return regular_file_of(open_in_folder(folder_handle(folder_), name, GENERIC_READ, k_share_all, FILE_OPEN),
                           FILE_ATTRIBUTE_REPARSE_POINT);
}

bool PrivateFolder::write_file(std::string_view name, std::string_view content) const {
    // Created or emptied: only this user can have made the name in this folder.
    HandleOwner file = open_in_folder(folder_handle(folder_), name, GENERIC_WRITE | DELETE, 0, FILE_OVERWRITE_IF);
    if (!file.is_valid()) {
        return false;
    }
    if (!write_all(file, content)) {
        delete_on_close(file);
        return false;
    }
    if (!::CloseHandle(file.release())) {
        remove(name);
        return false;
    }
    return true;
}

bool PrivateFolder::rename(std::string_view from, std::string_view to) const {
    const HANDLE folder = folder_handle(folder_);
    const HandleOwner file = open_in_folder(folder, from, DELETE, k_share_all, FILE_OPEN);
    const std::wstring target = wide_name(to);
    if (!file.is_valid() || target.empty()) {
        return false;
    }
    // The new name is taken relative to the folder's handle too. The native call, as Wine's
    // SetFileInformationByHandle makes a relative name a path below the current folder.
    std::vector<char> buffer(sizeof(FILE_RENAME_INFORMATION) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.data(), info->FileNameLength);
    IO_STATUS_BLOCK io{};
    return ::NtSetInformationFile(file.handle, &io, info, static_cast<ULONG>(buffer.size()), FileRenameInformation) >= 0;
}

void PrivateFolder::remove(std::string_view name) const {
    const HandleOwner file = open_in_folder(folder_handle(folder_), name, DELETE, k_share_all, FILE_OPEN);
    if (file.is_valid()) {
        delete_on_close(file);
    }
}

namespace {

// Frees what LocalAlloc gave.
struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
template <typename T>
using LocalMemory = std::unique_ptr<T, LocalFreer>;

// The text form of `sid`; empty when it cannot be had.
std::string sid_text(PSID sid) {
    char* raw = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidA(sid, &raw)) {
        return {};
    }
    const LocalMemory<char> text(raw);
    return std::string(text.get());
}

std::optional<ProcessIdentity> process_identity() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return std::nullopt;
    }
    const HandleOwner token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
    std::vector<char> user(size);
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    BOOL administrator = FALSE;
    if (size == 0 || !::GetTokenInformation(token.handle, TokenUser, user.data(), size, &size) ||
        !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size) ||
        !::CheckTokenMembership(nullptr, admins, &administrator)) {
        return std::nullopt;
    }
    ProcessIdentity identity{sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid), administrator != FALSE};
    return identity.user_sid.empty() ? std::nullopt : std::optional<ProcessIdentity>(std::move(identity));
}

AccessEntry access_entry(const ACE_HEADER* header) {
    switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE: {
        const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        return {AccessEntry::Kind::allow, sid_text(const_cast<DWORD*>(&ace->SidStart)), ace->Mask};
    }
    case ACCESS_DENIED_ACE_TYPE: {
        const auto* ace = reinterpret_cast<const ACCESS_DENIED_ACE*>(header);
        return {AccessEntry::Kind::deny, sid_text(const_cast<DWORD*>(&ace->SidStart)), ace->Mask};
    }
    default:
        return {};
    }
}

// The owner and access list of an open folder; nothing when they cannot be read.
std::optional<FolderSecurity> folder_security(HANDLE folder) {
    PSID owner = nullptr;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &list, nullptr, &raw) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const LocalMemory<void> descriptor(raw);
    FolderSecurity security{sid_text(owner), std::nullopt};
    if (list != nullptr) {
        security.access_list.emplace();
        for (DWORD i = 0; i < list->AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(list, i, &ace)) {
                return std::nullopt;
            }
            security.access_list->push_back(access_entry(static_cast<const ACE_HEADER*>(ace)));
        }
    }
    return security;
}

}  // namespace

std::optional<PrivateFolder> open_private_directory(const char* path) {
    // The folder itself, a link or junction not followed. Others may still rename it: the check
    // and every later use go through this one handle.
    HandleOwner folder(::CreateFileA(path, READ_CONTROL | FILE_TRAVERSE | SYNCHRONIZE, k_share_all, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!folder.is_valid() || !::GetFileInformationByHandle(folder.handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::nullopt;
    }
    const std::optional<FolderSecurity> security = folder_security(folder.handle);
    const std::optional<ProcessIdentity> identity = process_identity();
    if (!security || !identity || !is_private_folder_security(*security, *identity)) {
        return std::nullopt;
    }
    FileDescriptor descriptor(::_open_osfhandle(reinterpret_cast<intptr_t>(folder.handle), _O_RDONLY | _O_BINARY));
    if (!descriptor.is_open()) {
        return std::nullopt;
    }
    folder.release();
    return PrivateFolder(std::move(descriptor));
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

namespace {

volatile std::sig_atomic_t g_stop_requested = 0;

void on_stop_signal(int signal_number) {
    g_stop_requested = 1;
    ::SetEvent(g_stop_event);
    // The C runtime resets a handler to its default once it ran.
    std::signal(signal_number, on_stop_signal);
}

// Ctrl-C, Ctrl-Break, a closed console, log-off and shutdown all ask for a stop.
BOOL WINAPI on_console_event(DWORD) {
    g_stop_requested = 1;
    ::SetEvent(g_stop_event);
    return TRUE;
}

}  // namespace

std::optional<std::pair<FileDescriptor, FileDescriptor>> make_wake_pipe() {
    return std::nullopt;
}

void wake_pipe_signal(const FileDescriptor&) {}

bool stop_requested() {
    return g_stop_requested != 0;
}

int stop_wake_descriptor() {
    return -1;
}

namespace {

// The local end's view of a pipe (FilePipeLocalInformation of NtQueryInformationFile).
struct PipeLocalInformation {
    ULONG type, configuration, maximum_instances, current_instances, inbound_quota, read_data_available,
        outbound_quota, write_quota_available, state, end;
};
constexpr ULONG k_file_pipe_local_information = 24;
constexpr ULONG k_pipe_closing_state = 4;

}  // namespace

// Asking the pipe needs no write, so the stream's bytes stay as they are.
bool standard_output_gone() {
    using QueryFile = LONG(NTAPI*)(HANDLE, void*, void*, ULONG, ULONG);
    static const auto query = reinterpret_cast<QueryFile>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")));
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (query == nullptr || ::GetFileType(output) != FILE_TYPE_PIPE) {
        return false;
    }
    struct {
        void* pointer;
        ULONG_PTR information;
    } status_block{};
    PipeLocalInformation pipe{};
    return query(output, &status_block, &pipe, sizeof pipe, k_file_pipe_local_information) == 0 &&
           pipe.state == k_pipe_closing_state;
}

void install_stop_handler() {
    // Wakes a wait for a child's output at once (the handlers run on threads of their own).
    g_stop_event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool write_standard_output(std::string_view bytes) {
    // No wait for room in an anonymous pipe can be joined with a stop, so the stop is looked at
    // between pieces small enough that a reader that reads at all soon takes each.
    constexpr std::size_t k_piece_bytes = 4096;
    while (!bytes.empty()) {
        if (stop_requested()) {
            return false;
        }
        const int n =
            ::_write(::_fileno(stdout), bytes.data(), static_cast<unsigned>(std::min(bytes.size(), k_piece_bytes)));
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ignore_broken_pipe() {
    // Windows raises no signal for a closed pipe: the write simply fails.
}

void keep_freed_heap() {
    // The Windows heap keeps freed blocks for reuse by itself.
}

void share_one_heap_among_threads() {
    // The process heap of Windows is one for all threads already.
}
