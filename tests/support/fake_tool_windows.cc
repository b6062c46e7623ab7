// The Windows program behind every fake tool of the tests run under Wine. A copy named
// <dir>/<name>.exe records each run in <dir>/<name>.runs (its arguments as the C runtime split
// its command line, NUL-ended, the command line itself, and its environment), then has /bin/bash run the tool's body
// (<name>.runs/run.sh, written by write_fake_tool) with those arguments and its standard input. Wine hands a Unix
// program no pipes of ours and does not wait for it, so the body writes its output to files and
// a last file with its exit status; this program passes them on as its own.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "windows_handle.h"

namespace {

using test_support::Handle;

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_whole(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The number of this run: the first n whose n.argv this program could create new, so runs of
// several processes at once never share one.
std::string claim_run(const std::string& runs) {
    for (int n = 0;; ++n) {
        const Handle claimed(::CreateFileA((runs + "\\" + std::to_string(n) + ".argv").c_str(), GENERIC_WRITE, 0,
                                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (claimed.value != INVALID_HANDLE_VALUE) {
            return std::to_string(n);
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return "x";
        }
    }
}

// Standard input when it is a pipe or a file; a console or nothing gives nothing to read.
std::string piped_input() {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD type = ::GetFileType(input);
    std::string bytes;
    if (type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK) {
        return bytes;
    }
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(input, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        bytes.append(buffer, n);
    }
    return bytes;
}

std::string environment_dump() {
    std::string dump;
    const std::unique_ptr<char, decltype(&::FreeEnvironmentStringsA)> strings(::GetEnvironmentStringsA(),
                                                                              &::FreeEnvironmentStringsA);
    for (const char* entry = strings.get(); *entry != '\0'; entry += std::strlen(entry) + 1) {
        if (entry[0] != '=') {
            dump.append(entry, std::strlen(entry) + 1);
        }
    }
    return dump;
}

void pass_on(const std::string& bytes, DWORD which) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Whether the semaphore whose handle value KX_PROBE_HANDLE names reached this process: only a
// semaphore handle takes a release, so no other handle of the same value passes.
std::string probe_handle() {
    const char* value = std::getenv("KX_PROBE_HANDLE");
    if (value == nullptr) {
        return "";
    }
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(value, nullptr, 10)));
    return ::ReleaseSemaphore(handle, 1, nullptr) ? "inherited" : "absent";
}

}  // namespace

int main(int argc, char** argv) {
    char module[MAX_PATH];
    DWORD length = ::GetModuleFileNameA(nullptr, module, sizeof module);
    // <name>.runs, where <name> may end in .exe itself.
    const std::string program(module, length);
    std::string runs = program + ".runs";
    if (::GetFileAttributesA(runs.c_str()) == INVALID_FILE_ATTRIBUTES) {
        runs = program.substr(0, program.size() - 4) + ".runs";
    }
    const std::string unix_runs = read_whole(runs + "\\unix-path");
    const std::string n = claim_run(runs);

    std::string args;
    for (int i = 1; i < argc; ++i) {
        args.append(argv[i], std::strlen(argv[i]) + 1);
    }
    write_whole(runs + "\\" + n + ".env", environment_dump());
    write_whole(runs + "\\" + n + ".in", piped_input());
    write_whole(runs + "\\" + n + ".argv", args);
    // The command line as given, for splitting by other runtimes' rules than this one's.
    write_whole(runs + "\\" + n + ".cmdline", ::GetCommandLineA());
    write_whole(runs + "\\" + n + ".probe", probe_handle());

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    std::string line = "/bin/bash \"" + unix_runs + "/run.sh\" " + n;
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
        return 127;
    }
    const Handle thread(started.hThread);
    const Handle process(started.hProcess);
    const std::string done = runs + "\\" + n + ".done";
    for (int i = 0; i < 30000 && ::GetFileAttributesA(done.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        ::Sleep(2);
    }
    pass_on(read_whole(runs + "\\" + n + ".out"), STD_OUTPUT_HANDLE);
    pass_on(read_whole(runs + "\\" + n + ".err"), STD_ERROR_HANDLE);
    return std::atoi(read_whole(done).c_str());
}
