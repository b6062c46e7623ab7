// Cost of the locator's cheap and expensive ends, on a tree built under $KX_BENCH_DIR
// (default /tmp) and removed at the end:
//  - a locate that ends in a fast stage (worktree pointer file, fresh bot cache) while the
//    code-base folder holds 2,000 checkouts. Goal: at most 0.5 ms, and no listing of the
//    code-base folder (counter `codebase_listings`, watched with inotify; the table-building
//    locate is the control that shows the watch sees listings);
//  - the working-directory scan over 10,000 sessions in 10 roots. Goal: at most 100 ms.
//   locator_stages_bench [google benchmark options]
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bot_cache.h"
#include "cwd_scan.h"
#include "locate_context.h"
#include "locator.h"

namespace {

namespace fs = std::filesystem;

constexpr int k_checkouts = 2000;
constexpr int k_scan_roots = 10;
constexpr int k_scan_sessions = 10000;

void write_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Code-base folder with many checkouts, a pointer-file base, a cache folder, and session
// roots for the scan; every checkout holds sessions.
class LocatorTree {
public:
    LocatorTree() {
        const char* base = std::getenv("KX_BENCH_DIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kx-locator-stages-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root_ = pattern;
        for (int c = 0; c < k_checkouts; ++c) {
            make_checkout(checkout(c), c < 2 ? 5 : 1);
        }
        write_file(root_ + "/pointers/.sessions/bot-pointer", "header\n" + checkout(0) + "\n");
        for (int s = 0; s < k_scan_sessions; ++s) {
            const std::string cwd = "C:\\\\codebases\\\\proj-" + std::to_string(s % 100);
            write_file(scan_root(s % k_scan_roots) + "/session-" + std::to_string(s) + "/meta.json",
                       R"({"id":"x","cwd":")" + cwd + R"(","tmux_session":"","model":"m","created":"2024-01-01"})");
        }
    }
    ~LocatorTree() { fs::remove_all(root_); }

    std::string codebases() const { return root_ + "/codebases"; }
    std::string checkout(int c) const { return codebases() + "/proj" + std::to_string(c); }
    std::string pointers() const { return root_ + "/pointers"; }
    std::string cache() const { return root_ + "/cache"; }
    std::string scan_root(int r) const { return root_ + "/roots/r" + std::to_string(r) + "/.kaelix/sessions"; }

private:
    static void make_checkout(const std::string& dir, int sessions) {
        for (int s = 0; s < sessions; ++s) {
            const std::string session = dir + "/.kaelix/sessions/2024-s" + std::to_string(s);
            write_file(session + "/meta.json", R"({"cwd":")" + dir + R"(","tmux_session":""})");
            write_file(session + "/conversation.json", "[]");
        }
    }

    std::string root_;
};

const LocatorTree& tree() {
    static const LocatorTree built;
    return built;
}

// Only the code-base folder, the pointer base and the cache are configured; no tool may run.
void configure_environment() {
    for (const char* name : {"KAELIX_SESSIONS_DIRS", "KAELIX_SESSIONS_DIR", "HOME", "USERPROFILE", "TMUX_REMOTE_BASE",
                             "LOCALAPPDATA", "TEMP"}) {
        ::unsetenv(name);
    }
    ::setenv("KAELIX_CODEBASES_DIR", tree().codebases().c_str(), 1);
    ::setenv("TMUX_WORKTREE_BASE", tree().pointers().c_str(), 1);
    ::setenv("KX_BOT_CACHE_DIR", tree().cache().c_str(), 1);
    ::setenv("KAELIX_TMUX_BIN", "/bin/true", 1);
    ::setenv("KAELIX_CONFIG_BIN", "/bin/true", 1);
}

// Counts the opens of the code-base folder: every listing of it opens it. Closes are watched
// too, because inotify merges identical events that follow each other unread.
class FolderOpenWatch {
public:
    explicit FolderOpenWatch(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
    }
    ~FolderOpenWatch() { ::close(fd_); }
    FolderOpenWatch(const FolderOpenWatch&) = delete;
    FolderOpenWatch& operator=(const FolderOpenWatch&) = delete;

    long opens() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens_ += (event->mask & IN_OPEN) ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens_;
    }

private:
    int fd_;
    long opens_ = 0;
};

void run_locate(benchmark::State& state, const std::string& id) {
    FolderOpenWatch watch(tree().codebases());
    // One context for all rounds, as one stream keeps it.
    LocateContext context;
    for (auto _ : state) {
        std::optional<SessionLocation> location = locate_session(context, id);
        if (!location) {
            state.SkipWithError("session not found");
            return;
        }
        benchmark::DoNotOptimize(location);
    }
    state.counters["codebase_listings"] =
        benchmark::Counter(static_cast<double>(watch.opens()), benchmark::Counter::kAvgIterations);
}

void BM_LocateByPointerFile(benchmark::State& state) {
    configure_environment();
    run_locate(state, "bot-pointer");
}

void BM_LocateByFreshBotCache(benchmark::State& state) {
    configure_environment();
    // Fresh for 20 seconds, far longer than one benchmark runs.
    LocateContext context;
    write_bot_cache(context, "bot-cached", tree().checkout(1));
    run_locate(state, "bot-cached");
}

// Control: a locate that builds the session-roots table lists the code-base folder.
void BM_LocateBySessionRootsTable(benchmark::State& state) {
    configure_environment();
    run_locate(state, "2024-s0");
}

void BM_ScanSessionCwds(benchmark::State& state) {
    LocateContext context;
    for (int r = 0; r < k_scan_roots; ++r) {
        context.roots().append(tree().scan_root(r));
    }
    for (auto _ : state) {
        std::optional<SessionLocation> location = scan_session_cwds(context, "proj-42", "proj-42");
        if (!location) {
            state.SkipWithError("no session matched");
            return;
        }
        benchmark::DoNotOptimize(location);
    }
    state.counters["sessions"] = k_scan_sessions;
}

BENCHMARK(BM_LocateByPointerFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocateByFreshBotCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocateBySessionRootsTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSessionCwds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
