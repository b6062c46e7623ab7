// Notifications of changes to files and folders. One WatchHub holds the platform's notification
// descriptor for the whole process and hands each notification to the watchers that asked for it:
// a FileWatch for the new versions of one file, a SearchFollower for what one search looked at.
// One stream waits on its hub alone; a loop that serves many streams shares one hub among them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// What ended a WatchHub::wait.
enum class WaitResult { timed_out, notified, output_closed };

class WatchHub {
public:
    // With `notifications` false, or where the platform gives none (none left for this user, no
    // support), the hub is inactive: its waits are plain timed waits and its watchers see nothing.
    explicit WatchHub(bool notifications = true);
    ~WatchHub();
    WatchHub(const WatchHub&) = delete;
    WatchHub& operator=(const WatchHub&) = delete;

    bool is_active() const;
    // The one wait point of a stream: waits up to `milliseconds` for a notification, for the
    // reader of standard output (pipe or socket) to close its end, or for a stop, then hands
    // what arrived to the watchers. timed_out also when a signal or a stop cut the wait short.
    WaitResult wait(unsigned milliseconds);
    // Hands the notifications already waiting to the watchers, without waiting.
    void dispatch();
    // Says that a loop calls dispatch() whenever descriptor() is readable: the watchers then ask
    // nothing of the system when they are asked whether something changed, and the mount table
    // is looked at no more than ten times a second for all of them.
    void dispatched_by_loop();
    // Looks at the mount table if its last look was long enough ago and no search holds the hub;
    // a loop that dispatches calls it often, since its followers, asked whether something
    // changed, do not look.
    void look_at_mounts();
    // The descriptor that becomes readable when notifications wait, for a loop that waits on
    // many descriptors; -1 for an inactive hub.
    int descriptor() const;

    // A hub, its watches and its followers may be used from several threads at once: every
    // member takes the hub's lock, so a resident loop shares one hub while searches run elsewhere.

    // Defined by each platform.
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Watches one file name in its folder for complete new versions of the file: a writer closed it
// after writing, or another file was renamed onto the name. Where the hub gives no watch, or once
// the folder itself is removed or moved, the watch is inactive. Move-only.
class FileWatch {
public:
    // No watch.
    FileWatch();
    // Watches the last component of `file_path` through `hub`, which must outlive the watch.
    FileWatch(WatchHub& hub, const std::string& file_path);
    ~FileWatch();
    FileWatch(FileWatch&&) noexcept;
    FileWatch& operator=(FileWatch&&) noexcept;

    // True while notifications can arrive.
    bool is_active() const;
    // The path this watch was made for; empty for no watch.
    const std::string& path() const;
    // True when a writer has written to the file since its last complete version, the last time
    // less than a second ago: another new version, and a wake, will follow. Notifications lost
    // or left unread count as such a write, since one of them may be a writer's. A writer that
    // keeps the file open and falls quiet counts as done. False without a watch, and always on
    // Windows, which reports no writer's close.
    bool write_in_progress() const;
    // When the writer at work began (or the notifications were missed), after the file's last
    // complete version; only meaningful while write_in_progress().
    std::chrono::steady_clock::time_point write_began() const;
    // True while the watch is active on a file system that only this machine changes: every
    // change of the folder's names is then reported.
    bool shows_every_change() const;
    // How many times the name may have come to name another file: it was made, removed, renamed
    // or renamed onto, or notifications were lost or left unread. A file taken from the path
    // while the count stays the same, and the watch active, is the one the path names, as long
    // as no folder above the watched one changes.
    std::uint32_t name_changes() const;
    // True once for the new versions reported since the last call (a lost notification counts).
    bool take_new_version();
    // Calls `wake` whenever a new version is reported, on the thread that hands out the
    // notifications, with the hub's lock held: it must only note the wake (post it to a loop),
    // never use the hub. Nothing without a watch.
    void on_new_version(std::function<void()> wake);

    // Defined by each platform.
    struct State;

private:
    std::unique_ptr<State> state_;
};

// Follows what a search on disk looked at, so that the search need not run again while none of it
// has changed. Each follow call is made before the look it covers, so a change made after the look
// is never missed. A path is followed along its whole way: every folder on it is watched for the
// name taken in it, and a link on the way is followed to its target the same way. A search that
// cannot be followed exactly and cheaply (a folder on a file system that changes without telling
// this machine, more than 256 folders, a followed folder that another account keeps busy, followed
// names that keep changing, no watches left) is not followed for the next 20 searches, which then
// all count as changed. On Windows nothing is followed. Move-only.
class SearchFollower {
public:
    // Follows nothing: every search counts as changed.
    SearchFollower();
    // Follows searches through `hub`, which must outlive the follower.
    explicit SearchFollower(WatchHub& hub);
    ~SearchFollower();
    SearchFollower(SearchFollower&&) noexcept;
    SearchFollower& operator=(SearchFollower&&) noexcept;

    // Starts following a new search. What was followed is dropped first when a name in it changed.
    void begin_search();
    // Follows whether `path` names something.
    void follow_name(const std::string& path);
    // Follows the name `path` and the content of the file it names.
    void follow_file(const std::string& path);
    // Follows every name in `folder`, and the folder's own name as follow_name does.
    void follow_folder(const std::string& folder);
    // The search depended on something no watch sees (another program's answer, the clock).
    void follow_nothing();
    // Ends the search: the watches and the names it no longer used are released.
    void end_search();
    // True unless the last search was followed whole and nothing it looked at has changed since
    // (a lost notification, or a mount or unmount anywhere, counts as a change). Under a loop
    // that dispatches it takes no lock, so it must not run while the follower's own search does.
    bool search_changed();
    // How many folders the follower watches now.
    std::size_t watched_folders() const;

    // Defined by each platform.
    struct State;

private:
    std::unique_ptr<State> state_;
};
