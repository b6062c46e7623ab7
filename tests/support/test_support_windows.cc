// Windows side of the test helpers, for the cross-built tests run under Wine. Temporary folders
// are made under /tmp, which Wine resolves through drive Z:, so fake tools (shell scripts that
// Wine starts as the Unix programs they are) and the programs under test see the same paths.
#include "test_support.h"
#include "test_support_platform.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>

#include <io.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "command_runner.h"
#include "windows_handle.h"

namespace test_support {

namespace fs = std::filesystem;

namespace {

// A started child process: ended and waited for when it goes, unless it has ended before.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(HANDLE process) : handle_(process) {}
    ~ChildProcess() {
        if (handle_.value != nullptr && !ended_) {
            ::TerminateProcess(handle_.value, 1);
            wait();
        }
    }
    ChildProcess(ChildProcess&& other) noexcept = default;
    ChildProcess& operator=(ChildProcess&&) = delete;

    HANDLE get() const { return handle_.value; }
    // True once the process has ended, without waiting.
    bool ended() {
        ended_ = ended_ || ::WaitForSingleObject(handle_.value, 0) == WAIT_OBJECT_0;
        return ended_;
    }
    void wait() {
        ::WaitForSingleObject(handle_.value, INFINITE);
        ended_ = true;
    }

private:
    Handle handle_;
    bool ended_ = false;
};

std::atomic<unsigned> g_temp_count{0};

std::string new_temp_dir(const char* prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = std::string("/tmp/") + prefix + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(g_temp_count++) + "-" + std::to_string(::GetTickCount64() % 100000);
        if (::CreateDirectoryA(path.c_str(), nullptr)) {
            return path;
        }
    }
    throw std::runtime_error("cannot make a temporary folder under /tmp");
}

}  // namespace

ScopedTempDir::ScopedTempDir() : path_(new_temp_dir("kxtest-")) {}

const bool k_windows = true;

Front test_front() {
    return Front::cgi;
}

const char* const k_program_suffix = ".exe";

void set_variable(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
}

void unset_variable(const std::string& name) {
    // An empty value removes the variable on Windows.
    ::_putenv_s(name.c_str(), "");
}

std::vector<std::string> environment_names() {
    std::vector<std::string> names;
    for (char** entry = _environ; *entry != nullptr; ++entry) {
        std::string_view assignment = *entry;
        // Entries such as "=C:=C:\dir" keep their leading '=' in the name.
        names.emplace_back(assignment.substr(0, assignment.find('=', 1)));
    }
    return names;
}

std::string write_fake_tool(const std::string& dir, const std::string& name, std::string_view body) {
    std::string path = dir + "/" + name;
    std::string runs = path + ".runs";
    make_dirs(runs);
    // The body runs under Unix bash, which reads the arguments the program recorded.
    write_file(runs + "/unix-path", runs);
    write_file(runs + "/run.sh", "runs=" + shell_word(runs) + "\n"
                                 "n=$1\n"
                                 "mapfile -d '' -t args < \"$runs/$n.argv\"\n"
                                 "set -- \"${args[@]}\"\n"
                                 // $0 names the tool, as it does for the script itself on POSIX.
                                 "BASH_ARGV0=" + shell_word(path) + "\n"
                                 "(\n:\n" + std::string(body) + "\n) < \"$runs/$n.in\" > \"$runs/$n.out\" 2> \"$runs/$n.err\"\n"
                                 "echo $? > \"$runs/$n.done.tmp\"\n"
                                 "mv \"$runs/$n.done.tmp\" \"$runs/$n.done\"\n");
    // CreateProcess and cmd.exe both find <path>.exe when asked for <path>.
    const std::string program = path.ends_with(".exe") ? path : path + ".exe";
    fs::copy_file(bin_dir() + "/kx_fake_tool.exe", program, fs::copy_options::overwrite_existing);
    return path;
}

namespace {

// Wine hands a Unix program none of the pipes it is given, so the programs under test find on
// PATH a curl.exe that is a fake tool passing everything to the real curl. Made once per build
// folder: the first test process to create the folder fills it, the others wait for it.
struct UnixCurlOnPath {
    UnixCurlOnPath() {
        const std::string dir = bin_dir() + "/unix-curl";
        const std::string ready = dir + "/ready";
        if (::CreateDirectoryA(dir.c_str(), nullptr)) {
            write_fake_tool(dir, "curl", "exec curl \"$@\"");
            write_file(ready, "");
        }
        for (int i = 0; i < 5000 && ::_access(ready.c_str(), 0) != 0; ++i) {
            ::Sleep(2);
        }
        const char* path = std::getenv("PATH");
        set_variable("PATH", dir + ";" + (path ? path : ""));
    }
};
const UnixCurlOnPath g_unix_curl_on_path;

}  // namespace

void set_mtime(const std::string& path, std::int64_t seconds) {
    // Through a handle opened with backup semantics, so folders take a time too.
    Handle file(::CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // 100-nanosecond ticks since 1601.
    const std::uint64_t ticks = static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL;
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    if (file.value == INVALID_HANDLE_VALUE || !::SetFileTime(file.value, nullptr, &time, &time)) {
        throw std::runtime_error("cannot set mtime of " + path);
    }
}

bool file_exists(const std::string& path) {
    return ::_access(path.c_str(), 0) == 0;
}

void let_everyone_write(const std::string& path) {
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        throw std::runtime_error("cannot read the access list of " + path);
    }
    char everyone[] = "EVERYONE";
    EXPLICIT_ACCESSA entry{};
    entry.grfAccessPermissions = GENERIC_ALL;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    ::BuildTrusteeWithNameA(&entry.Trustee, everyone);
    PACL widened = nullptr;
    const DWORD built = ::SetEntriesInAclA(1, &entry, current, &widened);
    const DWORD set = built == ERROR_SUCCESS ? ::SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                                                        DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                                        widened, nullptr)
                                             : built;
    ::LocalFree(widened);
    ::LocalFree(descriptor);
    if (set != ERROR_SUCCESS) {
        throw std::runtime_error("cannot open up " + path);
    }
}

std::optional<int> file_watches(long) {
    // A change notification is a handle like any other: nothing outside the process tells it apart.
    return std::nullopt;
}

namespace {

// A started program with our ends of its output pipes.
struct Started {
    ChildProcess process;
    Handle out;
    Handle err;
    long pid = -1;
};

std::string environment_block(const CgiEnv& env) {
    std::string block;
    bool has_path = false;
    for (const auto& [name, value] : env) {
        block += name + "=" + value;
        block.push_back('\0');
        has_path = has_path || name == "PATH";
    }
    if (!has_path) {
        const char* path = std::getenv("PATH");
        block += std::string("PATH=") + (path ? path : "C:\\windows\\system32");
        block.push_back('\0');
    }
    // Wine finds its own files through these.
    for (const char* name : {"SystemRoot", "WINDIR", "WINEPREFIX", "WINEDEBUG"}) {
        if (const char* value = std::getenv(name)) {
            block += std::string(name) + "=" + value;
            block.push_back('\0');
        }
    }
    block.push_back('\0');
    return block;
}

// A pipe whose read end is ours (not inherited) and whose write end goes to the child.
std::pair<Handle, Handle> child_output_pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) {
        throw std::runtime_error("pipe failed");
    }
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    return {Handle(read_end), Handle(write_end)};
}

Started start_program(const std::string& program, const std::vector<std::string>& args, const CgiEnv& env,
                      const std::string& cwd, DWORD creation_flags = CREATE_NEW_PROCESS_GROUP) {
    auto [out_read, out_write] = child_output_pipe();
    auto [err_read, err_write] = child_output_pipe();
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle null_input(::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    0, nullptr));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input.value;
    startup.hStdOutput = out_write.value;
    startup.hStdError = err_write.value;
    std::string line = "\"" + program + "\"";
    for (const std::string& arg : args) {
        line += " \"" + quote_command_arg(arg) + "\"";
    }
    std::string block = environment_block(env);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, creation_flags, block.data(),
                          cwd.c_str(), &startup, &info)) {
        throw std::runtime_error("cannot start " + program + ": error " + std::to_string(::GetLastError()));
    }
    const Handle thread(info.hThread);
    return {ChildProcess(info.hProcess), std::move(out_read), std::move(err_read), static_cast<long>(info.dwProcessId)};
}

// Bytes ready on the pipe now; -1 once the writer has gone and nothing is left.
long ready_bytes(HANDLE pipe) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        return -1;
    }
    return static_cast<long>(available);
}

// Reads what is ready on `pipe` into `sink`, waiting up to `timeout` for the first byte; false
// at the end of the output.
bool drain(HANDLE pipe, std::string& sink, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        long available = ready_bytes(pipe);
        if (available < 0) {
            return false;
        }
        if (available > 0) {
            std::string buffer(static_cast<std::size_t>(available), '\0');
            DWORD n = 0;
            if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(available), &n, nullptr)) {
                return false;
            }
            sink.append(buffer.data(), n);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return true;
        }
        ::Sleep(2);
    }
}

int exit_code(HANDLE process) {
    DWORD code = 0;
    return ::GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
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
        if (std::chrono::steady_clock::now() >= deadline) {
            ::TerminateProcess(started.process.get(), 1);
            break;
        }
        std::size_t before = result.out.size() + result.err.size();
        if (out_open) {
            out_open = drain(started.out.value, result.out, std::chrono::milliseconds(0));
        }
        if (err_open) {
            err_open = drain(started.err.value, result.err, std::chrono::milliseconds(0));
        }
        if (result.out.size() + result.err.size() == before) {
            ::Sleep(2);
        }
    }
    started.process.wait();
    result.exit_status = (out_open || err_open) ? -1 : exit_code(started.process.get());
    return result;
}

CgiResult run_cgi(const std::string& program,
                  const CgiEnv& env,
                  const std::string& cwd,
                  std::chrono::milliseconds timeout) {
    return run_program(program, {}, env, cwd, timeout);
}

struct CgiProcess::Child : Started {};

CgiProcess::CgiProcess(const std::string& program,
                       const CgiEnv& env,
                       const std::string& cwd,
                       const std::vector<std::string>& args,
                       Front) {
    if (cwd.empty()) {
        cwd_.emplace();
    }
    // A console of its own, so that a console event can be sent to it alone (send_signal).
    child_ = std::make_unique<Child>(
        Child{start_program(program, args, env, cwd.empty() ? cwd_->path() : cwd, CREATE_NEW_CONSOLE)});
    pid_ = child_->pid;
}

CgiProcess::~CgiProcess() = default;

bool CgiProcess::read_some(std::chrono::milliseconds timeout) {
    if (child_->out.value == nullptr || output_ended_) {
        return false;
    }
    std::size_t before = out_.size();
    output_ended_ = !drain(child_->out.value, out_, timeout);
    return !output_ended_ && out_.size() > before;
}

namespace {

// Console events reach every process of a console, this one too while it is attached to one.
BOOL WINAPI ignore_console_event(DWORD) {
    return TRUE;
}

}  // namespace

void CgiProcess::send_signal(int signal_number) {
    if (signal_number == SIGINT || signal_number == SIGTERM) {
        // Windows' stop request: Ctrl-C on the process's own console, which this process joins
        // for the moment of sending. (Wine sends no Ctrl-Break, so both signals become Ctrl-C.)
        ::SetConsoleCtrlHandler(ignore_console_event, TRUE);
        ::FreeConsole();
        if (!::AttachConsole(static_cast<DWORD>(pid_)) || !::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
            throw std::runtime_error("cannot send a console event: error " + std::to_string(::GetLastError()));
        }
        ::FreeConsole();
        return;
    }
    ::TerminateProcess(child_->process.get(), 1);
}

namespace {

// ntdll's whole-process suspend and resume, which Windows and Wine both have.
using ProcessCall = LONG(NTAPI*)(HANDLE);
ProcessCall ntdll_call(const char* name) {
    return reinterpret_cast<ProcessCall>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), name)));
}

}  // namespace

void CgiProcess::suspend() {
    ntdll_call("NtSuspendProcess")(child_->process.get());
}

void CgiProcess::resume() {
    ntdll_call("NtResumeProcess")(child_->process.get());
}

bool CgiProcess::reaped() {
    if (!exited_ && child_->process.ended()) {
        exited_ = true;
        status_ = exit_code(child_->process.get());
    }
    return exited_;
}

void CgiProcess::close_output() {
    child_->out.reset();
}

std::string CgiProcess::error_output() {
    std::string err;
    std::size_t before = 0;
    do {
        before = err.size();
    } while (drain(child_->err.value, err, std::chrono::milliseconds(0)) && err.size() > before);
    return err;
}

}  // namespace test_support
