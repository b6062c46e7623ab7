// Following what a search looked at in a file's watch: which changes count, and that the file's
// own notifications are never lost to it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform.h"
#include "test_support.h"

namespace {

using test_support::make_dirs;
using test_support::ScopedTempDir;
using test_support::write_file;

// The temporary stream is destroyed at the end of the statement, so the text is written and the
// file closed by the time this returns. Append mode keeps what the file already held and creates
// the file when it is missing.
void append_to(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
}

// A search that looked for a session in two roots, listed a folder of checkouts, read a
// meta.json and tested a conversation.json, beside the watched slots.json.
struct SearchFixture {
    // The tree must stand before follow() runs. roots/first is left without an s1 and "missing" is
    // not made at all, so the search starts with names that are absent and can appear later.
    SearchFixture() {
        make_dirs(dir / "roots/first");
        make_dirs(dir / "roots/second/s1");
        make_dirs(dir / "checkouts/c1");
        write_file(dir / "roots/second/s1/meta.json", "{}");
        write_file(dir / "roots/second/s1/conversation.json", "[]");
        write_file(dir / "roots/second/s1/slots.json", "{}");
        watch = FileChangeWatch(dir / "roots/second/s1/slots.json");
        follow();
    }

    // Plays one whole search, so a test can call it again to stand for a second run. slots.json is
    // passed to none of these calls; it is only the file the watch was made for.
    void follow() {
        watch.begin_search(false);
        watch.follow_folder(dir / "checkouts");
        watch.follow_name(dir / "roots/first/s1");
        // No part of this path below the temporary folder exists, so the creation of "missing"
        // alone must already count, long before an s1 could appear.
        watch.follow_name(dir / "missing/deeper/s1");
        watch.follow_name(dir / "roots/second/s1");
        // Only the name is followed here, while meta.json below is followed with its content. That
        // is why appending to this file must not count but removing it must.
        watch.follow_name(dir / "roots/second/s1/conversation.json");
        watch.follow_file(dir / "roots/second/s1/meta.json");
    }

    // Declared before the watch, so it is built first and destroyed last: the watch is gone before
    // its folder's owner is.
    ScopedTempDir dir;
    FileChangeWatch watch;
};

class SearchFollowing : public ::testing::Test, protected SearchFixture {
protected:
    // A failed assertion here keeps the test body from running. Without a working watch,
    // search_changed() is true, and the expectations of a change would pass for the wrong reason.
    void SetUp() override { ASSERT_TRUE(watch.is_active()); }
};

struct ChangeCase {
    const char* what;
    std::function<void(const ScopedTempDir&)> change;
    bool changed;
};

TEST(SearchFollowingCases, OnlyChangesToWhatTheSearchLookedAtCount) {
    const ChangeCase cases[] = {
        {"nothing", [](const ScopedTempDir&) {}, false},
        {"another name in a root", [](const ScopedTempDir& d) { make_dirs(d / "roots/first/s2"); }, false},
        {"the session in an earlier root", [](const ScopedTempDir& d) { make_dirs(d / "roots/first/s1"); }, true},
        {"a missing folder on the path appears", [](const ScopedTempDir& d) { make_dirs(d / "missing"); }, true},
        {"a new checkout", [](const ScopedTempDir& d) { make_dirs(d / "checkouts/c2"); }, true},
        {"a checkout goes", [](const ScopedTempDir& d) { ::rmdir((d / "checkouts/c1").c_str()); }, true},
        {"meta.json rewritten", [](const ScopedTempDir& d) { append_to(d / "roots/second/s1/meta.json", " "); }, true},
        {"a file only tested for is written to",
         [](const ScopedTempDir& d) { append_to(d / "roots/second/s1/conversation.json", "more"); }, false},
        {"the file only tested for goes",
         [](const ScopedTempDir& d) { std::remove((d / "roots/second/s1/conversation.json").c_str()); }, true},
        {"slots.json written",
         [](const ScopedTempDir& d) { write_file(d / "roots/second/s1/slots.json", "{\"a\":1}"); }, false},
        {"the root replaced",
         [](const ScopedTempDir& d) {
             // Afterwards the path again names an empty folder without s1, so looking the names up
             // again would show no difference; only the replacement itself can tell.
             std::rename((d / "roots/first").c_str(), (d / "roots/old").c_str());
             make_dirs(d / "roots/first");
         },
         true},
        {"the listed folder renamed away",
         [](const ScopedTempDir& d) { std::rename((d / "checkouts").c_str(), (d / "gone").c_str()); }, true},
        {"a root's rights changed", [](const ScopedTempDir& d) { ::chmod((d / "roots/first").c_str(), 0700); }, true},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree and watch for each case, so one case's change cannot show up in the next.
        SearchFixture f;
        ASSERT_TRUE(f.watch.is_active());
        // Without this check, a watch that reported a change every time would pass each case that
        // expects true.
        ASSERT_FALSE(f.watch.search_changed()) << "right after the search";
        c.change(f.dir);
        EXPECT_EQ(f.watch.search_changed(), c.changed);
    }
}

TEST_F(SearchFollowing, SomethingNoWatchSeesCountsAsAChange) {
    watch.follow_nothing();
    EXPECT_TRUE(watch.search_changed());
    // A new search starts clean: the mark left by follow_nothing() does not carry over, even with
    // no follow call after it.
    watch.begin_search(false);
    EXPECT_FALSE(watch.search_changed());
    EXPECT_TRUE(FileChangeWatch().search_changed()) << "no watch";
}

TEST_F(SearchFollowing, ANewSearchFollowsTheFoldersThatNowStandThere) {
    std::rename((dir / "roots/first").c_str(), (dir / "roots/old").c_str());
    make_dirs(dir / "roots/first");
    ASSERT_TRUE(watch.search_changed());
    follow();
    EXPECT_FALSE(watch.search_changed());
    // The same name is created in both folders in turn: in the moved one it must go unnoticed, in
    // the one now at roots/first it must count.
    make_dirs(dir / "roots/old/s1");
    EXPECT_FALSE(watch.search_changed()) << "the folder that was moved away";
    make_dirs(dir / "roots/first/s1");
    EXPECT_TRUE(watch.search_changed()) << "the new folder under the same path";
}

TEST_F(SearchFollowing, TheFilesNewVersionIsStillReportedAfterTheSearchsLook) {
    write_file(dir / "roots/second/s1/slots.json", "{\"new\":1}");
    EXPECT_FALSE(watch.search_changed());
    // A wait of 0 cannot sit out a late notification, so the new version must be known already,
    // even if the look above took it in. The second wait shows it is reported once only.
    EXPECT_EQ(watch.wait(0), WaitResult::file_changed);
    EXPECT_EQ(watch.wait(0), WaitResult::timed_out);
}

TEST_F(SearchFollowing, ForgettingTheSearchKeepsTheFilesWatch) {
    watch.begin_search(true);
    EXPECT_FALSE(watch.search_changed());
    // This very change counts while the search is followed, so the false below comes from the
    // forgetting.
    make_dirs(dir / "roots/first/s1");
    EXPECT_FALSE(watch.search_changed()) << "nothing followed any more";
    write_file(dir / "roots/second/s1/slots.json", "{\"new\":1}");
    EXPECT_EQ(watch.wait(1000), WaitResult::file_changed);
}

TEST_F(SearchFollowing, ABusyWriterInAFollowedFolderCannotHoldTheReader) {
    // Far more notifications than one look reads, about a file the search never read: the look
    // ends, and counts as a change since it could not read them all.
    const std::string path = dir / "roots/second/s1/notes.txt";
    // Each pass writes and closes, about 3000 notifications in all. WatchHub::Impl::dispatch stops
    // after 16 reads of 4096 bytes; at 32 bytes for an event with this name, that is 2048 at most,
    // so a much smaller count could be read whole.
    for (int i = 0; i < 1500; ++i) {
        append_to(path, " ");
    }
    EXPECT_TRUE(watch.search_changed());
}

}  // namespace
