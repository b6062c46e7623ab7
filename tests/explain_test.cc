// Explain mode of both programs, run from a shell: for each way a session or a node is found (or
// not), the explained result is what a request streams or relays, the stage that found it reports,
// nothing is written or called that a request would not need, no secret is printed, and a request
// can never reach explain mode.
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_answers.h"
#include "explain_run.h"
#include "fixture_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_servers::FixtureServer;
using test_servers::RecordedRequest;
using test_support::CgiEnv;
using test_support::CgiProcess;
using test_support::Explained;
using test_support::make_dirs;
using test_support::ScopedTempDir;
using test_support::write_file;

using namespace expected_answers;
// No other fixture text contains these values, so finding one in an output means that a variable
// or URL given to the program was printed. They differ from each other so that each place a secret
// can come from has a recognisable value.
const std::string k_secret_password = "pw-Secret-4711";
const std::string k_secret_token = "tok.Secret.4712";
const std::string k_secret_cookie_token = "cookie.Secret.4713";

std::string slots_program() {
    return test_support::program_path("session-slots");
}

std::string metrics_program() {
    return test_support::program_path("node-metrics");
}

// The data of the first slots event of a request for `id`; nothing when none comes within `wait`.
std::optional<std::string> streamed_data(const CgiEnv& env, const std::string& id, const std::string& cwd,
                                         std::chrono::milliseconds wait) {
    // Works on a copy, so the caller can use the same settings for an explain run without the
    // login variables. The id goes into the query unencoded and must therefore hold no character
    // with a meaning there, such as an ampersand.
    CgiEnv request = env;
    request.emplace_back("X_AUTHENTICATED", "1");
    request.emplace_back("X_USER_PERMISSIONS", "bot");
    request.emplace_back("QUERY_STRING", "id=" + id);
    CgiProcess stream(slots_program(), request, cwd);
    // A refusal, a session that is not found and a stream slower than the wait all give nothing
    // here, so a caller that expects data should pass a generous wait.
    if (!stream.wait_for_output(k_slots_head, wait)) {
        return std::nullopt;
    }
    const std::size_t start = stream.output().find(k_slots_head) + k_slots_head.size();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (stream.output().find("\n\n", start) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waits for a text the stream is not expected to hold, which makes this a pause of up to
        // 50 ms between two looks. The loop ends at the blank line that closes a server-sent event
        // or after 3 s.
        stream.wait_for_output("\x01never", 50ms);
    }
    // If the blank line never came, find gives npos and the count is far larger than what is left.
    // The substring then stops at the end of the output, so the caller compares the partial data
    // and fails there instead of hitting an exception.
    return stream.output().substr(start, stream.output().find("\n\n", start) - start);
}

// True when `text` holds none of the secrets the tests hand the programs.
bool holds_no_secret(const std::string& text) {
    for (const std::string& secret : {k_secret_password, k_secret_token, k_secret_cookie_token}) {
        if (text.find(secret) != std::string::npos) {
            return false;
        }
    }
    return true;
}

// `env` with each variable of `changes` set to its value there, an earlier value of it dropped.
CgiEnv with_settings(CgiEnv env, const CgiEnv& changes) {
    for (const auto& [name, value] : changes) {
        // Dropping the earlier entry first leaves one entry for each changed name. With two, the
        // result would depend on which of them the program's look-up meets first. A name listed
        // twice in the changes ends up with its last value.
        std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
        env.emplace_back(name, value);
    }
    return env;
}

// The texts of `said` that `text` does not hold, for a failure message.
std::string unsaid(const std::string& text, const std::vector<std::string>& said) {
    // Collects every missing text instead of stopping at the first, so one failed run shows all of
    // them. An empty result means that everything was found, which is why callers compare it with
    // an empty string.
    std::string missing;
    for (const std::string& expected : said) {
        if (text.find(expected) == std::string::npos) {
            missing += "missing: " + expected + "\n";
        }
    }
    return missing;
}

// True when the C library's UTF-8 decoder takes every byte of `text`.
bool decodes_as_utf8(const std::string& text) {
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) {
        ADD_FAILURE() << "no C.UTF-8 locale";
        return false;
    }
    // Changes the locale of this thread only. The previous one has to be put back before the new
    // one is freed, because freeing a locale that is still in use is undefined.
    const locale_t before = ::uselocale(utf8);
    std::mbstate_t state{};
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = std::mbrtowc(nullptr, text.data() + at, text.size() - at, &state);
        // The value -1 reports an invalid sequence and -2 one that is cut off at the end. Both
        // stop the loop short of the end: for the bytes 61 e2 80 the letter moves the position to
        // 1, the next call gives -2, and 1 is not 3, so the result is false.
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
            break;
        }
        // A length of 0 means that a NUL character was decoded. It takes one byte, and without
        // this step the loop would stay on it for ever.
        at += length == 0 ? 1 : length;
    }
    ::uselocale(before);
    ::freelocale(utf8);
    return at == text.size();
}

// Every secret a request may carry, as the web server would set it.
void add_secrets(CgiEnv& env) {
    // The password arrives both as a plain variable and as a request header, and the token both as
    // an Authorization header and as a cookie. The cookie stands behind another one, so the
    // program has to pick it out of the list.
    env.emplace_back("BOT_PASSWORD", k_secret_password);
    env.emplace_back("HTTP_X_BOT_PASSWORD", k_secret_password);
    env.emplace_back("HTTP_AUTHORIZATION", "Bearer " + k_secret_token);
    env.emplace_back("HTTP_COOKIE", "theme=dark; kx_token=" + k_secret_cookie_token);
}

// Folders and settings of one session search: no real tool or folder of the machine takes part.
struct SessionSandbox {
    SessionSandbox() {
        // The tool's empty script prints nothing, so the registry names no session until a test
        // rewrites the tool through registry_names. The work folder must exist because the
        // programs are started in it.
        test_support::write_fake_tool(tools, "kaelix-tmux", "");
        make_dirs(work);
    }

    CgiEnv base_env() const {
        // The code-base folder named here is never created. A test that wants another value must
        // replace this entry rather than append a second one of the same name.
        return {{"KAELIX_TMUX_BIN", tools + "/kaelix-tmux"}, {"KAELIX_CODEBASES_DIR", tmp / "no-codebases"}};
    }

    // A session <sessions>/<name> whose slots.json holds its own path, so a streamed event names it.
    std::string add_session(const std::string& sessions, const std::string& name, const std::string& meta = "{}") {
        // The content is a plain path and not JSON. The streamed data can thus be compared
        // directly with the slots path that explain mode reports, and two sessions with the same
        // id in different roots stay distinguishable.
        const std::string slots = sessions + "/" + name + "/slots.json";
        write_file(sessions + "/" + name + "/meta.json", meta);
        write_file(slots, slots);
        return slots;
    }

    // A worktree whose one session names `tmux` as its tmux session.
    std::string worktree_with_session(const std::string& worktree, const std::string& tmux) {
        // The folder is called "a" and not after the id, so a look-up by folder name inside the
        // worktree cannot succeed. What ties the session to the id is the tmux_session entry in
        // its meta.json.
        return add_session(worktree + "/.kaelix/sessions", "a", R"({"tmux_session":")" + tmux + R"("})");
    }

    // A registry tool that names `worktree` for the tmux session `name`.
    void registry_names(const std::string& name, const std::string& worktree) {
        // Replaces the silent tool from the constructor. Name and worktree are arguments of printf
        // and not part of its format, so a percent sign in a path is printed as it is. A single
        // quote in either would end the shell quoting and break the script.
        test_support::write_fake_tool(tools, "kaelix-tmux",
                                      R"(printf '{"sessions":[{"name":"%s","worktree":"%s"}]}' ')" + name + "' '" +
                                          worktree + "'");
    }

    // A cache folder of this user's own, closed to everybody else.
    std::string private_cache() {
        const std::string cache = tmp / "cache";
        // The mode is set explicitly afterwards, since the mode of a new folder depends on the
        // umask. PlantedCacheFolderIsIgnoredAndSaysWhy shows that a cache folder open to others is
        // passed over, so without the 0700 the cache tests could fail for an unrelated reason.
        make_dirs(cache);
        ::chmod(cache.c_str(), 0700);
        return cache;
    }

    Explained explain(const std::string& id, const CgiEnv& env, std::chrono::milliseconds timeout = 30s) const {
        return test_support::run_explain(slots_program(), {"--explain", id}, env, work, timeout);
    }

    // Must stay the first member: members are initialised in the order of their declaration, and
    // both paths below are built from it.
    ScopedTempDir tmp;
    std::string tools = tmp / "tools";
    std::string work = tmp / "work";
};

// One way of finding a session: what the test plants, and the stage that must report the find.
struct SessionScenario {
    const char* name;
    std::string id;
    const char* finding_stage;  // nullptr: not found
    // Plants the files and adds the settings; the slots path a request must stream, or empty.
    std::function<std::string(SessionSandbox&, CgiEnv&)> plant;
};

TEST(ExplainSession, ExplainedSlotsPathIsTheOneARequestStreams) {
    // Each scenario gets a sandbox of its own, so nothing planted for one can be found by another.
    // Explain mode and a real request then run with identical settings, and both are held against
    // the path that the plant function returns. An empty path stands for a session that must not
    // be found.
    const std::vector<SessionScenario> scenarios = {
        {"worktree pointer file", "s1", "pointer files",
         [](SessionSandbox& s, CgiEnv& env) {
             // The setting is a list separated by semicolons, and its first entry does not exist,
             // so the search has to go on to the second. In the pointer file the worktree stands
             // on the second line, after a header. The slash operator binds tighter than the plus,
             // so each path is complete before it is joined.
             env.emplace_back("TMUX_WORKTREE_BASE", s.tmp / "empty-base;" + s.tmp / "base");
             write_file(s.tmp / "base/.sessions/s1", "header\n" + s.tmp / "wt\n");
             return s.worktree_with_session(s.tmp / "wt", "s1");
         }},
        {"bot cache", "s1", "bot cache",
         [](SessionSandbox& s, CgiEnv& env) {
             const std::string cache = s.private_cache();
             // A cache file is named after the id with ".dir" appended, and its content is the
             // worktree path itself, without the header line that a pointer file has.
             write_file(cache + "/s1.dir", s.tmp / "cached-wt");
             env.emplace_back("KX_BOT_CACHE_DIR", cache);
             return s.worktree_with_session(s.tmp / "cached-wt", "s1");
         }},
        {"direct lookup in the configured roots, the earlier root wins", "s1", "direct lookup",
         [](SessionSandbox& s, CgiEnv& env) {
             // Of the three roots, r0 does not exist and both r1 and r2 hold a session s1.
             // Expecting the one in r1 shows that a missing root is stepped over and that the
             // order of the list decides between duplicates.
             env.emplace_back("KAELIX_SESSIONS_DIRS", s.tmp / "r0;" + s.tmp / "r1;" + s.tmp / "r2");
             s.add_session(s.tmp / "r2", "s1");
             return s.add_session(s.tmp / "r1", "s1");
         }},
        {"direct lookup in the home sessions", "s1", "direct lookup",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("HOME", s.tmp / "home");
             return s.add_session(s.tmp / "home/.kaelix/sessions", "s1");
         }},
        {"direct lookup in a code-base worktree", "s1", "direct lookup",
         [](SessionSandbox& s, CgiEnv& env) {
             // Takes out the entry that base_env has set; appending alone would leave two values
             // for the same name. The folder "other" has sessions but not this one, so the search
             // must get past it to reach the worktree.
             std::erase_if(env, [](const auto& entry) { return entry.first == "KAELIX_CODEBASES_DIR"; });
             env.emplace_back("KAELIX_CODEBASES_DIR", s.tmp / "cb");
             make_dirs(s.tmp / "cb/other/.kaelix/sessions");
             return s.add_session(s.tmp / "cb/.worktrees/feat/.kaelix/sessions", "s1");
         }},
        {"cwd redirect", "s1", "cwd redirect",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("KAELIX_SESSIONS_DIRS", s.tmp / "root");
             // The session in the root is complete and has a slots.json of its own. A search that
             // stopped there would report and stream the root's path, so the test sees whether the
             // cwd in meta.json was followed to the project's session.
             s.add_session(s.tmp / "root", "s1", R"({"cwd":")" + s.tmp / "proj" + R"("})");
             return s.add_session(s.tmp / "proj/.kaelix/sessions", "s1");
         }},
        {"tmux registry", "bot1", "tmux registry",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("KAELIX_SESSIONS_DIRS", s.tmp / "root");
             // The root exists but is empty, so the direct look-up yields nothing. The id is then
             // linked to the session by the registry, which gives the worktree, and by the
             // tmux_session entry inside it.
             make_dirs(s.tmp / "root");
             s.registry_names("bot1", s.tmp / "reg-wt");
             return s.worktree_with_session(s.tmp / "reg-wt", "bot1");
         }},
        {"cwd scan", "myproj", "cwd scan",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("KAELIX_SESSIONS_DIRS", s.tmp / "root");
             // The decoy's cwd ends in "myproj2", which merely begins with the id, while the
             // expected session's cwd ends in exactly "myproj". A comparison by prefix or
             // substring could pick the wrong one.
             s.add_session(s.tmp / "root", "older", R"({"cwd":"/elsewhere/myproj2"})");
             return s.add_session(s.tmp / "root", "sess-9", R"({"cwd":"/x/myproj"})");
         }},
        {"not found anywhere", "s1", "cwd scan",
         [](SessionSandbox& s, CgiEnv& env) {
             env.emplace_back("KAELIX_SESSIONS_DIRS", s.tmp / "root");
             // The root holds another session, so the search has something to reject. The stage
             // named for this scenario finds nothing either, but it must still have reported that
             // it looked.
             s.add_session(s.tmp / "root", "s2");
             return std::string();
         }},
    };
    for (const SessionScenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        SessionSandbox sandbox;
        CgiEnv env = sandbox.base_env();
        const std::string expected = scenario.plant(sandbox, env);

        const Explained explained = sandbox.explain(scenario.id, env);
        // Stops the whole test, including the scenarios still to come, because every check below
        // reads fields of the parsed answer.
        ASSERT_TRUE(explained.parsed) << explained.out;
        EXPECT_EQ(explained.err, "");
        EXPECT_EQ(explained.exit_status, expected.empty() ? 1 : 0);
        EXPECT_EQ(explained.found, !expected.empty());
        // A path found under a relative folder stays relative to the current directory.
        std::string explained_path = explained.result_value("slots_path");
        if (!explained_path.empty() && explained_path.front() != '/') {
            explained_path = sandbox.work + "/" + explained_path;
        }
        EXPECT_EQ(explained_path, expected);
        EXPECT_FALSE(explained.events_of(scenario.finding_stage).empty()) << explained.out;

        // That no event comes can be shown only by letting the time run out, so a session that
        // must not be found costs a full second. The 5 s are an upper limit, and a stream that
        // starts promptly does not use them up.
        const std::optional<std::string> streamed =
            streamed_data(env, scenario.id, sandbox.work, expected.empty() ? 1s : 5s);
        if (expected.empty()) {
            EXPECT_EQ(streamed, std::nullopt);
        } else {
            EXPECT_EQ(streamed, expected);
        }
    }
}

// Joining the sandbox to the test fixture lets the tests call its helpers directly. GoogleTest
// builds a new object for each test, so each starts with fresh folders and a silent tool.
class ExplainSessionTest : public ::testing::Test, public SessionSandbox {};

// The order matters: explain mode runs first and must leave no cache file, then a request with the
// same settings must write one. The second half proves that the settings do lead to a cache write,
// so the missing file after the first run is not just an unsuitable setup.
TEST_F(ExplainSessionTest, NeverWritesTheBotCache) {
    const std::string cache = private_cache();
    registry_names("bot1", tmp / "wt");
    add_session(tmp / "wt/.kaelix/sessions", "a");
    CgiEnv env = base_env();
    env.emplace_back("KX_BOT_CACHE_DIR", cache);
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    const Explained explained = explain("bot1", env);
    EXPECT_TRUE(explained.found);
    EXPECT_FALSE(test_support::file_exists(cache + "/bot1.dir"));
    // A request finds it the same way and remembers it.
    EXPECT_TRUE(streamed_data(env, "bot1", work, 5s).has_value());
    EXPECT_TRUE(test_support::file_exists(cache + "/bot1.dir"));
}

// Drive-letter folders could only be relative names inside the current directory here: a session
// planted under them is not found, and no trace names them.
TEST_F(ExplainSessionTest, DriveLetterFoldersAreNeitherTriedNorListed) {
    // On Linux a backslash is an ordinary character in a file name and "D:" has no special
    // meaning, so these are relative folders below the current directory. Three kinds are planted:
    // a numbered pipeline workspace, a pointer file that leads to a valid worktree, and a plain
    // code base.
    worktree_with_session(work + "/D:\\codebases\\jobs\\workspace/42/child", "pipeline-42");
    write_file(work + "/C:\\codebases/.worktrees/.sessions/pipeline-42", "h\n" + tmp / "pointed\n");
    worktree_with_session(tmp / "pointed", "pipeline-42");
    worktree_with_session(work + "/D:\\codebases/proj", "pipeline-42");
    CgiEnv env = base_env();
    // Without this step the setting from base_env would still name a folder, and the test would
    // not cover a search with the variable unset.
    std::erase_if(env, [](const auto& entry) { return entry.first == "KAELIX_CODEBASES_DIR"; });
    const Explained explained = explain("pipeline-42", env);
    EXPECT_FALSE(explained.found) << explained.out;
    // The stage must still have reported something. Otherwise the check for drive letters below
    // would also pass if the stage had been left out altogether.
    EXPECT_FALSE(explained.events_of("pipeline workspaces").empty()) << explained.out;
    for (const test_support::ExplainedEvent& event : explained.events) {
        EXPECT_EQ((event.subject + event.detail).find(":\\"), std::string::npos)
            << event.subject << " " << event.detail;
    }
}

TEST_F(ExplainSessionTest, StaleOrFailingCacheFileIsLeftInPlace) {
    const std::string cache = private_cache();
    write_file(cache + "/stale.dir", tmp / "wt");
    // The old modification time is what makes the first file stale. The second is fresh but names
    // a worktree that does not exist. Both look-ups end without a session, and explain mode must
    // leave both files where they are.
    test_support::set_mtime(cache + "/stale.dir", 1700000000);
    write_file(cache + "/failing.dir", tmp / "no-such-worktree");
    CgiEnv env = base_env();
    env.emplace_back("KX_BOT_CACHE_DIR", cache);
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    for (const char* id : {"stale", "failing"}) {
        SCOPED_TRACE(id);
        const Explained explained = explain(id, env);
        EXPECT_FALSE(explained.found);
        EXPECT_FALSE(explained.events_of("bot cache").empty()) << explained.out;
        EXPECT_TRUE(test_support::file_exists(cache + "/" + id + ".dir"));
    }
}

// Waits for the hardening of the cache folder: a folder that others may write to is never trusted.
TEST_F(ExplainSessionTest, PlantedCacheFolderIsIgnoredAndSaysWhy) {
    const std::string cache = tmp / "shared-cache";
    make_dirs(cache);
    ::chmod(cache.c_str(), 0777);
    // The planted file leads to a session with a slots.json of its own, so using it would give a
    // path different from the real session's. Both explain mode and the request at the end must
    // arrive at the real one.
    write_file(cache + "/s1.dir", tmp / "planted-wt");
    add_session(tmp / "planted-wt/.kaelix/sessions", "evil");
    CgiEnv env = base_env();
    env.emplace_back("KX_BOT_CACHE_DIR", cache);
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    const std::string real = add_session(tmp / "root", "s1");
    const Explained explained = explain("s1", env);
    EXPECT_EQ(explained.result_value("slots_path"), real);
    bool told = false;
    // One event is enough, but it has to be of the kind "passed_over" and its detail must contain
    // the word "owned". An event that merely mentions the cache stage does not count as telling
    // why.
    for (const test_support::ExplainedEvent& event : explained.events_of("bot cache")) {
        told = told || (event.kind == "passed_over" && event.detail.find("owned") != std::string::npos);
    }
    EXPECT_TRUE(told) << explained.out;
    EXPECT_EQ(streamed_data(env, "s1", work, 5s), real);
}

// Waits for the time limit of children: a registry tool that never ends is killed after 10 s.
TEST_F(ExplainSessionTest, HungRegistryToolIsKilledAndShownSo) {
    // It ends by itself after 25 s, so nothing outlives the test whatever the program does.
    test_support::write_fake_tool(tools, "kaelix-tmux", "exec sleep 25");
    CgiEnv env = base_env();
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    const auto started = std::chrono::steady_clock::now();
    const Explained explained = explain("s1", env, 30s);
    // The tool would need 25 s by itself and explain mode may take 30 s, so ending in less than 20
    // s shows that the wait was cut short, with slack beyond the limit of 10 s. The tool's exec
    // makes the shell become the sleep, so a signal to the child reaches the sleep itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(explained.exit_status, 1);
    bool killed = false;
    for (const test_support::ExplainedEvent& event : explained.events_of("tmux registry")) {
        // The registry command must appear with status -1, which is no status a program can exit
        // with by itself.
        killed = killed || (event.kind == "command" && event.exit_status == -1);
    }
    EXPECT_TRUE(killed) << explained.out;
}

TEST_F(ExplainSessionTest, PrintsNoSecret) {
    add_session(tmp / "root", "s1");
    CgiEnv env = base_env();
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    add_secrets(env);
    const Explained explained = explain("s1", env);
    EXPECT_TRUE(explained.found);
    EXPECT_TRUE(holds_no_secret(explained.out)) << explained.out;
    // The text form is produced separately from the JSON form, so it gets a run of its own. The
    // check for the word "slots" keeps an empty output from passing as free of secrets.
    const test_support::CgiResult text = test_support::run_program(slots_program(), {"--explain", "s1"}, env, work);
    EXPECT_EQ(text.exit_status, 0);
    EXPECT_NE(text.out.find("slots"), std::string::npos);
    EXPECT_TRUE(holds_no_secret(text.out)) << text.out;
}

TEST_F(ExplainSessionTest, BadIdIsExplainedAsNotFound) {
    // An empty id counts as a given argument and ends with status 1 like the other bad ones.
    // Leaving the argument out is a usage error with status 2.
    for (const char* id : {"a.b", "../etc", "", "x/y"}) {
        SCOPED_TRACE(id);
        const Explained explained = explain(id, base_env());
        EXPECT_TRUE(explained.parsed);
        EXPECT_EQ(explained.exit_status, 1);
        EXPECT_FALSE(explained.events_of("id check").empty());
        EXPECT_NE(explained.out.find("\"next\": \"the id as the page sends it"), std::string::npos) << explained.out;
    }
}

// A search that finds nothing says what to check next, and stays within one screen.
TEST_F(ExplainSessionTest, UnknownIdEndsWithTheNextThingToCheck) {
    CgiEnv env = base_env();
    env.emplace_back("KAELIX_SESSIONS_DIRS", tmp / "root");
    make_dirs(tmp / "root");
    const test_support::CgiResult text = test_support::run_program(slots_program(), {"--explain", "s404"}, env, work);
    EXPECT_EQ(text.exit_status, 1);
    // The leading line break and the text running on into the next line tie the advice to the
    // result: "next:" must follow directly below "result: not found".
    EXPECT_NE(text.out.find("\nresult: not found\n  next: a folder named after the id"), std::string::npos) << text.out;
    EXPECT_LE(std::count(text.out.begin(), text.out.end(), '\n'), 40) << text.out;
}

// Settings of one explained search, and the texts its text form must hold.
struct SettingsCase {
    const char* name;
    CgiEnv settings;
    // Every text must occur somewhere in the output, but their order is not checked. Those with a
    // leading line break also require that the text starts a line.
    std::vector<std::string> said;
};

// The text form names the value of every setting the search read and why a place gave nothing,
// and its next step never asks for a thing that exists already.
TEST_F(ExplainSessionTest, SaysWhatEachSettingHoldsAndWhyEachPlaceGaveNothing) {
    const std::string missing = tmp / "no-such-folder";
    const std::string file = tmp / "a-file";
    write_file(file, "x");
    // Makes a session folder that bears the id but has just a subfolder in it, so the folder is
    // found and then fails for lack of a meta.json or conversation.json.
    make_dirs(tmp / "root/s1/notes");
    make_dirs(tmp / "empty-root");
    write_file(tmp / "pointer-target", "header\n" + tmp / "wt\n");
    make_dirs(tmp / "base/.sessions");
    // An assertion, because without the link the case below would be testing a missing pointer
    // file. The link's target has the normal pointer format, so being a link is the reason that is
    // left for not reading it.
    ASSERT_EQ(::symlink((tmp / "pointer-target").c_str(), (tmp / "base/.sessions/s1").c_str()), 0);
    const std::string not_json_tool = test_support::write_fake_tool(tools, "bad-tmux", "printf '{\"sessions\":[,]}'");
    // Each row's settings are laid over base_env. The list of unset names in the first row
    // therefore leaves out KAELIX_TMUX_BIN and KAELIX_CODEBASES_DIR, which base_env sets, as well
    // as the row's own setting. A variable added to base_env would change that text.
    const std::vector<SettingsCase> cases = {
        {"KAELIX_SESSIONS_DIR that does not exist",
         {{"KAELIX_SESSIONS_DIR", missing}},
         {"\n[settings the search read]\n", "\n  KAELIX_SESSIONS_DIR=" + missing + "\n",
          "\n  unset or empty: TMUX_WORKTREE_BASE, TMUX_REMOTE_BASE, KX_BOT_CACHE_DIR, LOCALAPPDATA, TEMP, "
          "KAELIX_SESSIONS_DIRS, HOME, USERPROFILE\n",
          "path    " + missing + "  (does not exist; KAELIX_SESSIONS_DIR gives no session root)",
          "next: KAELIX_SESSIONS_DIR naming the folder that holds the session folders: " + missing +
              ": does not exist"}},
        {"KAELIX_SESSIONS_DIR that is a file",
         {{"KAELIX_SESSIONS_DIR", file}},
         {"path    " + file + "  (exists; not a folder: KAELIX_SESSIONS_DIR gives no session root)",
          "next: KAELIX_SESSIONS_DIR naming the folder that holds the session folders: " + file + ": not a folder"}},
        {"KAELIX_SESSIONS_DIR below a file",
         {{"KAELIX_SESSIONS_DIR", file + "/sessions"}},
         {"(does not exist; a part of its path is not a folder: KAELIX_SESSIONS_DIR gives no session root)",
          "next: KAELIX_SESSIONS_DIR naming the folder that holds the session folders: " + file +
              "/sessions: does not exist (a part of its path is not a folder)"}},
        {"session folder without meta.json",
         {{"KAELIX_SESSIONS_DIRS", tmp / "root"}},
         {"\n  KAELIX_SESSIONS_DIRS=" + tmp / "root" + "\n",
          "path    " + tmp / "root/s1" + "  (exists; holds neither conversation.json nor meta.json)",
          "next: a meta.json (or conversation.json) in " + tmp / "root/s1" + ", which exists but holds neither"}},
        {"no entry of KAELIX_SESSIONS_DIRS is a folder",
         {{"KAELIX_SESSIONS_DIRS", missing + ";" + file}},
         {"path    " + missing + "  (does not exist; not listed)",
          "path    " + file + "  (exists; not a folder: not listed)",
          "next: KAELIX_SESSIONS_DIRS naming folders that exist: none of its entries is a folder"}},
        {"no session root at all",
         {{"HOME", tmp / "home"}},
         {"\n  HOME=" + tmp / "home" + "\n", "\n  KAELIX_CODEBASES_DIR=" + tmp / "no-codebases" + "\n",
          "next: a session root: KAELIX_SESSIONS_DIRS or KAELIX_SESSIONS_DIR naming the folder that holds the "
          "session folders (no root was found)"}},
        {"pointer file that is a link",
         {{"TMUX_WORKTREE_BASE", tmp / "base"}},
         {"path    " + tmp / "base/.sessions/s1" + "  (exists; a link, which this search does not follow: not read)"}},
        {"kaelix-tmux answer that is not JSON",
         {{"KAELIX_SESSIONS_DIRS", tmp / "empty-root"}, {"KAELIX_TMUX_BIN", not_json_tool}},
         {"note    kaelix-tmux answer: not valid JSON at line 1, column 14: ",
          "next: a folder named after the id in one of the session roots"}},
        {"kaelix-tmux path that does not exist",
         {{"KAELIX_SESSIONS_DIRS", tmp / "empty-root"}, {"KAELIX_TMUX_BIN", missing + "/kaelix-tmux"}},
         {"(exit status 127 (command not found): " + missing + "/kaelix-tmux: does not exist, 0 bytes of output)"}},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::CgiResult text = test_support::run_program(slots_program(), {"--explain", "s1"},
                                                                       with_settings(base_env(), c.settings), work);
        EXPECT_EQ(text.exit_status, 1);
        EXPECT_EQ(unsaid(text.out, c.said), "") << text.out;
        // In every row the tool is given as a path with slashes, so PATH is not searched for it.
        // The output must not suggest that it was, even in the row where the tool does not exist.
        EXPECT_EQ(text.out.find("not found on PATH"), std::string::npos) << text.out;
    }
}

// Run by an account that may not look into a folder, explain gives the system's reason, and the
// next step asks for access, not for the session that is there.
TEST_F(ExplainSessionTest, TellsWhatTheAccountThatRunsItMayNotOpen) {
    // The test closes folders in two ways. An ordinary account closes them to itself with mode 0.
    // Root passes such checks, so it keeps mode 0700 for itself and lets the program run as user
    // 65534, for whom these folders are then closed.
    const bool as_root = ::geteuid() == 0;
    if (as_root && !test_support::file_exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "running explain as another account needs setpriv (util-linux)";
    }
    // Root is refused nothing: then the program runs as nobody, from a copy that nobody may run.
    const unsigned closed_mode = as_root ? 0700 : 0;
    ::chmod(tmp.path().c_str(), 0755);
    // The temporary folder was opened with 0755 just above, so that the other account can reach
    // the copy in it. Copying a file keeps its permission bits, so the copy can be run like the
    // original.
    const std::string program = tmp / "session-slots";
    std::filesystem::copy_file(slots_program(), program);
    const auto explain_text = [&](const CgiEnv& settings) {
        std::vector<std::string> args = {"--explain", "s1"};
        if (!as_root) {
            return test_support::run_program(program, args, with_settings(base_env(), settings), work);
        }
        // Inserted at the front, so the call becomes setpriv with its three options, then the
        // program, then "--explain s1". What follows setpriv's own options is the command it runs
        // with the changed ids and without supplementary groups.
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
        return test_support::run_program("/usr/bin/setpriv", args, with_settings(base_env(), settings), work);
    };
    const std::string closed = tmp / "closed";
    const std::string open = tmp / "open";
    // The sessions are created while the folders are still open, since an ordinary account could
    // not write into them once their mode is 0. The first folder will be closed as a whole; in the
    // second only the session folder is, so its root can still be listed.
    add_session(closed, "s1");
    add_session(open, "s1");
    const std::vector<SettingsCase> cases = {
        {"closed session root",
         {{"KAELIX_SESSIONS_DIRS", closed}},
         {"path    " + closed + "  (exists; permission denied: not listed)",
          "skip    " + closed + "/s1: permission denied: the session folder cannot be looked for",
          "next: access for this account to " + closed + " (permission denied)"}},
        {"closed session folder",
         {{"KAELIX_SESSIONS_DIRS", open}},
         {"skip    " + open + "/s1/meta.json: permission denied: not read",
          "next: access for this account to " + open + "/s1 (permission denied)"}},
        {"KAELIX_SESSIONS_DIR inside a closed folder",
         {{"KAELIX_SESSIONS_DIR", closed + "/s1"}},
         {"skip    " + closed + "/s1: permission denied: KAELIX_SESSIONS_DIR gives no session root",
          "next: KAELIX_SESSIONS_DIR naming the folder that holds the session folders: " + closed +
              "/s1: permission denied"}},
    };
    ::chmod(closed.c_str(), closed_mode);
    ::chmod((open + "/s1").c_str(), closed_mode);
    // Checks in this loop must not end the test early, because the modes are put back after it. An
    // account other than root could not list or empty a folder that is left at mode 0.
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::CgiResult text = explain_text(c.settings);
        EXPECT_EQ(text.exit_status, 1) << text.err;
        EXPECT_EQ(unsaid(text.out, c.said), "") << text.out;
    }
    ::chmod(closed.c_str(), 0755);
    ::chmod((open + "/s1").c_str(), 0755);
}

class ExplainNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tool prints the content of a file, so a test changes the registry's answer by
        // rewriting hostbook.out and leaves the script alone. The file starts empty, which is a
        // registry without an answer.
        hostbook = test_support::write_fake_tool(dir.path(), "hostbook", "cat '" + dir / "hostbook.out" + "'");
        write_file(dir / "hostbook.out", "");
        server.set_metrics_answer(200, "ok");
    }

    Explained explain(const std::string& node, const CgiEnv& env) {
        // The id is fixed to the one relayed_path puts into its query, so the call that explain
        // mode prints and the call that a request makes concern the same session.
        return test_support::run_explain(metrics_program(), {"--explain", node, "--id", "s1"}, env, dir.path());
    }

    // The path at which a request for `node` asks the node; nothing when it answers 404.
    std::optional<std::string> relayed_path(const std::string& node, CgiEnv env) {
        env.emplace_back("QUERY_STRING", "id=s1&node=" + node);
        // Remembers how many requests were recorded so far. The server lives for the whole test,
        // and calls from an earlier scenario must not be taken for this one's.
        const std::size_t before = server.requests().size();
        const test_support::CgiResult run = test_support::run_cgi(metrics_program(), env, dir.path());
        const std::vector<RecordedRequest> asked = metrics_requests_since(before);
        if (run.out.find("Status: 404") == 0) {
            EXPECT_TRUE(asked.empty());
            return std::nullopt;
        }
        EXPECT_EQ(asked.size(), 1u) << run.out;
        // When no call was recorded although the answer was not a 404, this gives an empty string
        // and not the empty optional. A caller that expects "not found" then still fails.
        return asked.empty() ? std::string() : asked[0].path;
    }

    std::vector<RecordedRequest> metrics_requests_since(std::size_t first) const {
        std::vector<RecordedRequest> found;
        const std::vector<RecordedRequest> all = server.requests();
        for (std::size_t i = first; i < all.size(); ++i) {
            // Leaves out other requests, such as a query to the mesh hub for its node list, which
            // explain mode may make as well. The recorded path is without the query string, so
            // comparing its end works whatever parameters were sent.
            if (all[i].path.ends_with("/sglang_metrics")) {
                found.push_back(all[i]);
            }
        }
        return found;
    }

    ScopedTempDir dir;
    FixtureServer server;
    std::string hostbook;
};

// One way of resolving a node: its settings, and the source that must report the find.
struct NodeScenario {
    const char* name;
    std::string node;
    const char* node_files;       // the one node file; nullptr: BOT_NODE_FILES unset
    const char* user;             // X_USER_ID; nullptr: unset
    const char* hostbook_output;  // what the hostbook tool prints
    const char* hub_nodes;        // nullptr: BOT_MESH_HUB unset
    // Set in every row, also where another source must win. The first rows show that it does not
    // take precedence, and the last that a named node which no source knows is not sent there.
    bool api_url;                 // BOT_API_URL set to {server}/api
    const char* base_path;        // path of the base URL under the server; nullptr: not found
    const char* finding_stage;
};

std::string with_server(std::string text, const std::string& server) {
    // The placeholder is 8 characters long, which is the count replaced. Each search resumes where
    // the last text was inserted, so the loop ends as long as the server's URL does not itself
    // contain the placeholder.
    for (std::size_t at = text.find("{server}"); at != std::string::npos; at = text.find("{server}", at)) {
        text.replace(at, 8, server);
    }
    return text;
}

TEST_F(ExplainNodeTest, ExplainedBaseUrlIsTheOneARequestCalls) {
    // Each source leads to a path of its own, so the path tells which source was used. The first
    // row offers all of them and expects the node files; the second drops these and expects
    // hostbook before the hub. In the hub row the node is matched by its name "gpu", but the path
    // carries its id, giving /hub/node/n7.
    const std::vector<NodeScenario> scenarios = {
        {"node files", "gpu", R"([{"id":"gpu","url":"{server}/nf"}])", "u1", R"({"ok":true,"url":"{server}/hb"})",
         R"({"nodes":[{"id":"gpu"}]})", true, "/nf", "node files"},
        {"hostbook get", "gpu", nullptr, "u1", R"({"ok":true,"server":{"url":"{server}/hb"}})",
         R"({"nodes":[{"id":"gpu"}]})", true, "/hb", "hostbook get"},
        {"hostbook list for the default node", "", nullptr, "u1", R"({"servers":[{"url":"{server}/hl"}]})", nullptr,
         true, "/hl", "hostbook list"},
        {"mesh hub, matched by name", "gpu", nullptr, "u1", R"({"ok":false})", R"({"nodes":[{"id":"n7","name":"gpu"}]})",
         true, "/hub/node/n7", "mesh hub"},
        {"BOT_API_URL for the default node without a user", "", nullptr, nullptr, "", nullptr, true, "/api",
         "BOT_API_URL"},
        {"unknown to every source", "gpu", R"([{"id":"cpu","url":"{server}/nf"}])", "u1", R"({"ok":true})",
         R"({"nodes":[{"id":"x"}]})", true, nullptr, "mesh hub"},
    };
    for (const NodeScenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        CgiEnv env = {{"HOSTBOOK_BIN", hostbook}};
        // Folder and server are shared by all rows, so this file is rewritten each time. The hub's
        // answer and nodes.json may be left from an earlier row; they have no effect, because the
        // variables that point to them are set only in rows that replace them.
        write_file(dir / "hostbook.out", with_server(scenario.hostbook_output, server.url()));
        if (scenario.node_files != nullptr) {
            write_file(dir / "nodes.json", with_server(scenario.node_files, server.url()));
            env.emplace_back("BOT_NODE_FILES", dir / "nodes.json");
        }
        if (scenario.user != nullptr) {
            env.emplace_back("X_USER_ID", scenario.user);
        }
        if (scenario.hub_nodes != nullptr) {
            server.set_nodes_answer(200, scenario.hub_nodes);
            env.emplace_back("BOT_MESH_HUB", server.url() + "/hub");
        }
        if (scenario.api_url) {
            env.emplace_back("BOT_API_URL", server.url() + "/api");
        }

        const std::size_t before = server.requests().size();
        const Explained explained = explain(scenario.node, env);
        // Only calls to the metrics path are forbidden here. Asking the hub is part of finding the
        // node, so explain mode may do that.
        EXPECT_TRUE(metrics_requests_since(before).empty()) << "explain mode called the node";
        ASSERT_TRUE(explained.parsed) << explained.out;
        EXPECT_EQ(explained.err, "");
        EXPECT_FALSE(explained.events_of(scenario.finding_stage).empty()) << explained.out;

        const std::optional<std::string> relayed = relayed_path(scenario.node, env);
        if (scenario.base_path == nullptr) {
            EXPECT_EQ(explained.exit_status, 1);
            EXPECT_FALSE(explained.found);
            EXPECT_TRUE(explained.call.empty());
            EXPECT_EQ(relayed, std::nullopt);
            continue;
        }
        const std::string base_url = server.url() + scenario.base_path;
        EXPECT_EQ(explained.exit_status, 0);
        EXPECT_EQ(explained.result_value("base_url"), base_url);
        EXPECT_EQ(relayed, std::string(scenario.base_path) + "/sglang_metrics");
        ASSERT_FALSE(explained.call.empty());
        EXPECT_EQ(explained.call.front(), "curl");
        // The call is kept as separate arguments, and one of them must equal the complete URL,
        // which for the first row is the server's URL followed by /nf/sglang_metrics?id=s1.
        EXPECT_NE(std::find(explained.call.begin(), explained.call.end(), base_url + "/sglang_metrics?id=s1"),
                  explained.call.end());
    }
}

TEST_F(ExplainNodeTest, PrintsTheCallWithEverySecretMasked) {
    server.set_nodes_answer(200, R"({"nodes":[{"id":"gpu"}]})");
    CgiEnv env = {{"BOT_MESH_HUB", server.url()}};
    add_secrets(env);
    const Explained explained = explain("gpu", env);
    ASSERT_TRUE(explained.found) << explained.out;
    EXPECT_TRUE(holds_no_secret(explained.out)) << explained.out;
    // The header lines go to curl's standard input (-H @-), shown masked beside the call.
    const std::vector<std::string>& call = explained.call;
    EXPECT_NE(std::find(call.begin(), call.end(), "@-"), call.end());
    // That no secret appears would also hold if the headers had been left out. The masked lines
    // prove that they are part of the call, with the scheme word Bearer still readable.
    EXPECT_NE(explained.out.find("X-Bot-Password: ***"), std::string::npos) << explained.out;
    EXPECT_NE(explained.out.find("Authorization: Bearer ***"), std::string::npos) << explained.out;
    const test_support::CgiResult text =
        test_support::run_program(metrics_program(), {"--explain", "gpu"}, env, dir.path());
    EXPECT_EQ(text.exit_status, 0);
    EXPECT_TRUE(holds_no_secret(text.out)) << text.out;
    EXPECT_NE(text.out.find("curl "), std::string::npos);
}

// A name from disk is printed for a terminal: its control bytes, escape sequences included, are
// shown as \xNN in the text form, while the JSON form carries the exact name.
TEST_F(ExplainNodeTest, ShowsControlBytesOfNamesEscapedInTextAndExactInJson) {
    // The name holds the sequence that sets a terminal's title, ended by a BEL byte, and the one
    // that clears the screen. Printed raw, it would act on the terminal of whoever reads the
    // output.
    const std::string file = dir / "a\x1b]0;owned\x07\x1b[2J.json";
    write_file(file, with_server(R"([{"id":"gpu","url":"{server}/nf"}])", server.url()));
    const CgiEnv env = {{"BOT_NODE_FILES", file}};

    // The node id has an escape sequence too and therefore matches no entry, hence status 1. This
    // way one run covers a name read from disk and one taken from the command line.
    const test_support::CgiResult text = test_support::run_program(metrics_program(), {"--explain", "gpu\x1b[1m"}, env, dir.path());
    EXPECT_EQ(text.exit_status, 1);
    EXPECT_EQ(text.out.find_first_of("\x1b\x07"), std::string::npos) << test_support::printable(text.out);
    EXPECT_NE(text.out.find("a\\x1b]0;owned\\x07\\x1b[2J.json"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\"gpu\\x1b[1m\""), std::string::npos) << text.out;

    const Explained json = explain("gpu", env);
    ASSERT_TRUE(json.parsed) << json.out;
    const std::vector<test_support::ExplainedEvent> events = json.events_of("node files");
    // The parsed subject must equal the file name byte for byte, so a script that reads the JSON
    // form can open the file it names.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& event) { return event.subject == file; }))
        << json.out;
}

// A password written into a base URL is never printed, and the URL is not called.
TEST_F(ExplainNodeTest, MasksUserInformationOfAnInvalidBaseUrl) {
    const CgiEnv env = {{"BOT_API_URL", "http://admin:" + k_secret_password + "@127.0.0.1:9/x"}};
    const Explained json = explain("", env);
    ASSERT_TRUE(json.parsed) << json.out;
    EXPECT_TRUE(holds_no_secret(json.out)) << json.out;
    // Everything between the two slashes and the at sign is replaced, the user name included,
    // while host, port and path stay readable. The address is still shown as the result although
    // no call is built from it.
    EXPECT_EQ(json.result_value("base_url"), "http://***@127.0.0.1:9/x");
    EXPECT_TRUE(json.call.empty());
    const test_support::CgiResult text = test_support::run_program(metrics_program(), {"--explain", ""}, env, dir.path());
    EXPECT_TRUE(holds_no_secret(text.out)) << text.out;
    EXPECT_NE(text.out.find("curl is not run"), std::string::npos) << text.out;
}

// The text form says why a source gave nothing: the file's JSON error with its place and what it
// does to the other files, what was skipped and why, which of several entries won, a tool that is
// not there, the ids that exist, and what to check next.
TEST_F(ExplainNodeTest, SaysWhyEachSourceGaveNothing) {
    struct Case {
        const char* name;
        std::string node;
        CgiEnv env;
        std::vector<std::string> said;
        // Texts that must not occur, for rows where a similar message would send the reader the
        // wrong way.
        std::vector<std::string> not_said;
    };
    // On its second line the closing brace is the 7th character, where a value should stand: the
    // brace is 1, the quoted id takes 2 to 5 and the colon is 6. The first row expects exactly
    // this position.
    write_file(dir / "broken.json", "[\n{\"id\":}]");
    write_file(dir / "object.json", "{\"id\":\"gpu\"}");
    write_file(dir / "twice.json", with_server(R"([{"id":"gpu","url":"{server}/a"},{"id":"gpu","url":"{server}/b"}])", server.url()));
    write_file(dir / "folder/notes.txt", "x");
    // With the two brackets the file has 1048578 bytes, two more than 1 MiB. Apart from its size
    // it is a valid, empty array, so the size is the only reason to skip it.
    write_file(dir / "folder/big.json", "[" + std::string(1048576, ' ') + "]");
    // The third entry has a name but no id. The message is therefore expected to count 3 entries
    // and to list just the two ids cpu and x.
    write_file(dir / "others.json", R"([{"id":"cpu"},{"id":"x"},{"name":"y"}])");
    const std::string good = with_server(R"([{"id":"gpu","url":"{server}/nf"}])", server.url());
    write_file(dir / "good.json", good);
    // The file is 42 bytes long and its trailing comma is the 41st character, which are the two
    // numbers expected below. Changing the URL in it moves both.
    write_file(dir / "trailing-comma.json", R"([{"id":"cpu","url":"http://127.0.0.1:9"},])");
    write_file(dir / "notes-after.json", good + "\nsee the wiki");
    // The column in the merged list is left open, because that list also holds the server's URL
    // from the good file and its length is not fixed. The two hostbook rows differ in how the tool
    // is named: a path is reported as not existing, a bare name as not found on PATH.
    const std::vector<Case> cases = {
        {"node file that is not JSON",
         "gpu",
         {{"BOT_NODE_FILES", dir / "broken.json"}},
         {"not valid JSON at line 2, column 7: ", ": no node in any file can be found until this file is fixed",
          "next: the node file whose JSON error is named above: no node in any file can be found until it is fixed"},
         {}},
        {"one bad node file beside a good one",
         "gpu",
         {{"BOT_NODE_FILES", dir / "good.json," + dir / "trailing-comma.json"}},
         {"trailing-comma.json  (exists; read, 42 bytes; not valid JSON at line 1, column 41: ",
          ": no node in any file can be found until this file is fixed)",
          "note    merged node list: not valid JSON at line 1, column ",
          "next: the node file whose JSON error is named above: no node in any file can be found until it is fixed"},
         {}},
        {"node file with text after its array",
         "gpu",
         {{"BOT_NODE_FILES", dir / "notes-after.json"}},
         {"not valid JSON at line 2, column 1: ", ": its array elements are still taken)",
          "base_url: " + server.url() + "/nf"},
         {"until this file is fixed"}},
        {"node file that does not exist",
         "gpu",
         {{"BOT_NODE_FILES", dir / "none.json"}},
         {dir / "none.json" + "  (does not exist; skipped)"},
         {}},
        {"node file without an array",
         "gpu",
         {{"BOT_NODE_FILES", dir / "object.json"}},
         {"holds no array with elements: nothing is taken from it"},
         {}},
        {"folder with a file of another kind and one too large",
         "gpu",
         {{"BOT_NODE_FILES", dir / "folder"}},
         {"notes.txt: not a *.json file: skipped", "big.json  (exists; larger than 1 MiB: skipped)"},
         {}},
        {"duplicate ids",
         "gpu",
         {{"BOT_NODE_FILES", dir / "twice.json"}},
         {"duplicate id: 2 entries have the id \"gpu\": the first of them is used", "base_url: " + server.url() + "/a"},
         {}},
        {"unknown node",
         "gpu",
         {{"BOT_NODE_FILES", dir / "others.json"}},
         {"ids found: cpu, x (3 entries; up to 20 ids shown)"},
         {}},
        {"hostbook tool path that does not exist",
         "gpu",
         {{"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", dir / "no/hostbook"}},
         {"(not started: " + dir / "no/hostbook" + ": does not exist, 0 bytes of output)",
          "next: the user's servers in the hostbook registry"},
         {"not found on PATH"}},
        {"hostbook tool name not on PATH",
         "gpu",
         {{"X_USER_ID", "u1"}, {"HOSTBOOK_BIN", "no-hostbook"}, {"PATH", dir / "bin"}},
         {"not installed (not found on PATH), tried no-hostbook on PATH=" + dir / "bin"},
         {}},
        {"no source for the default node", "", {}, {"next: BOT_API_URL"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row brings its complete settings, with no common base as in the session tests. The
        // exit status is not compared, because some rows do find the node and are there for the
        // remark printed on the way.
        const test_support::CgiResult text = test_support::run_program(metrics_program(), {"--explain", c.node}, c.env, dir.path());
        EXPECT_EQ(unsaid(text.out, c.said), "") << text.out;
        for (const std::string& wrong : c.not_said) {
            EXPECT_EQ(text.out.find(wrong), std::string::npos) << wrong << "\n" << text.out;
        }
    }
}

// One node file that breaks the merged list hides every node of every file from a request too.
TEST_F(ExplainNodeTest, OneBadNodeFileHidesEveryNode) {
    write_file(dir / "good.json", with_server(R"([{"id":"gpu","url":"{server}/nf"}])", server.url()));
    write_file(dir / "bad.json", R"([{"id":"cpu","url":"http://127.0.0.1:9"},])");
    const CgiEnv good = {{"BOT_NODE_FILES", dir / "good.json"}};
    // Shows first that the good file works by itself. The empty result further down is then due to
    // the second file and not to a mistake in the first.
    EXPECT_EQ(relayed_path("gpu", good), "/nf/sglang_metrics");
    const CgiEnv both = {{"BOT_NODE_FILES", dir / "good.json," + dir / "bad.json"}};
    EXPECT_EQ(relayed_path("gpu", both), std::nullopt);
    const Explained explained = explain("gpu", both);
    EXPECT_FALSE(explained.found);
    EXPECT_NE(explained.result_value("next").find("no node in any file can be found until it is fixed"),
              std::string::npos)
        << explained.out;
}

// Names with C1 controls, bidirectional overrides and bytes that are not UTF-8 reach the terminal
// escaped, and the JSON form stays valid UTF-8.
TEST_F(ExplainNodeTest, NamesThatCouldActOnATerminalAreEscaped) {
    const std::string node = "g\x9b[2J\xc2\x9b[2J\xe2\x80\xaeupg\xe2\x81\xa6\xff";
    const test_support::CgiResult text =
        test_support::run_program(metrics_program(), {"--explain", node}, {}, dir.path());
    EXPECT_EQ(text.exit_status, 1);
    EXPECT_NE(text.out.find("\"g\\x9b[2J\\u009b[2J\\u202eupg\\u2066\\xff\""), std::string::npos) << text.out;
    // The search works on bytes, so looking for 9b also catches the second byte of the two-byte
    // control, and one entry covers both spellings.
    for (const char* raw : {"\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\xff"}) {
        EXPECT_EQ(text.out.find(raw), std::string::npos) << test_support::printable(text.out);
    }
    EXPECT_TRUE(decodes_as_utf8(text.out));

    const Explained json = explain(node, {});
    EXPECT_TRUE(json.parsed) << test_support::printable(json.out);
    EXPECT_TRUE(decodes_as_utf8(json.out));
    // Valid characters stay exact; the two stray bytes become \xNN.
    EXPECT_NE(json.out.find("\"node\": \"g\\\\x9b[2J\xc2\x9b[2J\xe2\x80\xaeupg\xe2\x81\xa6\\\\xff\""),
              std::string::npos)
        << test_support::printable(json.out);
}

TEST(ExplainThroughCgi, ArgumentsAreIgnoredWhenAWebServerRunsTheProgram) {
    ScopedTempDir dir;
    // A query without '=' reaches some servers' CGI programs as arguments.
    const test_support::CgiResult slots = test_support::run_program(
        slots_program(), {"--explain", "s1", "--json"},
        {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"QUERY_STRING", "--explain+s1"}}, dir.path());
    // The request carries no login, so the refusal is the expected answer. An explain run for this
    // id would have printed a search report instead.
    EXPECT_EQ(slots.out, k_unauthorized);
    EXPECT_EQ(slots.exit_status, 0);

    const test_support::CgiResult metrics = test_support::run_program(
        metrics_program(), {"--explain", "gpu"}, {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"QUERY_STRING", "--explain+gpu"}},
        dir.path());
    // No source of nodes is configured and the query names no node, so the ordinary answer is the
    // 404, again with status 0 and not the 1 of an explain run that finds nothing.
    EXPECT_EQ(metrics.out, k_not_found);
    EXPECT_EQ(metrics.exit_status, 0);

    // Admitted, the request streams: arguments never turn it into an explain run.
    write_file(dir / "root/s1/meta.json", "{}");
    // The direct look-up finds this session in the configured root, and its content must arrive
    // unchanged as the data of the first event.
    write_file(dir / "root/s1/slots.json", "[1]");
    CgiProcess stream(slots_program(),
                      {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"X_AUTHENTICATED", "1"}, {"X_USER_PERMISSIONS", "bot"},
                       {"QUERY_STRING", "id=s1"}, {"KAELIX_SESSIONS_DIRS", dir / "root"}},
                      dir.path(), {"--explain", "s1"});
    // The expected text starts with the response head of a stream and runs on into the slots data,
    // so neither an explain report nor a head without data would satisfy it.
    EXPECT_TRUE(stream.wait_for_output(k_slots_head + "[1]", 5s));
}

}  // namespace
