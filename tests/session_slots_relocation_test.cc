// Black-box runs of session-slots on POSIX: every change that moves the session reaches the stream
// within a locator round, however the path to it is made up (links, folders further up, mounts),
// and what the stream follows of its search costs it nothing when other accounts keep a folder
// busy or a code base is large.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "expected_answers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using expected_answers::k_slots_head;
using test_support::CgiEnv;
using test_support::CgiProcess;
using test_support::make_dirs;
using test_support::ScopedTempDir;
using test_support::write_file;

std::string program() {
    return test_support::program_path("session-slots");
}

// A session folder `dir` holding a meta.json and a slots.json.
void add_session_at(const std::string& dir, const std::string& slots, const std::string& meta = "{}") {
    write_file(dir + "/meta.json", meta);
    write_file(dir + "/slots.json", slots);
}

// Points the link `path` at `target` in one step, as `ln -sfn` does.
void retarget(const std::string& path, const std::string& target) {
    std::filesystem::create_directory_symlink(target, path + ".new");
    std::filesystem::rename(path + ".new", path);
}

// CPU seconds (user and system) that process `pid` has used so far.
double cpu_seconds(long pid) {
    const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // utime and stime are the 14th and 15th fields; the text after the name starts at the 3rd.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stol(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How many folders the inotify descriptors of process `pid` watch.
int watched_folders(long pid) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo")) {
        const std::string info = test_support::read_file(entry.path().string());
        for (std::size_t at = info.find("inotify wd:"); at != std::string::npos;
             at = info.find("inotify wd:", at + 1)) {
            ++count;
        }
    }
    return count;
}

class SessionRelocationTest : public ::testing::Test {
public:
    // A request admitted by the web server, with `settings` over a missing tool and no code base.
    CgiEnv env_with(const std::vector<std::pair<std::string, std::string>>& settings) {
        CgiEnv env = {{"X_AUTHENTICATED", "1"},
                      {"X_USER_PERMISSIONS", "bot"},
                      {"KXQ_QS_IS_RAW", "1"},
                      {"QUERY_STRING", "id=s1"},
                      {"KAELIX_TMUX_BIN", tmp / "no-tool"},
                      {"KAELIX_CODEBASES_DIR", tmp / "no-codebases"}};
        for (const auto& setting : settings) {
            std::erase_if(env, [&](const auto& entry) { return entry.first == setting.first; });
            env.push_back(setting);
        }
        return env;
    }

protected:
    ScopedTempDir tmp;
};

// One way the session's place changes: the stream's settings, the place set up before, and the
// change that moves the session to a place whose slots.json reads "new place".
struct MoveCase {
    const char* what;
    std::function<CgiEnv(SessionRelocationTest&, const std::string& base)> set_up;
    std::function<void(const std::string& base)> change;
};

TEST_F(SessionRelocationTest, EveryChangeThatMovesTheSessionReachesTheStreamWithinALocatorRound) {
    std::vector<MoveCase> cases = {
        {"a roots entry that is a link, pointed elsewhere",
         [](SessionRelocationTest& t, const std::string& base) {
             make_dirs(base + "/empty");
             add_session_at(base + "/second/s1", "old place");
             add_session_at(base + "/other/s1", "new place");
             std::filesystem::create_directory_symlink(base + "/empty", base + "/linked");
             return t.env_with({{"KAELIX_SESSIONS_DIRS", base + "/linked;" + base + "/second"}});
         },
         [](const std::string& base) { retarget(base + "/linked", base + "/other"); }},
        {"a linked meta.json whose target's cwd is edited",
         [](SessionRelocationTest& t, const std::string& base) {
             add_session_at(base + "/w1/.kaelix/sessions/s1", "old place");
             add_session_at(base + "/w2/.kaelix/sessions/s1", "new place");
             make_dirs(base + "/root/s1");
             write_file(base + "/shared/meta.json", "{\"cwd\": \"" + base + "/w1\"}");
             std::filesystem::create_symlink(base + "/shared/meta.json", base + "/root/s1/meta.json");
             return t.env_with({{"KAELIX_SESSIONS_DIRS", base + "/root"}});
         },
         [](const std::string& base) { write_file(base + "/shared/meta.json", "{\"cwd\": \"" + base + "/w2\"}"); }},
        {"a checkout's .kaelix link pointed elsewhere",
         [](SessionRelocationTest& t, const std::string& base) {
             add_session_at(base + "/kx-old/sessions/s1", "old place");
             add_session_at(base + "/kx-new/sessions/s1", "new place");
             make_dirs(base + "/codebases/c1");
             std::filesystem::create_directory_symlink(base + "/kx-old", base + "/codebases/c1/.kaelix");
             return t.env_with({{"KAELIX_CODEBASES_DIR", base + "/codebases"}});
         },
         [](const std::string& base) { retarget(base + "/codebases/c1/.kaelix", base + "/kx-new"); }},
        {"a folder further up an earlier root renamed and replaced",
         [](SessionRelocationTest& t, const std::string& base) {
             make_dirs(base + "/up/mid/first");
             add_session_at(base + "/second/s1", "old place");
             return t.env_with({{"KAELIX_SESSIONS_DIRS", base + "/up/mid/first;" + base + "/second"}});
         },
         [](const std::string& base) {
             add_session_at(base + "/up-new/mid/first/s1", "new place");
             std::filesystem::rename(base + "/up", base + "/up-old");
             std::filesystem::rename(base + "/up-new", base + "/up");
         }},
        {"a folder above the session renamed and replaced by one with the session at the same path",
         [](SessionRelocationTest& t, const std::string& base) {
             add_session_at(base + "/up/root/s1", "old place");
             return t.env_with({{"KAELIX_SESSIONS_DIRS", base + "/up/root"}});
         },
         [](const std::string& base) {
             add_session_at(base + "/up-new/root/s1", "new place");
             std::filesystem::rename(base + "/up", base + "/up-old");
             std::filesystem::rename(base + "/up-new", base + "/up");
         }},
    };
    // Mounting needs root and a mount namespace of the test's own, which the streams inherit.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        cases.push_back(
            {"a bind mount over an earlier root",
             [](SessionRelocationTest& t, const std::string& base) {
                 make_dirs(base + "/first");
                 add_session_at(base + "/second/s1", "old place");
                 add_session_at(base + "/mounted/s1", "new place");
                 return t.env_with({{"KAELIX_SESSIONS_DIRS", base + "/first;" + base + "/second"}});
             },
             [](const std::string& base) {
                 ASSERT_EQ(::mount((base + "/mounted").c_str(), (base + "/first").c_str(), nullptr, MS_BIND, nullptr),
                           0);
             }});
    }
    // Every stream runs at once, so one wait serves them all.
    std::vector<std::unique_ptr<CgiProcess>> streams;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string base = tmp / ("case" + std::to_string(i));
        const CgiEnv env = cases[i].set_up(*this, base);
        streams.push_back(std::make_unique<CgiProcess>(program(), env));
        ASSERT_EQ(test_support::event_data(*streams.back(), k_slots_head, 1, 3s), "old place") << cases[i].what;
    }
    // Past the first locator round after the start, which finds nothing changed and skips the search.
    std::this_thread::sleep_for(2s);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].change(tmp / ("case" + std::to_string(i)));
    }
    const auto changed_at = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // The next locator round (every 1.5 s) finds it, and the same poll sends it.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(changed_at + 2500ms - std::chrono::steady_clock::now());
        EXPECT_EQ(test_support::event_data(*streams[i], k_slots_head, 2, std::max(left, 1ms)), "new place");
    }
    if (::geteuid() == 0) {
        ::umount((tmp / ("case" + std::to_string(cases.size() - 1) + "/first")).c_str());
    }
}

// A place the stream follows that another account keeps busy, or a code base larger than what is
// followed: what the stream costs while a writer creates and removes names there.
struct CostCase {
    const char* what;
    std::function<CgiEnv(SessionRelocationTest&, const std::string& base)> set_up;
    // The folder that is kept busy.
    std::string busy;
};

TEST_F(SessionRelocationTest, AFollowedFolderKeptBusyOrALargeCodeBaseCostsTheStreamNothing) {
    const CostCase cases[] = {
        {"a checkout folder",
         [](SessionRelocationTest& t, const std::string& base) {
             add_session_at(base + "/codebases/c1/.kaelix/sessions/s1", "x");
             return t.env_with({{"KAELIX_CODEBASES_DIR", base + "/codebases"}});
         },
         "codebases/c1"},
        {"the folder that would hold a missing root",
         [](SessionRelocationTest& t, const std::string& base) {
             make_dirs(base + "/shared");
             add_session_at(base + "/second/s1", "x");
             return t.env_with({{"KAELIX_SESSIONS_DIRS", base + "/shared/missing;" + base + "/second"}});
         },
         "shared"},
        {"one of 400 checkouts",
         [](SessionRelocationTest& t, const std::string& base) {
             for (int i = 0; i < 400; ++i) {
                 make_dirs(base + "/codebases/c" + std::to_string(i));
             }
             add_session_at(base + "/codebases/c399/.kaelix/sessions/s1", "x");
             return t.env_with({{"KAELIX_CODEBASES_DIR", base + "/codebases"}});
         },
         "codebases/c7"},
    };
    int round = 0;
    for (const CostCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = tmp / ("cost" + std::to_string(++round));
        CgiProcess stream(program(), c.set_up(*this, base));
        ASSERT_EQ(test_support::event_data(stream, k_slots_head, 1, 3s), "x");
        EXPECT_LE(watched_folders(stream.pid()), 257) << "at most 256 folders of the search and the file's";
        std::atomic<bool> done{false};
        std::thread writer([&] {
            const std::string busy = base + "/" + c.busy;
            for (int i = 0; !done; ++i) {
                const std::string name = busy + "/n" + std::to_string(i % 64);
                ::mkdir(name.c_str(), 0700);
                ::rmdir(name.c_str());
            }
        });
        // The first half second lets the stream find the folder busy and stop following it.
        std::this_thread::sleep_for(500ms);
        const double before = cpu_seconds(stream.pid());
        std::this_thread::sleep_for(2s);
        const double used = cpu_seconds(stream.pid()) - before;
        done = true;
        writer.join();
        // 2 % of a core. A stream that woke for the names made there used several times that even
        // on a loaded machine, where the writer makes fewer of them.
        EXPECT_LE(used, 0.05) << "CPU seconds in 2 s";
    }
}

}  // namespace
