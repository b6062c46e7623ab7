// Black-box cases that only the Windows programs meet: how their children's command lines are
// read by each C runtime, where cmd.exe and bare program names are taken from, tool paths that
// cmd.exe must carry, DOS device names as ids, the handles a child gets, and the change watch.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "expected_answers.h"
#include "explain_run.h"
#include "test_support.h"
#include "windows_command_line.h"

namespace {

using namespace std::chrono_literals;
using test_support::ArgumentRules;
using test_support::CgiEnv;
using test_support::CgiProcess;
using test_support::ScopedTempDir;

using namespace expected_answers;

// A copy of the built program `name` in `dir`, as a web server's CGI folder holds it.
std::string program_copy(const std::string& name, const std::string& dir) {
    // The copy takes its file name from the built path, so it keeps whatever suffix that path has.
    const std::filesystem::path built = test_support::program_path(name);
    const std::string copy = dir + "/" + built.filename().string();
    std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
}

// An admitted request for the stream of `id`, with `tmux` as the registry tool and no code bases.
CgiEnv stream_env(const std::string& id, const std::string& tmux, const ScopedTempDir& tmp) {
    // The id goes into the query string as it stands, so a caller that wants a space in it passes
    // %20.
    return {{"X_AUTHENTICATED", "1"},
            {"X_USER_PERMISSIONS", "bot"},
            {"KXQ_QS_IS_RAW", "1"},
            {"QUERY_STRING", "id=" + id},
            {"KAELIX_TMUX_BIN", tmux},
            {"KAELIX_CODEBASES_DIR", tmp / "no-codebases"}};
}

// Sends a node name built to break out of its quotes, then splits the recorded command line by
// both sets of runtime rules.
TEST(WindowsChildren, HostbookArgumentsSplitAlikeUnderOldAndNewRuntimes) {
    ScopedTempDir dir;
    // If the quote in this value went through unescaped, the value would end at x, and --uid and
    // other would arrive as two more arguments. The query string below carries the same text
    // percent-encoded.
    const std::string node = "x\" --uid other";
    const std::string hostbook = test_support::write_fake_tool(dir.path(), "hostbook", "echo '{\"ok\":false}'");
    test_support::run_cgi(test_support::program_path("node-metrics"),
                          {{"QUERY_STRING", "id=s1&node=x%22%20--uid%20other"}, {"KXQ_QS_IS_RAW", "1"},
                           {"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", hostbook}},
                          dir.path());
    ASSERT_EQ(test_support::fake_tool_runs(dir.path(), "hostbook"), 1);
    // The raw command line of run 0, taken before any runtime has split it, so that both rule sets
    // can be tried on the same text.
    const std::string line = test_support::read_file(dir / "hostbook.runs/0.cmdline");
    for (ArgumentRules rules : {ArgumentRules::msvcrt, ArgumentRules::ucrt}) {
        std::vector<std::string> args = test_support::split_command_line(line, rules);
        ASSERT_FALSE(args.empty()) << line;
        // The first argument is the program's name, which depends on the temporary folder, so it
        // is dropped before the comparison.
        args.erase(args.begin());
        EXPECT_EQ(args, (std::vector<std::string>{"get", "--uid", "u1", "--id", node})) << line;
    }
}

// Windows looks in a program's own folder first when it is asked for a bare name, so the programs
// under test are copied next to the planted tools.
TEST(WindowsChildren, ProgramsPlantedBesideTheCgiProgramNeverRun) {
    ScopedTempDir dir;
    const std::string cgi = dir / "cgi";
    test_support::make_dirs(cgi);
    test_support::write_fake_tool(cgi, "curl", "printf 'planted\\r\\nKXHTTPSTATUS:200'");
    // A name that already ends in .exe gets no second suffix, and its runs are counted under the
    // full name cmd.exe.
    test_support::write_fake_tool(cgi, "cmd.exe", "echo planted");
    const std::string tmux = test_support::write_fake_tool(dir / "tools", "kaelix-tmux", "echo '[]'");

    const test_support::CgiResult metrics = test_support::run_cgi(
        program_copy("node-metrics", cgi), {{"QUERY_STRING", "id=s1"}, {"BOT_MESH_HUB", "http://127.0.0.1:1"}}, cgi);
    // The planted curl prints this word, so finding it in the answer would show that its output
    // was used.
    EXPECT_EQ(metrics.out.find("planted"), std::string::npos) << metrics.out;
    EXPECT_EQ(test_support::fake_tool_runs(cgi, "curl"), 0);

    test_support::run_explain(program_copy("session-slots", cgi), {"--explain", "s9"}, stream_env("s9", tmux, dir), cgi);
    EXPECT_EQ(test_support::fake_tool_runs(cgi, "cmd.exe"), 0);
    // One run of the tool shows that a command shell really was started, so the zero count for the
    // planted cmd.exe means something.
    EXPECT_EQ(test_support::fake_tool_runs(dir / "tools", "kaelix-tmux"), 1) << "the system's cmd.exe ran the tool";
}

// A folder name to hold the tool, and how often the tool must run from there: 1 if its path can be
// carried in double quotes, 0 if it must be refused.
struct ToolFolderCase {
    const char* folder;
    int tool_runs;
};

TEST(WindowsChildren, ToolPathsGoToCmdInDoubleQuotesOrNotAtAll) {
    // Outside quotes, the & in the second name would end the command and start kxplant. The last
    // name expects 0 because cmd.exe expands %PATH% even inside double quotes.
    const ToolFolderCase cases[] = {
        {"O'Brien", 1},
        {"it's&kxplant&", 1},
        {"a b (x86)", 1},
        {"100%PATH%", 0},
    };
    for (const ToolFolderCase& c : cases) {
        // A fresh folder for each case lets the run counts start from zero.
        ScopedTempDir dir;
        const std::string folder = dir / c.folder;
        const std::string tmux = test_support::write_fake_tool(folder, "kaelix-tmux", "echo '[]'");
        // A program cmd.exe would run were the path's rest left outside the quotes.
        test_support::write_fake_tool(dir.path(), "kxplant", "echo planted");
        CgiEnv env = stream_env("s9", tmux, dir);
        // Puts the folder of kxplant first on PATH, so that a stray bare kxplant would be found
        // and its run counted.
        env.emplace_back("PATH", dir.path() + ";" + std::getenv("PATH"));
        test_support::run_explain(test_support::program_path("session-slots"), {"--explain", "s9"}, env, dir.path());
        EXPECT_EQ(test_support::fake_tool_runs(folder, "kaelix-tmux"), c.tool_runs) << c.folder;
        EXPECT_EQ(test_support::fake_tool_runs(dir.path(), "kxplant"), 0) << c.folder;
    }
}

TEST(WindowsChildren, PathHoldingDevNullIsRefused) {
    ScopedTempDir dir;
    // The tool is really written under this folder, so a count of zero does not come from a
    // missing file.
    const std::string folder = dir / "dev/null/x";
    const std::string tmux = test_support::write_fake_tool(folder, "kaelix-tmux", "echo '[]'");
    test_support::run_explain(test_support::program_path("session-slots"), {"--explain", "s9"},
                              stream_env("s9", tmux, dir), dir.path());
    EXPECT_EQ(test_support::fake_tool_runs(folder, "kaelix-tmux"), 0);
}

// Hands an inheritable semaphore to node-metrics and has the fake tool that it starts report
// whether the handle came through to it.
TEST(WindowsChildren, ChildGetsNoneOfTheProgramsOtherInheritableHandles) {
    ScopedTempDir dir;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE semaphore = ::CreateSemaphoreA(&inherit, 0, 100, nullptr);
    ASSERT_NE(semaphore, nullptr);
    const std::string hostbook = test_support::write_fake_tool(dir.path(), "hostbook", "echo '{\"ok\":false}'");
    // node-metrics inherits the semaphore from this process under the same value.
    test_support::run_cgi(test_support::program_path("node-metrics"),
                          {{"QUERY_STRING", "id=s1&node=n"}, {"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", hostbook},
                           {"KX_PROBE_HANDLE", std::to_string(reinterpret_cast<std::uintptr_t>(semaphore))}},
                          dir.path());
    ::CloseHandle(semaphore);
    // The probe file belongs to run 0, so there must have been a run before it is read. The
    // semaphore is closed by now, as a failed ASSERT leaves the test at once.
    ASSERT_EQ(test_support::fake_tool_runs(dir.path(), "hostbook"), 1);
    EXPECT_EQ(test_support::read_file(dir / "hostbook.runs/0.probe"), "absent");
}

TEST(WindowsIds, DosDeviceNamesGetTheBadIdAnswer) {
    ScopedTempDir dir;
    const std::string tmux = test_support::write_fake_tool(dir / "tools", "kaelix-tmux", "");
    // Device names count in either letter case, and also with spaces after them, which the %20
    // entries stand for.
    for (const char* id : {"CON", "nul", "Aux", "prn", "COM1", "com9", "LPT1", "lpt9", "CON%20", "NUL%20%20"}) {
        const test_support::CgiResult result =
            test_support::run_cgi(test_support::program_path("session-slots"), stream_env(id, tmux, dir));
        EXPECT_EQ(result.out, k_bad_id) << id;
    }
    // Near misses that must stay usable: a longer word, the digit 0, a two-digit number, a leading
    // letter and a missing digit.
    for (const char* id : {"CONSOLE", "COM0", "LPT10", "xnul", "com"}) {
        // Leaving the loop body destroys the stream, which ends the process if it is still
        // running.
        CgiProcess stream(test_support::program_path("session-slots"), stream_env(id, tmux, dir));
        EXPECT_TRUE(stream.wait_for_output(init_event(id), 3s)) << id;
    }
}

TEST(WindowsStream, BusyNeighbourFileNeverHoldsASlotsEventBack) {
    ScopedTempDir dir;
    const std::string tmux = test_support::write_fake_tool(dir / "tools", "kaelix-tmux", "");
    const std::string root = dir / "root";
    test_support::write_file(root + "/s1/meta.json", "{}");
    test_support::write_file(root + "/s1/slots.json", "first");
    CgiEnv env = stream_env("s1", tmux, dir);
    env.emplace_back("KAELIX_SESSIONS_DIRS", root);
    CgiProcess stream(test_support::program_path("session-slots"), env);
    // The first event must be out before the neighbour starts. The later wait for a count of 2
    // includes this one.
    ASSERT_TRUE(stream.wait_for_count("event: slots\ndata: ", 1, 3s));
    std::atomic<bool> busy{true};
    std::thread neighbour([&] {
        for (int i = 0; busy; ++i) {
            // Two names take turns, each written and then removed, so the session's folder keeps
            // changing while slots.json is rewritten.
            const std::string neighbour_file = root + "/s1/session.log." + std::to_string(i % 2);
            test_support::write_file(neighbour_file, std::to_string(i));
            std::remove(neighbour_file.c_str());
        }
    });
    // Past the poll that follows the first event, so only a wake can send the next one soon.
    std::this_thread::sleep_for(350ms);
    test_support::write_file(root + "/s1/slots.json", "second");
    // Taken once the write has returned, so the delay covers the wait for the event and not the
    // writing.
    const auto written = std::chrono::steady_clock::now();
    const bool sent = stream.wait_for_count("event: slots\ndata: ", 2, 3s);
    const auto delay = std::chrono::steady_clock::now() - written;
    // The thread is stopped and joined before the next ASSERT, because returning with a joinable
    // std::thread would end the whole test process.
    busy = false;
    neighbour.join();
    ASSERT_TRUE(sent);
    // Far below a poll's 300 ms; far above a wake's few milliseconds.
    EXPECT_LT(delay, 250ms);
}

TEST(WindowsPaths, HomeSessionsFolderIsFormedWithBackslashesAndSlotsPathWithSlashes) {
    ScopedTempDir dir;
    const std::string home = dir / "home";
    // Written with forward slashes, which Windows file calls accept as well as backslashes, so the
    // program finds the same folder by its own spelling.
    test_support::write_file(home + "/.kaelix/sessions/s1/meta.json", "{}");
    test_support::write_file(home + "/.kaelix/sessions/s1/slots.json", "x");
    const std::string tmux = test_support::write_fake_tool(dir / "tools", "kaelix-tmux", "");
    CgiEnv env = stream_env("s1", tmux, dir);
    // No KAELIX_SESSIONS_DIRS is given here, unlike in the stream test above, so the sessions
    // folder has to come from HOME.
    env.emplace_back("HOME", home);
    const test_support::Explained explained =
        test_support::run_explain(test_support::program_path("session-slots"), {"--explain", "s1"}, env, dir.path());
    // Compares the text of the path, not the file it leads to: home as given, then
    // \.kaelix\sessions, then /s1/slots.json. A change of separator in either part fails the test
    // even though Windows would open the same file.
    EXPECT_EQ(explained.result_value("slots_path"), home + "\\.kaelix\\sessions/s1/slots.json") << explained.out;
}

}  // namespace
