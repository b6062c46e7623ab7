// Following what a search looked at beside a file's watch: which changes count, along the whole
// way of each path and through links, the bounds of what is followed, and that the file's own
// notifications are never lost to it.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_watch.h"
#include "test_support.h"

namespace {

using test_support::make_dirs;
using test_support::ScopedTempDir;
using test_support::write_file;

// The temporary stream closes at the end of the statement, so each call gives one write and one
// close of the file. A missing file is made by it too.
void append_to(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
}

// A search that looked for a session in two roots, listed a folder of checkouts, read a
// meta.json and tested a conversation.json, beside the watched slots.json.
struct SearchFixture {
    SearchFixture() {
        make_dirs(dir / "roots/first");
        make_dirs(dir / "roots/second/s1");
        make_dirs(dir / "checkouts/c1");
        write_file(dir / "roots/second/s1/meta.json", "{}");
        write_file(dir / "roots/second/s1/conversation.json", "[]");
        write_file(dir / "roots/second/s1/slots.json", "{}");
        make_dirs(dir / "a/b/root");
        make_dirs(dir / "targets/one");
        make_dirs(dir / "targets/two");
        make_dirs(dir / "elsewhere");
        write_file(dir / "elsewhere/meta.json", "{}");
        ::symlink((dir / "targets/one").c_str(), (dir / "linked-root").c_str());
        ::symlink((dir / "elsewhere/meta.json").c_str(), (dir / "roots/first/linked-meta.json").c_str());
        // The watch and the first search begin only once the whole tree stands, so that building
        // it cannot count as a change.
        watch = FileWatch(hub, dir / "roots/second/s1/slots.json");
        follow();
    }

    // Runs the whole search again with the same questions. Tests call it after a change to begin
    // afresh, since a change goes on counting until the next search begins.
    void follow() {
        follower.begin_search();
        // A listed folder counts as changed for any entry made or removed in it, so a new
        // `checkouts/c2` matters although nobody asked for that name.
        follower.follow_folder(dir / "checkouts");
        follower.follow_name(dir / "roots/first/s1");
        // Neither `missing` nor `deeper` exists, so no folder stands there to watch for `s1`. The
        // first sign that the answer may change is `missing` appearing in the fixture's own
        // folder.
        follower.follow_name(dir / "missing/deeper/s1");
        follower.follow_name(dir / "roots/second/s1");
        // The name alone is followed here: the file going away counts, text written to it does
        // not. `follow_file` below counts writes as well.
        follower.follow_name(dir / "roots/second/s1/conversation.json");
        follower.follow_file(dir / "roots/second/s1/meta.json");
        follower.follow_name(dir / "a/b/root/s1");
        // Two things can change this answer: `linked-root` being pointed elsewhere, and `s1` being
        // made in `targets/one`, where the link leads.
        follower.follow_name(dir / "linked-root/s1");
        follower.follow_file(dir / "roots/first/linked-meta.json");
        follower.end_search();
    }

    // The order matters at the end of a test: members are destroyed from the last to the first, so
    // the follower and the watch go before the hub they use, and the folder goes last.
    ScopedTempDir dir;
    WatchHub hub;
    FileWatch watch;
    SearchFollower follower{hub};
};

// Points the link `path` at `target` in one step, as `ln -sfn` does.
void retarget(const std::string& path, const std::string& target) {
    ::symlink(target.c_str(), (path + ".new").c_str());
    // Renaming acts on the link itself, not on what it points at, and replaces the old link in one
    // step. No moment exists at which `path` is missing, so the follower has to notice the
    // replacement itself.
    std::rename((path + ".new").c_str(), path.c_str());
}

// Creates and removes other names in `folder`, as a busy account would, handing out the
// notifications now and then, until `enough` says so or 10 s have passed.
void churn(const std::string& folder, WatchHub& hub, const std::function<bool()>& enough) {
    // A steady clock keeps the limit at 10 s even if the system's time is set meanwhile. Running
    // out of time is not reported here, so the caller has to check afterwards that what it waited
    // for came about.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // `enough` is asked before each round, so nothing is made if it already holds. A round makes
    // and removes 64 folders, which is 128 changes, before one dispatch.
    for (int i = 0; !enough() && std::chrono::steady_clock::now() < until; ++i) {
        for (int j = 0; j < 64; ++j) {
            const std::string name = folder + "/churn" + std::to_string(j);
            ::mkdir(name.c_str(), 0700);
            ::rmdir(name.c_str());
        }
        hub.dispatch();
    }
}

// Test bodies use the fixture's members directly as their own. The framework builds a new object
// for each test, so no test sees another's tree, hub or followed names.
class SearchFollowing : public ::testing::Test, protected SearchFixture {
protected:
    // The check stands here because a fatal assertion cannot be used in a constructor. If it
    // fails, the framework does not run the test's body, which would prove nothing without
    // notifications.
    void SetUp() override { ASSERT_TRUE(watch.is_active()); }
};

// One change to a fresh fixture and the answer expected after it. `what` names the case in a
// failure's trace.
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
             // Afterwards the path names a folder again, and `s1` is missing in it as before. Only
             // the exchange of the folder itself tells the two states apart, and a watch left on
             // the old one would miss an `s1` made in the new.
             std::rename((d / "roots/first").c_str(), (d / "roots/old").c_str());
             make_dirs(d / "roots/first");
         },
         true},
        {"the listed folder renamed away",
         [](const ScopedTempDir& d) { std::rename((d / "checkouts").c_str(), (d / "gone").c_str()); }, true},
        {"a root's rights changed", [](const ScopedTempDir& d) { ::chmod((d / "roots/first").c_str(), 0700); }, true},
        {"a folder further up a root renamed and replaced",
         [](const ScopedTempDir& d) {
             // The renamed folder is two levels above the root that was searched. The root itself
             // gets no new entry and keeps its own name, so the change is heard only if the
             // folders further up are followed too.
             std::rename((d / "a").c_str(), (d / "a-old").c_str());
             make_dirs(d / "a/b/root");
         },
         true},
        {"another name beside a folder further up", [](const ScopedTempDir& d) { make_dirs(d / "a/other"); }, false},
        {"a root that is a link pointed elsewhere",
         [](const ScopedTempDir& d) { retarget(d / "linked-root", d / "targets/two"); }, true},
        {"the session made in the link's target", [](const ScopedTempDir& d) { make_dirs(d / "targets/one/s1"); },
         true},
        {"the target of a linked meta.json edited",
         [](const ScopedTempDir& d) { append_to(d / "elsewhere/meta.json", " "); }, true},
        {"another file beside that target written",
         [](const ScopedTempDir& d) { write_file(d / "elsewhere/other.json", "{}"); }, false},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case keeps one case's change from counting in the next.
        SearchFixture f;
        ASSERT_TRUE(f.watch.is_active());
        // Without this check a follower that always said "changed" would pass every case that
        // expects a change.
        ASSERT_FALSE(f.follower.search_changed()) << "right after the search";
        c.change(f.dir);
        // No dispatch is needed before asking: while no loop has taken over the hub,
        // `search_changed` reads the waiting notifications itself.
        EXPECT_EQ(f.follower.search_changed(), c.changed);
    }
}

TEST_F(SearchFollowing, SomethingNoWatchSeesCountsAsAChange) {
    // Called outside a search, this marks what was already followed as changed, and the mark stays
    // until the next `begin_search`.
    follower.follow_nothing();
    EXPECT_TRUE(follower.search_changed());
    follower.begin_search();
    EXPECT_FALSE(follower.search_changed());
    // A follower that cannot hear anything has to answer "changed", since "unchanged" would let
    // its caller keep a result that nobody is checking.
    EXPECT_TRUE(SearchFollower().search_changed()) << "no hub";
    // The same holds for a hub built with notifications off: a begun search does not turn the
    // answer to "unchanged", as it did for the follower above.
    WatchHub inactive(false);
    SearchFollower unwatched(inactive);
    unwatched.begin_search();
    EXPECT_TRUE(unwatched.search_changed()) << "a hub without notifications";
}

TEST_F(SearchFollowing, ANewSearchFollowsTheFoldersThatNowStandThere) {
    // A watch belongs to the folder, not to its path, so it moves along to `roots/old`. The second
    // search must give that one up and watch the new `roots/first`, which the two changes below
    // tell apart.
    std::rename((dir / "roots/first").c_str(), (dir / "roots/old").c_str());
    make_dirs(dir / "roots/first");
    ASSERT_TRUE(follower.search_changed());
    follow();
    EXPECT_FALSE(follower.search_changed());
    make_dirs(dir / "roots/old/s1");
    EXPECT_FALSE(follower.search_changed()) << "the folder that was moved away";
    make_dirs(dir / "roots/first/s1");
    EXPECT_TRUE(follower.search_changed()) << "the new folder under the same path";
}

TEST_F(SearchFollowing, TheFilesNewVersionIsStillReportedAfterTheSearchsLook) {
    // The follower's look reads the queue it shares with the file's watch, so it comes upon this
    // write first. It has to pass it on to the watch instead of dropping it.
    write_file(dir / "roots/second/s1/slots.json", "{\"new\":1}");
    EXPECT_FALSE(follower.search_changed());
    EXPECT_TRUE(watch.take_new_version());
    // Taking the new version also clears it, so one write is reported once.
    EXPECT_FALSE(watch.take_new_version());
}

TEST_F(SearchFollowing, AWriterThatBeganAgainAfterANewVersionStillHoldsTheLook) {
    const std::string slots = dir / "roots/second/s1/slots.json";
    write_file(slots, "{\"new\":1}");
    // The stream stays open on purpose: `write_file` above ended with a close, and this second
    // writer has written but not closed yet.
    std::ofstream again(slots, std::ios::app);
    // The flush makes the write reach the file now. Without it the text would wait in the stream's
    // buffer until the close, and there would be no write in progress to notice.
    again << " " << std::flush;
    hub.dispatch();
    // Both writers' notifications came in one dispatch: the first one's close gives a new version,
    // and the later write must still leave a writer at work. Taking the version must not clear
    // that.
    EXPECT_TRUE(watch.take_new_version());
    EXPECT_TRUE(watch.write_in_progress()) << "the write after the close is not done yet";
    again.close();
    hub.dispatch();
    EXPECT_TRUE(watch.take_new_version());
    EXPECT_FALSE(watch.write_in_progress());
}

// A writer's first notification may be among those lost (the queue overflowed) or not yet read
// (more than one look reads): the watch cannot tell, so for a while it counts a writer at work.
TEST(FileWatchWriter, NotificationsLostOrLeftUnreadCountAsAWriterAtWork) {
    // The system's own limit is read so that the last case overflows the queue whatever it is set
    // to. If the file cannot be opened, `room` keeps 16384.
    int room = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> room;
    struct Case {
        const char* what;
        // Each a write and a close of another file of the folder: two notifications.
        int writes;
        // Everything queued is handed out, the loss with it, rather than one look's worth.
        bool handed_out_whole;
        bool writer_at_work;
        bool new_version;
        // What was missed may have renamed the file too.
        bool name_may_have_changed;
    };
    // With two notifications for each write, 100 writes queue about 200, which one look reads;
    // 1500 queue about 3000, more than one look reads; and `room` writes queue twice what the
    // queue holds. Writes and closes alternate, so the kernel, which merges only equal neighbours,
    // does not shorten them.
    const Case cases[] = {
        {"all read", 100, false, false, false, false},
        {"left unread", 1500, false, true, false, true},
        {"lost", room, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir dir;
        write_file(dir / "slots.json", "{}");
        WatchHub hub;
        FileWatch watch(hub, dir / "slots.json");
        ASSERT_TRUE(watch.is_active());
        // Taken before the writes and later compared only for being different, so the test does
        // not depend on how many changes a loss is counted as.
        const std::uint32_t name_changes = watch.name_changes();
        for (int i = 0; i < c.writes; ++i) {
            append_to(dir / "notes.txt", " ");
        }
        // Taken after all the writes and before they are read. A writer that is only assumed must
        // count from the moment of the look, not from some earlier write.
        const auto before = std::chrono::steady_clock::now();
        if (c.handed_out_whole) {
            // A wait of 0 does not block: it hands out what is there and says whether there was
            // anything. Repeating it empties the queue, up to and including the notice of the
            // overflow.
            while (hub.wait(0) == WaitResult::notified) {
            }
        } else {
            hub.dispatch();
        }
        EXPECT_EQ(watch.write_in_progress(), c.writer_at_work);
        if (c.writer_at_work) {
            EXPECT_GE(watch.write_began(), before) << "counts from when the watch missed them";
        }
        EXPECT_EQ(watch.take_new_version(), c.new_version);
        EXPECT_EQ(watch.name_changes() != name_changes, c.name_may_have_changed);
    }
}

// A look may keep to the file it found as long as the watch reports no change of what the name
// names: every making, removal or renaming of it counts, a write to it or another file's name not.
TEST(FileWatchNames, CountsEveryChangeOfWhatTheNameNamesAndNothingElse) {
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> change;
        bool counts;
        // The name names a file before the change.
        bool present = true;
    };
    const Case cases[] = {
        {"written in place", [](const std::string& dir) { write_file(dir + "/slots.json", "[1]"); }, false},
        {"another file made", [](const std::string& dir) { write_file(dir + "/notes.txt", "x"); }, false},
        {"renamed onto",
         [](const std::string& dir) {
             // The new content is made under another name first. `slots.json` exists before and
             // after, yet names another file, so a look that kept the old one open would read
             // outdated content.
             write_file(dir + "/next", "[2]");
             std::rename((dir + "/next").c_str(), (dir + "/slots.json").c_str());
         },
         true},
        {"renamed away",
         [](const std::string& dir) { std::rename((dir + "/slots.json").c_str(), (dir + "/old").c_str()); }, true},
        {"removed", [](const std::string& dir) { std::remove((dir + "/slots.json").c_str()); }, true},
        {"linked in where it was missing",
         [](const std::string& dir) { ::link((dir + "/other").c_str(), (dir + "/slots.json").c_str()); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir dir;
        // In the case where the name is missing at first, the file stands as `other`, so that the
        // change has something to link to `slots.json`.
        write_file(dir / (c.present ? "slots.json" : "other"), "{}");
        WatchHub hub;
        FileWatch watch(hub, dir / "slots.json");
        ASSERT_TRUE(watch.is_active());
        const std::uint32_t before = watch.name_changes();
        c.change(dir.path());
        // Waiting for a notification matters most for the cases that expect no count: it shows
        // that the hub heard the change and judged it, not that the test asked too early.
        ASSERT_EQ(hub.wait(2000), WaitResult::notified);
        hub.dispatch();
        EXPECT_EQ(watch.name_changes() != before, c.counts);
    }
}

TEST_F(SearchFollowing, AnEmptySearchKeepsTheFilesWatch) {
    follower.begin_search();
    // Ending a search replaces all that the one before it followed, even if nothing was asked in
    // between. No name has to be let go one by one.
    follower.end_search();
    EXPECT_EQ(follower.watched_folders(), 0U) << "an empty search holds no watch";
    make_dirs(dir / "roots/first/s1");
    EXPECT_FALSE(follower.search_changed()) << "nothing followed any more";
    // The fixture's follower and the file watch shared the folder `roots/second/s1`. Letting the
    // follower's part go must not take the folder's watch away from the file.
    write_file(dir / "roots/second/s1/slots.json", "{\"new\":1}");
    EXPECT_EQ(hub.wait(1000), WaitResult::notified);
    EXPECT_TRUE(watch.take_new_version());
}

TEST_F(SearchFollowing, ABusyWriterInAFollowedFolderCannotHoldTheReader) {
    // Far more notifications than one look reads, about a file the search never read: the look
    // ends, and counts as a change since it could not read them all.
    const std::string path = dir / "roots/second/s1/notes.txt";
    for (int i = 0; i < 1500; ++i) {
        append_to(path, " ");
    }
    EXPECT_TRUE(follower.search_changed());
}

TEST_F(SearchFollowing, WatchesTheNextSearchNoLongerUsesAreReleased) {
    const std::size_t whole = follower.watched_folders();
    follower.begin_search();
    // This name still needs `roots/first` and the folders above it, while `checkouts`,
    // `targets/one` and others are no longer used. The count must therefore fall, but not to zero.
    follower.follow_name(dir / "roots/first/s1");
    follower.end_search();
    EXPECT_LT(follower.watched_folders(), whole);
    // Asked before the next change, so that an answer of "changed" after it can come from that
    // change alone.
    EXPECT_FALSE(follower.search_changed());
    make_dirs(dir / "checkouts/c2");
    EXPECT_FALSE(follower.search_changed()) << "a folder the last search did not list";
    make_dirs(dir / "roots/first/s1");
    EXPECT_TRUE(follower.search_changed());
}

// Searches one after another in one folder, each looking at some of its names; then a change there,
// and whether it counts for the follower: only what the latest search asked does.
TEST(SearchFollowingCases, OnlyTheNamesTheLatestSearchAskedCount) {
    // One question of a search: with `read` set it goes to `follow_file`, so writes count too;
    // otherwise to `follow_name`, for which only the name's coming and going counts.
    struct Look {
        std::string name;
        bool read;
    };
    using Search = std::vector<Look>;
    // Each search asks a session of its own, as a follower that moved from one to the next would.
    const auto one_session_each = [](int searches) {
        std::vector<Search> each;
        for (int i = 0; i < searches; ++i) {
            each.push_back({{"s" + std::to_string(i), false}});
        }
        return each;
    };
    struct Case {
        const char* what;
        std::vector<Search> searches;
        std::function<void(const ScopedTempDir&)> change;
        bool changed;
    };
    const Case cases[] = {
        {"a name only an earlier search asked appears",
         {{{"x", false}}, {{"y", false}}},
         [](const ScopedTempDir& d) { make_dirs(d / "root/x"); },
         false},
        {"the name the latest search asked appears",
         {{{"x", false}}, {{"y", false}}},
         [](const ScopedTempDir& d) { make_dirs(d / "root/y"); },
         true},
        {"a name asked again after a search without it appears",
         {{{"x", false}}, {{"y", false}}, {{"x", false}}},
         [](const ScopedTempDir& d) { make_dirs(d / "root/x"); },
         true},
        {"the name only the search between asked appears",
         {{{"x", false}}, {{"y", false}}, {{"x", false}}},
         [](const ScopedTempDir& d) { make_dirs(d / "root/y"); },
         false},
        {"a file an earlier search read, now only named, is written",
         {{{"meta.json", true}}, {{"meta.json", false}}},
         [](const ScopedTempDir& d) { append_to(d / "root/meta.json", " "); },
         false},
        {"a file an earlier search read, now only named, goes",
         {{{"meta.json", true}}, {{"meta.json", false}}},
         [](const ScopedTempDir& d) { std::remove((d / "root/meta.json").c_str()); },
         true},
        {"a file read again is written",
         {{{"meta.json", false}}, {{"meta.json", true}}},
         [](const ScopedTempDir& d) { append_to(d / "root/meta.json", " "); },
         true},
        {"the sessions of all earlier searches appear", one_session_each(40),
         [](const ScopedTempDir& d) {
             // Makes `s0` to `s38`, the sessions of the 39 earlier searches. `s39` is left out,
             // because the last search asked for it and its appearing would count.
             for (int i = 0; i < 39; ++i) {
                 make_dirs(d / ("root/s" + std::to_string(i)));
             }
         },
         false},
        {"the session of the latest appears", one_session_each(40),
         [](const ScopedTempDir& d) { make_dirs(d / "root/s39"); }, true},
    };
    // Every case runs twice, since a follower reads the notifications itself without a loop and
    // relies on the hub's dispatches with one. What counts must be the same either way.
    for (const bool loop : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (loop ? ", under a loop" : ""));
            ScopedTempDir dir;
            make_dirs(dir / "root");
            write_file(dir / "root/meta.json", "{}");
            WatchHub hub;
            if (loop) {
                hub.dispatched_by_loop();
            }
            SearchFollower follower(hub);
            // All the searches run on one follower and one hub with no dispatch in between, so
            // names of earlier searches can be gone only because a later search replaced them.
            for (const Search& search : c.searches) {
                follower.begin_search();
                for (const Look& look : search) {
                    const std::string path = dir / ("root/" + look.name);
                    if (look.read) {
                        follower.follow_file(path);
                    } else {
                        follower.follow_name(path);
                    }
                }
                follower.end_search();
            }
            ASSERT_FALSE(follower.search_changed()) << "right after the searches";
            c.change(dir);
            // Under a loop the follower would not hear of the change without this dispatch.
            // Without a loop it only does earlier what `search_changed` would do.
            hub.dispatch();
            EXPECT_EQ(follower.search_changed(), c.changed);
        }
    }
}

// A search that cannot be followed exactly and cheaply counts as changed, holds no watch, and is
// not followed again for a while.
void expect_not_followed(SearchFollower& follower, const std::function<void()>& search) {
    EXPECT_TRUE(follower.search_changed());
    EXPECT_EQ(follower.watched_folders(), 0U);
    search();
    EXPECT_TRUE(follower.search_changed()) << "the next search is not followed either";
    EXPECT_EQ(follower.watched_folders(), 0U);
}

TEST_F(SearchFollowing, AFolderThatAnotherAccountKeepsBusyIsNotFollowed) {
    // The folder holds a followed name, `s1`, but the 64 names made and removed are others. They
    // are no change to the search, only work to read, and enough of it makes the follower let go
    // of everything.
    churn(dir / "roots/first", hub, [&] { return follower.watched_folders() == 0; });
    expect_not_followed(follower, [&] { follow(); });
}

TEST_F(SearchFollowing, AFolderOnAFileSystemThatChangesUnseenIsNotFollowed) {
    // The kernel changes /proc without a notification, as another machine changes a network
    // file system's folders.
    const auto search = [&] {
        // One name in an ordinary folder is asked together with one under `/proc`. The whole
        // search has to be given up: following just the first would report "unchanged" while the
        // second changed unheard.
        follower.begin_search();
        follower.follow_name(dir / "roots/first/s1");
        follower.follow_name("/proc/self/status");
        follower.end_search();
    };
    // Run once here because `expect_not_followed` begins by checking a search that was already
    // refused, and only then runs it a second time.
    search();
    expect_not_followed(follower, search);
}

TEST_F(SearchFollowing, ASearchOfMoreThan256FoldersIsNotFollowed) {
    follower.begin_search();
    // Each of the 300 folders is made before it is followed, so the limit of 256 is passed by
    // folders that exist. The refusal is for the whole search: no watch is left for the first 256
    // either.
    for (int i = 0; i < 300; ++i) {
        const std::string folder = dir / ("many/f" + std::to_string(i));
        make_dirs(folder);
        follower.follow_folder(folder);
    }
    follower.end_search();
    expect_not_followed(follower, [&] { follow(); });
}

TEST_F(SearchFollowing, FollowedNamesThatKeepChangingAreNotFollowed) {
    for (int i = 0; i < 3; ++i) {
        // `checkouts` is listed, so each new folder in it is a real change, followed by a new
        // search. After `n0`, `n1` and `n2` the follower must have given up, as searching again
        // each time costs more than following saves.
        make_dirs(dir / ("checkouts/n" + std::to_string(i)));
        ASSERT_TRUE(follower.search_changed());
        follow();
    }
    expect_not_followed(follower, [&] { follow(); });
}

// Many followers sharing the folders of one root, each following its own session in it, as the
// streams of one resident process do.
struct SharedRoot {
    static constexpr int k_sessions = 40;

    SharedRoot() {
        make_dirs(dir / "root/busy");
        for (int i = 0; i < k_sessions; ++i) {
            followers.emplace_back(hub);
        }
        // Follower `i` asks only for `root/s<i>`. All 40 thus need the same folders and differ
        // only in the name, so what reaches whom is decided by the name.
        for (int i = 0; i < k_sessions; ++i) {
            follow(i);
        }
    }
    void follow(int i) {
        SearchFollower& follower = followers[static_cast<std::size_t>(i)];
        follower.begin_search();
        follower.follow_name(dir / ("root/s" + std::to_string(i)));
        follower.end_search();
    }
    // Which followers see a change now.
    std::vector<int> changed() {
        // Asks all `k_sessions` followers in order, so the result is sorted and can be compared
        // with a list such as {3, 30}. It must not be called once followers were removed from the
        // deque. Asking does not clear a change.
        std::vector<int> seen;
        for (int i = 0; i < k_sessions; ++i) {
            if (followers[static_cast<std::size_t>(i)].search_changed()) {
                seen.push_back(i);
            }
        }
        return seen;
    }
    // How many folders the hub's descriptor watches, as the system counts them.
    int system_watches() const {
        // The system lists one line beginning with "inotify wd:" for each watch of the descriptor.
        // This count is independent of the hub's own books, so it also shows a watch that was
        // forgotten but not removed.
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(hub.descriptor()));
        int count = 0;
        for (std::string line; std::getline(info, line);) {
            count += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    ScopedTempDir dir;
    WatchHub hub;
    // A deque leaves its elements where they are when others are added or removed at its ends.
    // Tests keep references to single followers, and these stay valid. Declared after `hub`, the
    // followers are destroyed before it.
    std::deque<SearchFollower> followers;
};

TEST(SharedFollowing, ANotificationReachesOnlyTheFollowersThatLookedAtItsName) {
    struct Case {
        const char* what;
        std::function<void(const ScopedTempDir&)> change;
        std::vector<int> changed;
    };
    const Case cases[] = {
        {"a name nobody looked at", [](const ScopedTempDir& d) { make_dirs(d / "root/other"); }, {}},
        {"the session of one follower", [](const ScopedTempDir& d) { make_dirs(d / "root/s7"); }, {7}},
        {"the sessions of two",
         [](const ScopedTempDir& d) {
             make_dirs(d / "root/s3");
             make_dirs(d / "root/s30");
         },
         {3, 30}},
        {"the root all of them looked at",
         [](const ScopedTempDir& d) { std::rename((d / "root").c_str(), (d / "moved").c_str()); },
         [] {
             // Lists 0 to 39, since renaming `root` changes the way to every session at once.
             std::vector<int> all(SharedRoot::k_sessions);
             std::iota(all.begin(), all.end(), 0);
             return all;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedRoot shared;
        ASSERT_TRUE(shared.changed().empty()) << "right after the searches";
        c.change(shared.dir);
        // Comparing whole lists checks both sides: the followers named must see the change, and
        // all the others must not.
        EXPECT_EQ(shared.changed(), c.changed);
    }
}

TEST(SharedFollowing, ABusyFolderMakesOnlyItsOwnFollowersGiveUp) {
    SharedRoot shared;
    SearchFollower& busy = shared.followers[0];
    busy.begin_search();
    busy.follow_name(shared.dir / "root/s0");
    // Asks for one name in the busy folder, so the names made there by `churn` are noise to this
    // follower. The name `root/s0` keeps it in the shared root as well, beside those that must not
    // be disturbed.
    busy.follow_name(shared.dir / "root/busy/s0");
    busy.end_search();
    SearchFollower& lister = shared.followers[1];
    lister.begin_search();
    // Listing the same folder makes each of those names a change for this follower. It sees the
    // same notifications as `busy` but must keep its watches.
    lister.follow_folder(shared.dir / "root/busy");
    lister.end_search();
    churn(shared.dir / "root/busy", shared.hub, [&] { return busy.watched_folders() == 0; });
    EXPECT_EQ(busy.watched_folders(), 0U) << "another account keeps the folder it looked in busy";
    EXPECT_TRUE(busy.search_changed());
    EXPECT_GT(lister.watched_folders(), 0U) << "every name it listed there counts: a change, not noise";
    EXPECT_TRUE(lister.search_changed());
    // Starts at 2 because followers 0 and 1 were given searches of their own above. The rest share
    // `root` with the one that gave up, and its letting go must not reach them.
    for (int i = 2; i < SharedRoot::k_sessions; ++i) {
        EXPECT_FALSE(shared.followers[static_cast<std::size_t>(i)].search_changed()) << "follower " << i;
    }
}

TEST(SharedFollowing, ABusyFolderIsNoLongerWatchedOnceNothingThatStillHearsItHoldsIt) {
    for (const bool with_file_watch : {false, true}) {
        SCOPED_TRACE(with_file_watch ? "a file watch in the folder" : "only a follower of a name in it");
        SharedRoot shared;
        FileWatch watch;
        if (with_file_watch) {
            // `slots.json` does not exist yet. The watch holds the folder, which is what must keep
            // it watched when the follower gives up.
            watch = FileWatch(shared.hub, shared.dir / "root/busy/slots.json");
        }
        SearchFollower& busy = shared.followers[0];
        busy.begin_search();
        busy.follow_name(shared.dir / "root/busy/s0");
        busy.end_search();
        // Counted after the new search, so that `root/busy` is included and the count can fall by
        // just that one.
        const int watched = shared.system_watches();
        if (with_file_watch) {
            churn(shared.dir / "root/busy", shared.hub, [&] { return busy.watched_folders() == 0; });
            EXPECT_EQ(shared.system_watches(), watched);
            write_file(shared.dir / "root/busy/slots.json", "{}");
            EXPECT_EQ(shared.hub.wait(1000), WaitResult::notified);
            EXPECT_TRUE(watch.take_new_version()) << "the file watch still hears its file";
        } else {
            // Waits on the system's count and not on the follower, to show that handing out the
            // notifications is enough to end the watch. One folder goes: `root` and those above it
            // are still used by the other 39.
            churn(shared.dir / "root/busy", shared.hub, [&] { return shared.system_watches() < watched; });
            EXPECT_EQ(shared.system_watches(), watched - 1) << "before its follower was asked again";
        }
        EXPECT_TRUE(busy.search_changed());
        EXPECT_EQ(busy.watched_folders(), 0U);
    }
}

TEST(SharedFollowing, ASharedWatchGoesWithItsLastFollower) {
    SharedRoot shared;
    const int with_all = shared.system_watches();
    ASSERT_GT(with_all, 1);
    // The folders above the root and the root itself stay watched while one follower is left.
    while (shared.followers.size() > 1) {
        shared.followers.pop_front();
    }
    EXPECT_EQ(shared.system_watches(), with_all);
    make_dirs(shared.dir / ("root/s" + std::to_string(SharedRoot::k_sessions - 1)));
    EXPECT_TRUE(shared.followers.front().search_changed()) << "the last follower still hears its name";
    // The hub itself lives on, yet no folder may stay watched on its behalf once nobody follows
    // anything.
    shared.followers.clear();
    EXPECT_EQ(shared.system_watches(), 0);
}

TEST(SharedFollowing, UnderALoopAFollowerAnswersFromWhatTheLoopHandedOut) {
    SearchFixture f;
    f.hub.dispatched_by_loop();
    make_dirs(f.dir / "roots/first/s1");
    // The notification is already in the queue, but under a loop only the hub's dispatch hands it
    // out. The same change counts after the next line.
    EXPECT_FALSE(f.follower.search_changed()) << "the follower itself reads nothing";
    f.hub.dispatch();
    EXPECT_TRUE(f.follower.search_changed());
    // A new search is needed first: the change just seen would otherwise still count and hide what
    // the writes below do.
    f.follow();
    // About 3000 notifications, too many for one dispatch. None concerns a name that was asked,
    // but what is left unread might, so the follower has to count a change.
    for (int i = 0; i < 1500; ++i) {
        append_to(f.dir / "roots/second/s1/notes.txt", " ");
    }
    f.hub.dispatch();
    EXPECT_TRUE(f.follower.search_changed()) << "the loop's look left notifications unread";
}

// Two followers of the same names, as two streams of one session share them: the first names
// the session's meta.json, the second also reads it. Each case changes something and says which
// of the two then sees a change.
// Under a loop, rounds of names nobody asked for leave every follower as it was, however many
// pass, and a followed name's change after them still counts for its own follower.
TEST(SharedFollowing, UnderALoopRoundsOfOtherNamesLeaveEveryFollowerUnchanged) {
    SharedRoot shared;
    shared.hub.dispatched_by_loop();
    for (int round = 0; round < 3; ++round) {
        write_file(shared.dir / ("root/other" + std::to_string(round)), "x");
        ASSERT_EQ(shared.hub.wait(2000), WaitResult::notified);
        EXPECT_EQ(shared.changed(), std::vector<int>{});
    }
    // `wait` also hands out what it was notified of, so no dispatch follows it here. Follower 7
    // must still be found by its name after three rounds that concerned nobody.
    make_dirs(shared.dir / "root/s7");
    ASSERT_EQ(shared.hub.wait(2000), WaitResult::notified);
    EXPECT_EQ(shared.changed(), std::vector<int>{7});
    EXPECT_EQ(shared.changed(), std::vector<int>{7}) << "a change counts until the next search";
}

// Two followers on one hub ask about the same `root/s1/meta.json`: `first` only for its name,
// `second` also for its content. Removing the file counts for both, writing to it only for
// `second`.
struct TwoFollowers {
    TwoFollowers() {
        make_dirs(dir / "root/s1");
        write_file(dir / "root/s1/meta.json", "{}");
        follow(first, false);
        follow(second, true);
    }
    void follow(SearchFollower& follower, bool read) {
        follower.begin_search();
        follow_meta(follower, read);
        follower.end_search();
    }
    // Kept apart from `follow` so that a case can change something between `begin_search` and the
    // question itself.
    void follow_meta(SearchFollower& follower, bool read) const {
        if (read) {
            follower.follow_file(dir / "root/s1/meta.json");
        } else {
            follower.follow_name(dir / "root/s1/meta.json");
        }
    }
    void remove_meta() const { std::remove((dir / "root/s1/meta.json").c_str()); }

    ScopedTempDir dir;
    WatchHub hub;
    SearchFollower first{hub};
    SearchFollower second{hub};
};

TEST(SharedFollowing, FollowersOfTheSameNamesEachSeeTheirOwnChanges) {
    struct Case {
        const char* what;
        std::function<void(TwoFollowers&)> change;
        bool first_changed;
        bool second_changed;
    };
    const Case cases[] = {
        {"the name both followed goes", [](TwoFollowers& t) { t.remove_meta(); }, true, true},
        {"the file only the second read is written",
         [](TwoFollowers& t) { append_to(t.dir / "root/s1/meta.json", " "); }, false, true},
        {"the name goes after the first was let go",
         [](TwoFollowers& t) {
             // A follower without a hub counts as changed, hence the `true` expected for the
             // first. What the case is about is the second, which must still hear the removal
             // after the other has left the shared name.
             t.first = SearchFollower();
             t.remove_meta();
         },
         true, true},
        {"the first saw the name go and searched again",
         [](TwoFollowers& t) {
             // The first follower's new search begins with the file already gone and so sees no
             // change. It must not wipe out the same removal for the second, which has not
             // searched again. The dispatch is needed when a loop is assumed.
             t.remove_meta();
             t.hub.dispatch();
             ASSERT_TRUE(t.first.search_changed());
             t.follow(t.first, false);
             ASSERT_FALSE(t.first.search_changed());
         },
         false, true},
        {"the name went before the second, which had let it go, looked at it again",
         [](TwoFollowers& t) {
             // An empty search lets the name go, and the removal is handed out after the next one
             // began but before it asked. The second follower then looks at a folder without the
             // file, so the removal is no news to it, while the first still sees it.
             t.second.begin_search();
             t.second.end_search();
             t.second.begin_search();
             t.remove_meta();
             t.hub.dispatch();
             t.follow_meta(t.second, true);
             t.second.end_search();
         },
         true, false},
        {"the second searched again naming the file it read before, which is then written",
         [](TwoFollowers& t) {
             // Asking for the name alone must withdraw the earlier interest in the content, so the
             // write now counts for neither.
             t.follow(t.second, false);
             append_to(t.dir / "root/s1/meta.json", " ");
         },
         false, false},
        {"the folder of both moved away",
         [](TwoFollowers& t) { std::rename((t.dir / "root").c_str(), (t.dir / "moved").c_str()); }, true, true},
    };
    for (const bool loop : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (loop ? ", under a loop" : ""));
            TwoFollowers t;
            if (loop) {
                t.hub.dispatched_by_loop();
            }
            ASSERT_FALSE(t.first.search_changed());
            ASSERT_FALSE(t.second.search_changed());
            c.change(t);
            // Makes both runs alike at this point: under a loop nothing would have reached the
            // followers yet.
            t.hub.dispatch();
            EXPECT_EQ(t.first.search_changed(), c.first_changed);
            EXPECT_EQ(t.second.search_changed(), c.second_changed);
        }
    }
}

TEST(SharedFollowing, LostNotificationsCountForEveryFollowerThatWasThere) {
    SharedRoot shared;
    make_dirs(shared.dir / "elsewhere");
    SearchFollower& busy = shared.followers[0];
    busy.begin_search();
    // Only this follower looks in `elsewhere`. The other 39 have nothing to do with the names made
    // below, so a change they report can come only from the loss.
    busy.follow_name(shared.dir / "elsewhere/s0");
    busy.end_search();
    // Twice the queue's room in notifications of one followed folder, none handed out meanwhile.
    int room = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> room;
    // Each turn makes and removes a folder, two notifications. With room for 16384 that is 32768,
    // so about half are lost.
    for (int i = 0; i < room; ++i) {
        const std::string name = shared.dir / ("elsewhere/f" + std::to_string(i));
        ::mkdir(name.c_str(), 0700);
        ::rmdir(name.c_str());
    }
    // Empties the queue, the notice of the overflow with it, before `later` begins. Left in the
    // queue, it would be handed out to that follower too.
    while (shared.hub.wait(0) == WaitResult::notified) {
    }
    SearchFollower later(shared.hub);
    later.begin_search();
    later.follow_name(shared.dir / "root/later");
    later.end_search();
    // The notice of an overflow names neither folder nor file, so nobody can tell whose change was
    // lost. It has to count for all 40.
    EXPECT_EQ(shared.changed().size(), static_cast<std::size_t>(SharedRoot::k_sessions))
        << "every follower, whatever it looked at";
    EXPECT_FALSE(later.search_changed()) << "a follower that began after the loss";
}

TEST(SearchFollowingMounts, AMountAnywhereCountsAsAChange) {
    // The checks run in this order and stop at the first that fails: root, then a mount namespace
    // of its own, then making every mount private so that the one below does not spread to the
    // rest of the system. The process stays in the new namespace for any test after this.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "mounting needs root and a mount namespace of the test's own";
    }
    SearchFixture f;
    ASSERT_FALSE(f.follower.search_changed());
    // Covers `roots/first` with an empty file system. The kernel sends no folder notification for
    // a mount, though the path now leads elsewhere, so the follower has to learn of it in another
    // way.
    ASSERT_EQ(::mount("none", (f.dir / "roots/first").c_str(), "tmpfs", 0, nullptr), 0);
    EXPECT_TRUE(f.follower.search_changed());
    ::umount((f.dir / "roots/first").c_str());
}

}  // namespace
