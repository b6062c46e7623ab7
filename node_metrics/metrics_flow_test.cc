/*
 * Checks the search order and the stopping rule apart from each other, with no real source asked.
 * The order depends on three flags alone, so a table can hold every combination. The stopping rule
 * runs on prepared answers and counts how many of them were taken.
 */
#include "metrics_flow.h"

#include <gtest/gtest.h>

namespace {

using enum NodeSource;

struct OrderCase {
    bool node_named;
    bool node_files_set;
    bool user_known;
    std::vector<NodeSource> order;
};

TEST(SourceOrder, FollowsTheNodeTheNodeFilesAndTheUser) {
    // All eight combinations of the flags are listed; the pairs that differ only in the user show
    // that it matters only without a node and without node files.
    const std::vector<OrderCase> cases = {
        {true, true, true, {node_files, mesh_hub}},      {true, true, false, {node_files, mesh_hub}},
        {true, false, true, {hostbook_get, mesh_hub}},   {true, false, false, {hostbook_get, mesh_hub}},
        {false, true, true, {first_node_file}},          {false, true, false, {first_node_file}},
        {false, false, true, {hostbook_list, mesh_hub}}, {false, false, false, {api_url}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "node " << c.node_named << ", node files " << c.node_files_set << ", user " << c.user_known);
        EXPECT_EQ(source_order(c.node_named, c.node_files_set, c.user_known), c.order);
    }
}

struct OutcomeCase {
    const char* name;
    std::vector<SourceAnswer> answers;  // of the sources in order
    std::string base_url;
    std::size_t asked;
};

TEST(FirstBaseUrl, StopsAtAFindOrAFinalMissAndGoesOnWhenAskedToTheNext) {
    const std::vector<OutcomeCase> cases = {
        {"found first", {found_at("u1"), found_at("u2")}, "u1", 1},
        {"final miss first", {final_miss("none"), found_at("u2")}, "", 1},
        {"ask next, then found", {ask_next("none"), found_at("u2")}, "u2", 2},
        {"ask next, then a final miss", {ask_next(), final_miss("none")}, "", 2},
        {"every source asks the next", {ask_next(), ask_next()}, "", 2},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t asked = 0;
        // The source passed in is ignored: the counter picks the next answer, and at() throws when
        // more are asked for than the case holds.
        const std::string url =
            first_base_url({node_files, mesh_hub}, [&](NodeSource) { return c.answers.at(asked++); });
        EXPECT_EQ(url, c.base_url);
        EXPECT_EQ(asked, c.asked);
    }
}

}  // namespace
