#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"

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
