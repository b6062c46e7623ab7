/*
 * Checks the roots table at its limits of entry length and count, and how it treats duplicates and
 * reuse after clear.
 */
#include "session_roots.h"

#include <gtest/gtest.h>

#include "platform.h"

namespace {

TEST(SessionRoots, CutsEntriesAndStopsAt4000) {
    SessionRoots roots;
    EXPECT_EQ(roots.append(std::string(1500, 'r')), 0u);
    EXPECT_EQ(roots[0].size(), 1023u);
    for (std::size_t i = 1; i < k_max_session_roots; ++i) {
        // ASSERT_EQ ends the test at the first wrong index instead of reporting thousands of
        // failures.
        ASSERT_EQ(roots.append("/r" + std::to_string(i)), i);
    }
    EXPECT_TRUE(roots.full());
    EXPECT_EQ(roots.append("/more"), std::nullopt);
    EXPECT_EQ(roots.size(), k_max_session_roots);
}

TEST(SessionRoots, AppendUniqueComparesWithSamePathAndReuseStartsFromEntryZero) {
    SessionRoots roots;
    EXPECT_TRUE(roots.append_unique("/a/b"));
    // Another folder where file names tell letter case apart.
    EXPECT_EQ(roots.append_unique("/A/B/"), !k_case_blind_file_names);
    // This folds to "/a/b//", which differs from the first entry only in trailing separators.
    EXPECT_FALSE(roots.append_unique("\\a\\b\\/"));
    EXPECT_TRUE(roots.append_unique("C:\\Work\\Proj\\"));
    EXPECT_EQ(roots.append_unique("c:/work/proj"), !k_case_blind_file_names);
    EXPECT_FALSE(roots.append_unique("C:/Work/Proj"));
    EXPECT_TRUE(roots.append_unique("/a//b"));
    EXPECT_TRUE(roots.append_unique("/a/c"));
    // The stored strings outlive clear, so contains must go by the count and the next append must
    // overwrite entry 0.
    roots.clear();
    EXPECT_EQ(roots.size(), 0u);
    EXPECT_FALSE(roots.contains("/a/b"));
    EXPECT_TRUE(roots.append_unique("/z"));
    EXPECT_EQ(roots[0], "/z");
}

}  // namespace
