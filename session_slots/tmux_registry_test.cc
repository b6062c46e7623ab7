// The tmux registry stage: running kaelix-tmux and reading the worktree it names for an id.
#include "tmux_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "locator_test_support.h"
#include "test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::ScopedTempDir;

// Runs the registry query against a fake kaelix-tmux, whose printed answer each test sets through
// `output_` before it calls query(). Only the query is exercised: the picker and the bot cache
// belong to tmux_registry_stage, which is not called here.
class TmuxRegistry : public testing::Test {
protected:
    TmuxRegistry() {
        // Made before the scrub: its temporary folder needs TEMP on Windows.
        const std::string registry_tool = tool().path();
        test_support::scrub_program_environment(env_);
        // Set after the scrub, so that the scrub cannot take the variable away again.
        env_.set("KAELIX_TMUX_BIN", registry_tool);
    }
    static const FakeRegistryTool& tool() { return FakeRegistryTool::instance(); }
    // The registry's worktree for `id` by a new context whose table holds `roots`.
    static std::optional<std::string> query(std::string_view id, const std::vector<std::string>& roots = {}) {
        // A new context for each call, so no table entry or stage result carries over from an
        // earlier query.
        LocateContext context;
        for (const std::string& root : roots) {
            // Order matters: worktree_from_roots takes the first entry that fits.
            context.roots().append(root);
        }
        return query_tmux_registry(context, id);
    }

    ScopedEnv env_;
    ScopedRegistryOutput output_;
};

// One answer of the tool and the worktree expected from it; nullopt in `expected` means that no
// worktree is found. `label` becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct RegistryCase {
    const char* label;
    std::string output;
    std::vector<std::string> roots;
    std::optional<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RegistryCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RegistryCase& c, std::ostream* os) {
    *os << c.label;
}

// WithParamInterface rather than TestWithParam, because TmuxRegistry already brings in
// testing::Test and a second copy of that base would be ambiguous.
class TmuxRegistryCases : public TmuxRegistry, public testing::WithParamInterface<RegistryCase> {};

// The id is "bot1" in every case, so the outputs and roots below are written around that name.
TEST_P(TmuxRegistryCases, YieldsTheWorktreeOfTheSessionNamedByTheId) {
    output_.set(GetParam().output);
    EXPECT_EQ(query("bot1", GetParam().roots), GetParam().expected);
}

// An exact name is tried first, and an empty result falls through to the substring search, where
// the exact element matches too. So "bot1" without a worktree hides a later "bot1-b", but an
// earlier "team-bot1" still wins. Lengths are treated in two ways: a worktree given in the JSON is
// cut to 511 bytes ('/' and 510 of the 600 'w'), while one derived from the table that is too long
// (606 bytes here) is skipped for the next entry.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    TmuxRegistryCases,
    testing::Values(
        RegistryCase{"exact_with_worktree",
                     R"({"sessions":[{"name":"team-bot1","worktree":"/w/team"},{"name":"bot1","worktree":"/w/bot1"}]})",
                     {},
                     "/w/bot1"},
        RegistryCase{"elements_of_other_shapes_passed_over",
                     R"({"sessions":[1,"bot1",{"worktree":"/w/x"},{"name":5,"worktree":"/w/y"},)"
                     R"({"name":"bot1","worktree":"/w/z"}],"other":true})",
                     {},
                     "/w/z"},
        RegistryCase{"first_member_of_a_name_counts",
                     R"({"sessions":[{"name":"bot1","worktree":"/w/first","worktree":"/w/second"}]})",
                     {},
                     "/w/first"},
        RegistryCase{
            "exact_derived_from_table",
            R"({"sessions":[{"name":"bot1"}]})",
            {"/r/other/.kaelix/sessions", "C:\\codebases\\bot1\\.kaelix\\sessions", "/r/bot1/.kaelix/sessions"},
            "C:\\codebases\\bot1"},
        RegistryCase{"derived_case_blind",
                     R"({"sessions":[{"name":"bot1","worktree":""}]})",
                     {"/r/BOT1/.Kaelix/Sessions"},
                     "/r/BOT1"},
        RegistryCase{"derived_needs_separator_before_name",
                     R"({"sessions":[{"name":"bot1","worktree":7}]})",
                     {"/r/mybot1/.kaelix/sessions", "/r/bot1/.kaelix/sessions/"},
                     std::nullopt},
        RegistryCase{"derived_skips_too_long_worktree",
                     R"({"sessions":[{"name":"bot1"}]})",
                     {"/" + std::string(600, 'x') + "/bot1/.kaelix/sessions", "/short/bot1/.kaelix/sessions"},
                     "/short/bot1"},
        RegistryCase{"exact_without_worktree_ends_in_itself",
                     R"({"sessions":[{"name":"bot1"},{"name":"bot1-b","worktree":"/w/b"}]})",
                     {},
                     std::nullopt},
        RegistryCase{"exact_without_worktree_then_earlier_substring",
                     R"({"sessions":[{"name":"team-bot1","worktree":"/w/team"},{"name":"bot1"}]})",
                     {},
                     "/w/team"},
        RegistryCase{"first_substring_decides",
                     R"({"sessions":[{"name":"team-bot1","worktree":"/w/team"},{"name":"bot1-b","worktree":"/w/b"}]})",
                     {},
                     "/w/team"},
        RegistryCase{"first_substring_without_worktree_gives_none",
                     R"({"sessions":[{"name":"team-bot1"},{"name":"bot1-b","worktree":"/w/b"}]})",
                     {},
                     std::nullopt},
        RegistryCase{"name_compared_with_case",
                     R"({"sessions":[{"name":"BOT1","worktree":"/w/upper"}]})",
                     {},
                     std::nullopt},
        RegistryCase{"worktree_cut_to_511",
                     R"({"sessions":[{"name":"bot1","worktree":"/)" + std::string(600, 'w') + R"("}]})",
                     {},
                     "/" + std::string(510, 'w')},
        RegistryCase{"empty_array", R"({"sessions":[]})", {"/r/bot1/.kaelix/sessions"}, std::nullopt},
        RegistryCase{"sessions_an_object", R"({"sessions":{"name":"bot1","worktree":"/w"}})", {}, std::nullopt},
        RegistryCase{"root_an_array", R"([{"name":"bot1","worktree":"/w"}])", {}, std::nullopt},
        RegistryCase{"not_json", "bot1 /w/bot1\n", {}, std::nullopt},
        RegistryCase{"no_output", "", {"/r/bot1/.kaelix/sessions"}, std::nullopt}),
    [](const testing::TestParamInfo<RegistryCase>& info) { return std::string(info.param.label); });

TEST_F(TmuxRegistry, ToolRunWithItsListOptions) {
    output_.set(R"({"sessions":[{"name":"bot1","worktree":"/w/bot1"}]})");
    // The fake tool is shared between tests, so only the difference in its run count means
    // anything.
    const int before = tool().runs();
    EXPECT_EQ(query("bot1"), "/w/bot1");
    // Fatal on failure, since last_argv() would otherwise describe some other run.
    ASSERT_EQ(tool().runs(), before + 1);
    // The command also ends in 2>/dev/null, which the command interpreter consumes, so it is no
    // argument.
    EXPECT_EQ(tool().last_argv(), (std::vector<std::string>{"--list", "--output-json"}));
}

// The 5000 fillers make about 229 KB, well under the 4 MiB at which run_registry_tool discards the
// answer. The wanted element comes last, so an answer cut short anywhere would lose it.
TEST_F(TmuxRegistry, OutputLargerThanTheFirstBufferIsReadWhole) {
    std::string output = R"({"sessions":[)";
    for (int i = 0; i < 5000; ++i) {
        output += R"({"name":"filler-)" + std::to_string(i) + R"(","worktree":"/w/filler"},)";
    }
    output += R"({"name":"bot1","worktree":"/w/at-the-end"}]})";
    ASSERT_GT(output.size(), 8u * 16384u);
    output_.set(output);
    EXPECT_EQ(query("bot1"), "/w/at-the-end");
}

// CR and LF between tokens are plain JSON whitespace, so the answer is parsed as it comes, with no
// line-end conversion before it.
TEST_F(TmuxRegistry, CrLfOutputParses) {
    output_.set("{\r\n\"sessions\": [\r\n{\"name\": \"bot1\", \"worktree\": \"/w/bot1\"}\r\n]\r\n}\r\n");
    EXPECT_EQ(query("bot1"), "/w/bot1");
}

}  // namespace
