#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "test_support.h"

namespace {

// How many heaps the allocator has made for the process so far.
int heap_count() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* report = ::open_memstream(&text, &size);
    ::malloc_info(0, report);
    std::fclose(report);
    const std::string xml(text, size);
    std::free(text);
    int count = 0;
    for (std::size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(SharedHeap, ThreadsStartedAfterwardsMakeNoHeapOfTheirOwn) {
    share_one_heap_among_threads();
    const int before = heap_count();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            std::vector<std::string> held(64, std::string(200, 'x'));
            ASSERT_EQ(held.size(), 64U);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(heap_count(), before);
}

// The held file is the one the path named when it was held: it sees that file's changes, not
// what the name names later, and a link is held as itself, as a look through it would not be.
TEST(HeldFile, StaysWithTheFileItHeldWhateverThePathNamesLater) {
    const test_support::ScopedTempDir dir;
    const std::string path = dir / "slots.json";
    test_support::write_file(path, "first");
    const HeldFile held = HeldFile::hold(path.c_str());
    ASSERT_TRUE(held.is_held());
    const std::optional<FileStatus> first = held.status();
    ASSERT_TRUE(first && first->is_regular);
    EXPECT_EQ(first->inode, file_status(path.c_str())->inode);

    test_support::write_file(path, "written in place");
    EXPECT_EQ(held.status()->size, 16);

    test_support::write_file(dir / "next", "renamed onto it");
    std::filesystem::rename(dir / "next", path);
    EXPECT_EQ(held.status()->inode, first->inode);
    EXPECT_NE(file_status(path.c_str())->inode, first->inode);

    std::filesystem::create_symlink(path, dir / "link");
    const HeldFile link = HeldFile::hold((dir / "link").c_str());
    ASSERT_TRUE(link.is_held());
    EXPECT_FALSE(link.status()->is_regular);
    EXPECT_FALSE(HeldFile::hold((dir / "missing").c_str()).is_held());
}

// Each held file costs a descriptor: none is held beyond the budget, and one let go, or moved
// rather than copied, leaves its place to the next.
TEST(HeldFile, HoldsNoMoreThanTheBudgetAtOnce) {
    const test_support::ScopedTempDir dir;
    const std::string path = dir / "slots.json";
    test_support::write_file(path, "{}");
    set_held_file_budget(2);
    {
        HeldFile first = HeldFile::hold(path.c_str());
        HeldFile second = HeldFile::hold(path.c_str());
        ASSERT_TRUE(first.is_held() && second.is_held());
        EXPECT_FALSE(HeldFile::hold(path.c_str()).is_held());
        HeldFile moved = std::move(first);
        EXPECT_FALSE(HeldFile::hold(path.c_str()).is_held());
        second = HeldFile();
        EXPECT_TRUE(HeldFile::hold(path.c_str()).is_held());
        EXPECT_TRUE(moved.is_held());
    }
    HeldFile again = HeldFile::hold(path.c_str());
    HeldFile and_again = HeldFile::hold(path.c_str());
    EXPECT_TRUE(again.is_held() && and_again.is_held());
    set_held_file_budget(64);
}
