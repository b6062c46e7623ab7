/*
 * Checks how commands are masked and quoted, how a search trace is rendered as text and as JSON,
 * and what words explain a path, a tool or a JSON text that gave nothing. The rendering tests fill
 * a `SearchTrace` directly and pass it to the renderers, so the process-wide listener stays null
 * in them; one test sets it through its scope guard. JSON output is parsed again with yyjson and
 * checked by value, while text output is searched for fragments. The path and tool tests ask the
 * real file system, some of them inside a temporary folder that must be filled before the
 * expectations are built.
 */
#include "search_trace.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <memory>

#include "command_text.h"
#include "test_support.h"

namespace {

// `arg` is one whole element of an argv, not a command line; `shown` must match the result
// exactly, blanks included.
struct MaskCase {
    const char* arg;
    const char* shown;
};

// The header name is matched without regard to case and keeps its own spelling, while blanks after
// the colon shrink to one and the scheme is written as `Bearer`. The scheme stays visible only
// when a blank ends it: `Bearertoken` could be the secret itself, so all of it becomes `***`.
TEST(MaskCredentialArg, HidesTheValueOfEveryCredentialHeader) {
    // The last three rows must come back unchanged. The URL row shows that a header name counts at
    // the start of the argument, not in the middle of it.
    const MaskCase cases[] = {
        {"Authorization: Bearer t.o.k", "Authorization: Bearer ***"},
        {"authorization:  bearer   t.o.k", "authorization: Bearer ***"},
        {"Authorization: Basic dXNlcjpwdw==", "Authorization: ***"},
        {"Authorization: Bearertoken", "Authorization: ***"},
        {"X-Bot-Password: pw", "X-Bot-Password: ***"},
        {"x-bot-password:pw", "x-bot-password: ***"},
        {"Cookie: kx_token=a.b.c", "Cookie: ***"},
        {"-H", "-H"},
        {"http://h/x?Authorization: y", "http://h/x?Authorization: y"},
        {"X-Other: value", "X-Other: value"},
    };
    for (const MaskCase& c : cases) {
        EXPECT_EQ(mask_credential_arg(c.arg), c.shown) << c.arg;
    }
}

TEST(DisplayCommand, QuotesWhatTheShellWouldSplitAndMasksCredentials) {
    EXPECT_EQ(display_command({"curl", "-s", "--max-time", "1.5", "http://h:8/mesh/nodes"}),
              "curl -s --max-time 1.5 http://h:8/mesh/nodes");
    // A quote inside single quotes has to close them, add an escaped quote and open them again, so
    // `it's` is shown as `'it'\''s'`. The empty argument appears as `''`; without that it would
    // vanish and the command would seem to have one argument fewer.
    EXPECT_EQ(display_command({"hostbook", "get", "--uid", "u 1", "--id", "it's", ""}),
              "hostbook get --uid 'u 1' --id 'it'\\''s' ''");
    // The `\\n` here is a backslash and an `n`, not a line break, and it comes out as those two
    // characters. The masked header is still quoted because of its blank.
    EXPECT_EQ(display_command({"curl", "-H", "X-Bot-Password: secret", "-w", "\\nKX:%{http_code}"}),
              "curl -H 'X-Bot-Password: ***' -w '\\nKX:%{http_code}'");
}

// A trace of two stages with one report of each kind, and a found result with a call.
SearchTrace sample_trace() {
    SearchTrace trace("node-metrics", "node", "gpu");
    trace.stage("node files");
    trace.path("/n/nodes.json", true, "2 entries");
    // The byte 0xff occurs nowhere in valid UTF-8, so this reason makes the JSON renderer use its
    // `\xNN` form.
    trace.passed_over("cpu", std::string("id and name differ \xff"));
    trace.stage("hostbook get");
    // The three tool reports cover the three forms of an exit status: a real one, -1 for a child
    // that did not exit by itself, and nothing for one that could not be started.
    trace.tool("hostbook get --uid u1 --id gpu", 0, 17);
    trace.tool("hostbook list --uid u1", -1, 0);
    trace.tool("missing-tool", std::nullopt, 0);
    trace.note("user", "u1");
    trace.found(true);
    trace.result("base_url", "http://n:1");
    // The token is passed unmasked on purpose of the checks below: finding `***` there shows that
    // both renderers mask the call themselves.
    trace.call({"curl", "-H", "Authorization: Bearer t.o.k", "http://n:1/sglang_metrics?id="});
    return trace;
}

using DocPtr = std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)>;

TEST(RenderTraceJson, GroupsReportsByStageInSearchOrder) {
    const std::string json = render_trace_json(sample_trace());
    // With flags 0 yyjson reads strictly and refuses invalid UTF-8 and trailing text, so a
    // document that parses is already part of the proof. The `yyjson_val` pointers taken from it
    // belong to `doc` and end with it.
    const DocPtr doc(yyjson_read(json.data(), json.size(), 0), &yyjson_doc_free);
    ASSERT_TRUE(doc) << json;
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "program")), "node-metrics");
    // The key is the trace's subject name, `node` here; traces made with `id` carry their subject
    // under `id`.
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "node")), "gpu");
    EXPECT_TRUE(yyjson_is_true(yyjson_obj_get(root, "found")));
    yyjson_val* stages = yyjson_obj_get(root, "stages");
    ASSERT_EQ(yyjson_arr_size(stages), 2u);
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(stages, 0), "stage")), "node files");
    yyjson_val* first = yyjson_obj_get(yyjson_arr_get(stages, 0), "events");
    EXPECT_TRUE(yyjson_is_true(yyjson_obj_get(yyjson_arr_get(first, 0), "exists")));
    // A byte that is not part of valid UTF-8 is written as \xNN.
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(first, 1), "reason")), "id and name differ \\xff");
    yyjson_val* second = yyjson_obj_get(yyjson_arr_get(stages, 1), "events");
    // Three tools and one note. The indexes below rely on events keeping the order of the reports.
    ASSERT_EQ(yyjson_arr_size(second), 4u);
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(yyjson_arr_get(second, 0), "output_bytes")), 17);
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(yyjson_arr_get(second, 1), "exit_status")), -1);
    EXPECT_TRUE(yyjson_is_false(yyjson_obj_get(yyjson_arr_get(second, 2), "started")));
    // A null pointer means that the key is absent; a JSON null would give a valid pointer. A tool
    // that did not start therefore has `started` false and no `exit_status` at all.
    EXPECT_EQ(yyjson_obj_get(yyjson_arr_get(second, 2), "exit_status"), nullptr);
    yyjson_val* result = yyjson_obj_get(root, "result");
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(result, "base_url")), "http://n:1");
    EXPECT_STREQ(yyjson_get_str(yyjson_arr_get(yyjson_obj_get(result, "call"), 2)), "Authorization: Bearer ***");
    // Searches the whole document, so the token may not slip out under some other key either.
    EXPECT_EQ(json.find("t.o.k"), std::string::npos);
}

// A tool's command text runs the tool with exec; the trace names the tool as what ran.
TEST(RenderTraceText, ToolCommandIsShownWithoutItsExec) {
    SearchTrace trace("session-slots", "id", "s1");
    trace.stage("tmux registry");
    // Status 127 makes the renderer look at the tool's path, so the expected text depends on this
    // path not existing on the machine that runs the test.
    trace.tool(posix_tool_command("/opt/kx/kaelix-tmux", "--list 2>/dev/null"), 127, 0);
    const std::string text = render_trace_text(trace);
    EXPECT_NE(text.find("run     '/opt/kx/kaelix-tmux' --list 2>/dev/null  (exit status 127 (command not found): "
                        "/opt/kx/kaelix-tmux: does not exist"),
              std::string::npos)
        << text;
    // The word may appear nowhere in the output, the renderer's own wording included.
    EXPECT_EQ(text.find("exec"), std::string::npos) << text;
}

TEST(RenderTraceText, PrintsStagesThenTheOutcome) {
    const std::string text = render_trace_text(sample_trace());
    const std::size_t files = text.find("[node files]");
    const std::size_t hostbook = text.find("[hostbook get]");
    const std::size_t result = text.find("result: found");
    // `find` gives `npos`, the largest `size_t`, for a missing text, so these comparisons alone
    // could pass with a heading absent. Together with the check that `result` is not `npos` they
    // prove that all three were found, in this order.
    EXPECT_LT(files, hostbook);
    EXPECT_LT(hostbook, result);
    EXPECT_NE(result, std::string::npos);
    EXPECT_NE(text.find("not installed (not found on PATH), tried missing-tool on PATH="), std::string::npos);
    EXPECT_NE(text.find("killed"), std::string::npos);
    EXPECT_NE(text.find("call: curl -H 'Authorization: Bearer ***'"), std::string::npos);
    EXPECT_EQ(text.find("t.o.k"), std::string::npos);
    // No stage, no report and no call to `found`: the outcome defaults to not found and the
    // renderer must cope with empty lists.
    SearchTrace empty("session-slots", "id", "s1");
    EXPECT_NE(render_trace_text(empty).find("result: not found"), std::string::npos);
}

TEST(RenderTraceText, ShowsControlBytesEscapedAndTheNextStep) {
    SearchTrace trace("node-metrics", "node", "g\x1b[2Jpu");
    trace.stage("node files\x07");
    // The line break inside the detail must be escaped as well (`\x0d\x0a`), or a value could
    // begin a line of its own and pass for a report.
    trace.path("/n/a\x1b]0;x\x07.json", true, "read\r\n");
    trace.tool("/opt/tool\x1b --x", 127, 0);
    trace.next_step("check\x7f it");
    const std::string text = render_trace_text(trace);
    // A line feed is left out of this set because the renderer ends its own lines with it.
    EXPECT_EQ(text.find_first_of("\x1b\x07\r\x7f"), std::string::npos) << text;
    for (const char* shown :
         {"\"g\\x1b[2Jpu\"", "[node files\\x07]", "/n/a\\x1b]0;x\\x07.json  (exists; read\\x0d\\x0a)",
          "exit status 127 (command not found): /opt/tool\\x1b: does not exist", "next: check\\x7f it"}) {
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
    }
    // The JSON form keeps every text exact.
    const std::string json = render_trace_json(trace);
    const DocPtr doc(yyjson_read(json.data(), json.size(), 0), &yyjson_doc_free);
    ASSERT_TRUE(doc) << json;
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "node")), "g\x1b[2Jpu");
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_obj_get(root, "result"), "next")), "check\x7f it");
}

TEST(JsonSyntaxProblem, GivesTheLineAndColumnOfTheError) {
    EXPECT_EQ(json_syntax_problem("[1, 2]"), std::nullopt);
    EXPECT_EQ(json_syntax_problem(" {\"a\": [true]}\n"), std::nullopt);
    const struct {
        // Must be a `std::string` with its length: the case with a NUL byte is 7 bytes long, and
        // as a C string it would end after `{}` and be valid.
        std::string text;
        const char* where;
    } cases[] = {
        {"[1,,2]", "not valid JSON at line 1, column 4: "},
        {"[\n{\"id\":}]", "not valid JSON at line 2, column 7: "},
        {"[1]\n\n  x", "not valid JSON at line 3, column 3: "},
        {std::string("{}\0junk", 7), "not valid JSON at line 1, column 3: "},
        {"", "not valid JSON at line 1, column 1: "},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> problem = json_syntax_problem(c.text);
        ASSERT_TRUE(problem) << c.text;
        EXPECT_TRUE(problem->starts_with(c.where)) << *problem;
        // Something must follow the position, but its wording belongs to the parser and is not
        // fixed here.
        EXPECT_GT(problem->size(), std::string_view(c.where).size()) << *problem;
    }
}

TEST(SearchTraceListener, IsSetOnlyWhileExplaining) {
    EXPECT_EQ(search_trace(), nullptr);
    SearchTrace trace("session-slots", "id", "s1");
    {
        // `trace` is declared outside this block, so it outlives the guard that holds its address.
        // The guard's destructor stores null instead of an earlier listener, so such scopes are
        // not to be nested.
        const ScopedSearchTrace listening(trace);
        EXPECT_EQ(search_trace(), &trace);
    }
    EXPECT_EQ(search_trace(), nullptr);
}

// One text as the text form shows it and as the JSON form carries it.
struct ShownCase {
    const char* name;
    std::string raw;
    std::string shown;  // in the text form
    // Compared after parsing: `\\xff` in a case means the four characters `\xff`, for which the
    // JSON source holds a doubled backslash.
    std::string json;   // the string's value in the JSON form
};

// Nothing in a name from disk can act on a terminal or reorder the lines around it, and the JSON
// form stays valid UTF-8 with every valid character exact.
TEST(RenderTrace, EscapesWhatCouldActOnATerminalAndKeepsTheJsonValidUtf8) {
    const ShownCase cases[] = {
        {"C0 and DEL", "a\x1b[2Jb\x7f", "a\\x1b[2Jb\\x7f", "a\x1b[2Jb\x7f"},
        {"raw C1 byte (CSI)", "a\x9b[31m", "a\\x9b[31m", "a\\x9b[31m"},
        {"U+009B in UTF-8", "a\xc2\x9b[31m", "a\\u009b[31m", "a\xc2\x9b[31m"},
        {"U+0085 in UTF-8", "\xc2\x85", "\\u0085", "\xc2\x85"},
        {"right-to-left override", "a\xe2\x80\xaexyz", "a\\u202exyz", "a\xe2\x80\xaexyz"},
        {"embedding and pop", "\xe2\x80\xaa\xe2\x80\xac", "\\u202a\\u202c", "\xe2\x80\xaa\xe2\x80\xac"},
        {"isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069", "\xe2\x81\xa6x\xe2\x81\xa9"},
        {"byte that begins no character", "a\xff", "a\\xff", "a\\xff"},
        {"overlong '/'", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        {"character cut short", "\xe2\x82x", "\\xe2\\x82x", "\\xe2\\x82x"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
        {"letters and signs", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x99\x82 \xe2\x80\x94",
         "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x99\x82 \xe2\x80\x94",
         "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x99\x82 \xe2\x80\x94"},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(c.name);
        SearchTrace trace("session-slots", "id", c.raw);
        trace.stage("cwd scan");
        // The same raw text goes in as subject and as note value, because the two are printed in
        // different places and both need the escaping.
        trace.note("recorded cwd", c.raw);
        const std::string text = render_trace_text(trace);
        EXPECT_NE(text.find("\"" + c.shown + "\", stage by stage"), std::string::npos) << text;
        // The line feed right after the value shows that nothing of it is left unshown or added
        // behind it.
        EXPECT_NE(text.find("recorded cwd: " + c.shown + "\n"), std::string::npos) << text;

        const std::string json = render_trace_json(trace);
        const DocPtr doc(yyjson_read(json.data(), json.size(), 0), &yyjson_doc_free);
        ASSERT_TRUE(doc) << json;
        yyjson_val* root = yyjson_doc_get_root(doc.get());
        // Compares characters, not pointers, since one side is a `std::string`. The C string ends
        // at its first NUL, which no case contains.
        EXPECT_EQ(yyjson_get_str(yyjson_obj_get(root, "id")), c.json);
        yyjson_val* event =
            yyjson_arr_get_first(yyjson_obj_get(yyjson_arr_get_first(yyjson_obj_get(root, "stages")), "events"));
        EXPECT_EQ(yyjson_get_str(yyjson_obj_get(event, "value")), c.json);
    }
}

// The text form lists the settings that have a value first and gathers the rest on one line in the
// order read, so `KAELIX_SESSIONS_DIRS`, read first, is printed after `KAELIX_SESSIONS_DIR`.
TEST(RenderTrace, ListsTheSettingsReadWithTheirValues) {
    SearchTrace trace("session-slots", "id", "s1");
    trace.setting("KAELIX_SESSIONS_DIRS", std::nullopt);
    trace.setting("KAELIX_SESSIONS_DIR", "/srv/x");
    trace.setting("HOME", std::nullopt);
    const std::string text = render_trace_text(trace);
    EXPECT_NE(text.find("\n[settings the search read]\n  KAELIX_SESSIONS_DIR=/srv/x\n"
                        "  unset or empty: KAELIX_SESSIONS_DIRS, HOME\n"),
              std::string::npos)
        << text;
    const std::string json = render_trace_json(trace);
    const DocPtr doc(yyjson_read(json.data(), json.size(), 0), &yyjson_doc_free);
    ASSERT_TRUE(doc) << json;
    yyjson_val* settings = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "settings");
    // `yyjson_is_null` is false for a missing key, so this also proves that the unset setting is
    // listed.
    EXPECT_TRUE(yyjson_is_null(yyjson_obj_get(settings, "KAELIX_SESSIONS_DIRS"))) << json;
    EXPECT_TRUE(yyjson_is_null(yyjson_obj_get(settings, "HOME"))) << json;
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(settings, "KAELIX_SESSIONS_DIR")), "/srv/x");
}

// Why a folder or file gave a search nothing, as the system tells this account.
TEST(PathProblem, TellsWhyAFolderOrAFileGivesNothing) {
    const test_support::ScopedTempDir dir;
    test_support::write_file(dir / "file", "12345");
    test_support::make_dirs(dir / "folder");
    using Existence = PathProblem::Existence;
    // The problems are computed while this table is built, so the file and the folder must exist
    // by now. The file has 5 bytes: a limit of 4 refuses it and a limit of 5 accepts it, as the
    // limit itself is allowed.
    const struct {
        const char* name;
        PathProblem problem;
        Existence existence;
        // For something missing the reason stays empty and `problem_text` supplies the words from
        // `existence`.
        const char* reason;
        const char* text;
    } cases[] = {
        {"missing folder", folder_problem(dir / "none"), Existence::missing, "", "does not exist"},
        {"file for a folder", folder_problem(dir / "file"), Existence::exists, "not a folder", "not a folder"},
        {"folder", folder_problem(dir / "folder"), Existence::exists, "", ""},
        {"missing file", file_problem(dir / "none", LastLink::refused), Existence::missing, "", "does not exist"},
        {"folder for a file", file_problem(dir / "folder", LastLink::followed), Existence::exists,
         "a folder, not a file", "a folder, not a file"},
        {"file over its limit", file_problem(dir / "file", LastLink::refused, 4), Existence::exists,
         "larger than 4 bytes", "larger than 4 bytes"},
        {"file within its limit", file_problem(dir / "file", LastLink::refused, 5), Existence::exists, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.problem.existence, c.existence);
        EXPECT_EQ(c.problem.reason, c.reason);
        EXPECT_EQ(problem_text(c.problem), c.text);
    }
}

// A tool named by a path is never said to be missing from PATH: the path's own problem is told.
TEST(ExitText, TellsWhyAToolDidNotRun) {
    const test_support::ScopedTempDir dir;
    test_support::write_file(dir / "tool", "");
    test_support::make_dirs(dir / "folder");
    // The blank in the name forces `exit_text` to undo the shell quoting; cutting the command at
    // its first blank would name the wrong path.
    const std::string missing = dir / "no tool";
    // A bare name gets the same words for no status and for 127. A path keeps the two apart, as
    // `not started` or `exit status 127`, and then tells its own problem. Other statuses, such as
    // 3 or -1, are told without a word about the path.
    const struct {
        const char* name;
        std::string command;
        std::optional<int> exit_status;
        std::string said;
    } cases[] = {
        {"bare name", "kaelix-tmux --list", std::nullopt,
         "not installed (not found on PATH), tried kaelix-tmux on PATH="},
        {"bare name, shell's 127", "'kaelix-tmux' --list", 127,
         "not installed (not found on PATH), tried kaelix-tmux on PATH="},
        {"quoted path that does not exist", "'" + missing + "' --list", 127,
         "exit status 127 (command not found): " + missing + ": does not exist"},
        {"path with a quote", "'" + dir / "it'\\''s" + "' --get K", 127,
         "exit status 127 (command not found): " + dir / "it's" + ": does not exist"},
        {"double-quoted path", "\"" + missing + "\" --list", std::nullopt,
         "not started: " + missing + ": does not exist"},
        {"folder", dir / "folder" + " get", std::nullopt, "not started: " + dir / "folder" + ": a folder, not a file"},
        {"file that did not start", dir / "tool" + " get", std::nullopt,
         "not started: " + dir / "tool" + " exists, but this account cannot run it, or a program it needs is missing"},
        {"exit status", dir / "tool", 3, "exit status 3"},
        {"signal", dir / "tool", -1, "killed or ended by a signal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = exit_text(c.command, c.exit_status);
        // Compares the start only, because the bare-name message goes on with the PATH of the
        // environment, which differs between machines.
        EXPECT_TRUE(text.starts_with(c.said)) << text;
    }
}

}  // namespace
