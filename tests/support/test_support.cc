// The parts of the test helpers that are the same on every platform; test_support_posix.cc
// and test_support_windows.cc hold the rest.
#include "test_support.h"
#include "test_support_platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace fs = std::filesystem;

// Restores the environment, removes test folders, reads and writes fixture files, reads back what
// the fake tools recorded, and waits on the output of a running CGI process. Environment changes
// go through set_variable and unset_variable, and the waiting loops are built on read_some and
// reaped, all of which the platform side defines. Those loops share out_, which is only appended
// to, so offsets found in it stay valid across reads. Removal in the destructors takes an
// error_code, since an exception leaving a destructor would end the test program.
ScopedTempDir::~ScopedTempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

ScopedEnv::~ScopedEnv() {
    // Newest first, because a variable changed twice has two entries. If A was unset and then set
    // to 1 and 2, saved_ holds (A, nothing) and (A, 1); going backwards sets 1 and then unsets A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            set_variable(it->first, *it->second);
        } else {
            unset_variable(it->first);
        }
    }
}

void ScopedEnv::remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    // The value is copied before the caller changes the variable, which may invalidate `old`. A
    // variable that was set but empty is kept apart from one that was not set.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    set_variable(name, value);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    unset_variable(name);
}

std::string ScopedTempDir::operator/(std::string_view relative) const {
    return path_ + "/" + std::string(relative);
}

std::string native_join(std::string_view base, std::string_view relative) {
    const char separator = k_windows ? '\\' : '/';
    std::string path(base);
    path += separator;
    for (char c : relative) {
        path += c == '/' ? separator : c;
    }
    return path;
}

FixedFolders::FixedFolders(const ScopedTempDir& temp) : base_(k_windows ? "" : temp.path() + "/") {}

FixedFolders::~FixedFolders() {
    for (const std::string& made : made_) {
        std::error_code ignored;
        fs::remove_all(made, ignored);
    }
}

std::string FixedFolders::path(std::string_view fixed, std::string_view own_part) {
    const std::string folder = base_ + std::string(fixed);
    if (k_windows) {
        // Only the first component is recorded, as removing it takes everything below: "run7/a/b"
        // records <folder>/run7. Without a '/', find gives npos and the whole of own_part is
        // taken. That first component must therefore belong to this test alone.
        made_.push_back(folder + "/" + std::string(own_part.substr(0, own_part.find('/'))));
    }
    return folder + "/" + std::string(own_part);
}

void scrub_program_environment(ScopedEnv& env) {
    static const char* const k_prefixes[] = {"KAELIX_", "BOT_", "KX_", "KXQ_", "TMUX_", "HOSTBOOK_", "HTTP_", "X_"};
    static const char* const k_names[] = {"QUERY_STRING", "REQUEST_URI", "REQUEST_METHOD", "HOME",
                                          "USERPROFILE", "LOCALAPPDATA", "TEMP"};
    std::vector<std::string> doomed(std::begin(k_names), std::end(k_names));
    for (const std::string& name : environment_names()) {
        for (const char* prefix : k_prefixes) {
            if (name.starts_with(prefix)) {
                doomed.push_back(name);
                break;
            }
        }
    }
    for (const std::string& name : doomed) {
        env.unset(name);
    }
}

void write_file(const std::string& path, std::string_view content) {
    fs::path target(path);
    // A bare file name has no parent path, so there is no folder to create.
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open already leaves the stream in a failed state, so the open needs no check of its
    // own.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void make_dirs(const std::string& path) {
    fs::create_directories(path);
}

std::string bin_dir() {
    return KX_TEST_BIN_DIR;
}

std::string program_path(const std::string& name) {
    return bin_dir() + "/" + name + k_program_suffix;
}

std::size_t longest_value() {
    return test_front() == Front::cgi ? 100000 : 30000;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t seen = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++seen;
    }
    return seen;
}

std::string printable(const std::string& text) {
    std::string out;
    // Unsigned, so that a byte such as 0xe9 is printed as \xe9 and not sign-extended to
    // \xffffffe9.
    for (unsigned char c : text.substr(0, 300)) {
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

int fake_tool_runs(const std::string& dir, const std::string& name) {
    std::string runs = dir + "/" + name + ".runs";
    int count = 0;
    std::error_code ec;
    // With the error_code overload, a missing runs folder gives an empty iteration and so a count
    // of 0. Only .argv files are counted, because a run also leaves an .env file.
    for (const auto& entry : fs::directory_iterator(runs, ec)) {
        if (entry.path().extension() == ".argv") {
            ++count;
        }
    }
    return count;
}

namespace {

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // A final NUL adds no empty piece, while text after the last NUL is kept: "A=1\0B=2" and
    // "A=1\0B=2\0" both give two pieces.
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string run_file(const std::string& dir, const std::string& name, int run, const char* ext) {
    return dir + "/" + name + ".runs/" + std::to_string(run) + ext;
}

}  // namespace

std::vector<std::string> fake_tool_argv(const std::string& dir, const std::string& name, int run) {
    std::string text = read_file(run_file(dir, name, run, ".argv"));
    // Every argument ends with NUL, so an empty argument is an empty piece before one.
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "a\0\0b\0" gives "a", "" and "b". An empty file, from a run without arguments, gives no
        // arguments at all.
        if (text[i] == '\0') {
            args.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

std::map<std::string, std::string> fake_tool_env(const std::string& dir, const std::string& name, int run) {
    std::map<std::string, std::string> env;
    for (const std::string& assignment : split_nul(read_file(run_file(dir, name, run, ".env")))) {
        // Split at the first '=' only, since a value may contain more of them.
        std::size_t equals = assignment.find('=');
        if (equals != std::string::npos) {
            env[assignment.substr(0, equals)] = assignment.substr(equals + 1);
        }
    }
    return env;
}

// The process is checked before the clock, so even a zero timeout notices one that has already
// ended. A process killed by a signal gives -1, which differs from the empty result of a timeout.
std::optional<int> CgiProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        // Keep the pipe drained so the process never blocks on a full pipe while we wait.
        if (!read_some(std::chrono::milliseconds(10))) {
            // Once the output has ended, read_some returns at once, and without this pause the
            // loop would spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status_;
}

bool CgiProcess::wait_for_count(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (count_occurrences(out_, needle) >= count) {
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (!read_some(left) && output_ended_) {
            return false;
        }
    }
}

bool CgiProcess::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
    return wait_for_count(needle, 1, timeout);
}

std::optional<std::string> event_data(CgiProcess& stream, std::string_view head, std::size_t n,
                                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!stream.wait_for_count(head, n, timeout)) {
        return std::nullopt;
    }
    // The walk steps exactly as wait_for_count does, so each find succeeds for the n occurrences
    // just seen. n must be at least 1.
    std::size_t at = stream.output().find(head);
    for (std::size_t i = 1; i < n; ++i) {
        at = stream.output().find(head, at + head.size());
    }
    const std::size_t start = at + head.size();
    std::size_t end = stream.output().find("\n\n", start);
    for (; end == std::string::npos; end = stream.output().find("\n\n", start)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        // Called only to read more output for up to 50 ms; its result is ignored. The head can
        // arrive before the rest of its event.
        stream.wait_for_output("\x01never", std::chrono::milliseconds(50));
    }
    return stream.output().substr(start, end - start);
}

}  // namespace test_support
