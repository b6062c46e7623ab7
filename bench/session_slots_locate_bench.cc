// Cost of one locate that ends in the direct lookup, on a store of 10,000 sessions spread over
// 200 checkouts and their 200 worktrees under one code-base folder. Goal: at most 5 ms.
// Cost of one locate for an id that no session has, over one sessions directory of 300
// sessions whose meta.json holds 256 KiB each (sparse, as a hostile writer would make them):
// the search reads meta.json files until the root's share of its 64 MiB allowance is spent, then
// takes no session from that root and ends as not found.
// The trees are built under $KX_BENCH_DIR (default /tmp) and removed at the end.
//   session_slots_locate_bench [google benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "direct_lookup.h"
#include "locate_context.h"
#include "locator.h"

namespace {

namespace fs = std::filesystem;

constexpr int k_checkouts = 200;
constexpr int k_sessions = 10000;

// The code-base tree: checkout c<i> and worktree c<i>-feat each hold .kaelix/sessions.
// A new folder under $KX_BENCH_DIR (default /tmp).
std::string make_bench_dir() {
    const char* base = std::getenv("KX_BENCH_DIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kx-locate-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

class SessionStore {
public:
    SessionStore() {
        root_ = make_bench_dir();
        std::vector<std::string> worktrees;
        for (int i = 0; i < k_checkouts; ++i) {
            worktrees.push_back(root_ + "/codebases/c" + std::to_string(i));
            worktrees.push_back(root_ + "/codebases/.worktrees/c" + std::to_string(i) + "-feat");
        }
        for (int s = 0; s < k_sessions; ++s) {
            const std::string& worktree = worktrees[static_cast<std::size_t>(s) % worktrees.size()];
            std::string dir = worktree + "/.kaelix/sessions/session-" + std::to_string(s);
            fs::create_directories(dir);
            std::ofstream(dir + "/meta.json") << "{\"cwd\":\"" << worktree << "\",\"tmux_session\":\"t" << s << "\"}";
            std::ofstream(dir + "/slots.json") << "{\"slots\":[]}";
        }
    }
    ~SessionStore() { fs::remove_all(root_); }
    std::string codebases() const { return root_ + "/codebases"; }

private:
    std::string root_;
};

const SessionStore& store() {
    static const SessionStore tree;
    return tree;
}

constexpr int k_large_meta_sessions = 300;
constexpr std::uintmax_t k_large_meta_size = 256 * 1024;

// One sessions directory whose sessions each hold a meta.json of 256 KiB naming no tmux session
// and a cwd that matches no id.
class LargeMetaStore {
public:
    LargeMetaStore() : root_(make_bench_dir()) {
        for (int s = 0; s < k_large_meta_sessions; ++s) {
            const std::string dir = sessions() + "/session-" + std::to_string(s);
            fs::create_directories(dir);
            std::ofstream(dir + "/meta.json") << "{\"cwd\":\"/elsewhere/session-" << s << "\"}";
            fs::resize_file(dir + "/meta.json", k_large_meta_size);
        }
    }
    ~LargeMetaStore() { fs::remove_all(root_); }
    std::string sessions() const { return root_ + "/sessions"; }

private:
    std::string root_;
};

// Only the code-base folder is configured, as on a machine without home or local sessions.
void configure_environment() {
    for (const char* name : {"KAELIX_SESSIONS_DIRS", "KAELIX_SESSIONS_DIR", "HOME", "USERPROFILE", "TMUX_REMOTE_BASE",
                             "TMUX_WORKTREE_BASE", "KX_BOT_CACHE_DIR", "LOCALAPPDATA", "TEMP"}) {
        ::unsetenv(name);
    }
    ::setenv("KAELIX_CODEBASES_DIR", store().codebases().c_str(), 1);
}

// The name of the first session in the table's first or last root.
std::string session_in_root(bool last) {
    LocateContext context;
    build_session_roots(context, "");
    const SessionRoots& roots = context.roots();
    std::string root(roots[last ? roots.size() - 1 : 0]);
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        return entry.path().filename().string();
    }
    return {};
}

void run_locate(benchmark::State& state, bool last_root) {
    configure_environment();
    std::string id = session_in_root(last_root);
    // One context for all rounds, as one stream keeps it.
    LocateContext context;
    for (auto _ : state) {
        std::optional<std::string> path = locate_slots_path(context, id);
        if (!path) {
            state.SkipWithError("session not found");
            return;
        }
        benchmark::DoNotOptimize(path);
    }
}

void BM_LocateDirectFirstRoot(benchmark::State& state) {
    run_locate(state, false);
}

void BM_LocateDirectLastRoot(benchmark::State& state) {
    run_locate(state, true);
}

void BM_BuildSessionRoots(benchmark::State& state) {
    configure_environment();
    LocateContext context;
    for (auto _ : state) {
        build_session_roots(context, "");
        benchmark::DoNotOptimize(context.roots().size());
    }
    state.counters["roots"] = static_cast<double>(context.roots().size());
}

// The table is that one directory alone; the registry tool is `true`, which prints nothing.
void BM_LocateUnknownIdOverLargeMetaFiles(benchmark::State& state) {
    static const LargeMetaStore large;
    configure_environment();
    ::setenv("KAELIX_SESSIONS_DIRS", large.sessions().c_str(), 1);
    ::setenv("KAELIX_TMUX_BIN", "true", 1);
    LocateContext context;
    for (auto _ : state) {
        std::optional<std::string> path = locate_slots_path(context, "no-such-session");
        if (path) {
            state.SkipWithError("an unknown id was found");
            return;
        }
    }
    state.counters["sessions"] = k_large_meta_sessions;
    state.counters["meta_KiB"] = static_cast<double>(k_large_meta_size / 1024);
}

BENCHMARK(BM_BuildSessionRoots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocateDirectFirstRoot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocateDirectLastRoot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocateUnknownIdOverLargeMetaFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
