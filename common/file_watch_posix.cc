// Notifications through one inotify descriptor per hub; the hub hands each notification to the
// watchers that asked for its watch, and waits with poll(2) on it, standard output and the stop.
#include "file_watch.h"

#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// The kinds of event that mean a complete new version of a file is in place.
constexpr std::uint32_t k_new_version_events = IN_CLOSE_WRITE | IN_MOVED_TO;
// A writer truncated or wrote the file: a new version is on its way but not complete yet.
constexpr std::uint32_t k_write_events = IN_MODIFY;
// The watched name may name another file now.
constexpr std::uint32_t k_renaming_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The watched folder itself is gone from its path: no event for a name in it can come any more.
constexpr std::uint32_t k_folder_gone_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// Notifications that change what a path names (a write changes only a file's content).
constexpr std::uint32_t k_name_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
// What a followed folder asks for; writes only where the search read a file, so a folder whose
// other files are busy does not wake the stream.
constexpr std::uint32_t k_search_folder_events = k_name_events | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t k_content_events = IN_MODIFY | IN_CLOSE_WRITE;
// Reads of queued notifications in one go: a writer busy in a watched folder cannot hold the
// stream in a loop of reads; what is left is read at the next wait.
constexpr int k_max_event_reads = 16;
// A writer silent this long without closing the file is taken to be done with it.
constexpr std::chrono::seconds k_quiet_writer{1};

// Bounds of one followed search: watches, links on one path, and how many notifications it may
// take in a second for names it did not look at before a busy folder costs more than searching.
constexpr std::size_t k_max_search_folders = 256;
constexpr int k_max_links = 40;
constexpr unsigned k_noise_limit = 256;
constexpr std::chrono::seconds k_noise_window{1};
// Under a loop, the mount table is looked at no more often than this, however many streams ask.
constexpr std::chrono::milliseconds k_mount_look_interval{100};
// Searches in a row whose followed names changed before the search is taken as a moving target.
constexpr unsigned k_max_changing_searches = 3;
// Searches that are not followed after a search could not be followed exactly or cheaply.
constexpr unsigned k_unfollowed_searches = 20;

// The last component of `path`.
std::string_view file_name_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder part of `path`, "." when it has none.
std::string folder_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// `path` without the slashes that end it (a lone "/" stays).
std::string_view without_final_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

// `name` inside `folder` as the walk of a path forms it ("." stands for the working folder).
std::string inside(const std::string& folder, std::string_view name) {
    if (folder == ".") {
        return std::string(name);
    }
    return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

bool is_folder_event(const inotify_event& event) {
    return event.len == 0 || event.name[0] == '\0';
}

// True when `folder` is on a file system that only this machine's kernel changes, so a watch
// sees every change of it. A network or cluster file system (NFS, SMB, Ceph, GFS2), a FUSE one,
// or one the kernel fills itself (/proc, /sys) changes without a notification; so may one not
// named here, which is taken to be such a one.
bool shows_every_change(const std::string& folder) {
    constexpr std::uint32_t zfs_magic = 0x2FC12FC1;
    constexpr std::uint32_t bcachefs_magic = 0xCA451A4E;
    constexpr std::uint32_t local_file_systems[] = {
        EXT4_SUPER_MAGIC,  XFS_SUPER_MAGIC,   BTRFS_SUPER_MAGIC, F2FS_SUPER_MAGIC,      zfs_magic,
        bcachefs_magic,    TMPFS_MAGIC,       RAMFS_MAGIC,       OVERLAYFS_SUPER_MAGIC, SQUASHFS_MAGIC,
        ISOFS_SUPER_MAGIC, MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC, REISERFS_SUPER_MAGIC,
    };
    struct statfs system;
    if (::statfs(folder.c_str(), &system) != 0) {
        return false;
    }
    const auto type = static_cast<std::uint32_t>(system.f_type);
    return std::find(std::begin(local_file_systems), std::end(local_file_systems), type) !=
           std::end(local_file_systems);
}

}  // namespace

// Takes the notifications of the names it asked the hub for, as they are handed out.
struct WatchListener {
    virtual ~WatchListener() = default;
    // One notification of a name it asked for, or of the name's folder itself.
    virtual void take(const inotify_event& event) = 0;
    // Notifications were lost: the queue overflowed.
    virtual void lose_track() = 0;
    // Notifications were left unread: what they hold is not known yet.
    virtual void fall_behind() = 0;
};

struct NameEntry;
struct Ask;

// Takes `ask` out of its list; nothing when it is in none.
void unlink(Ask& ask);

// One listener's ask of one name, linked into the list of the name's entry. The listener owns it;
// the hub only links it.
struct Ask {
    Ask* prev = nullptr;
    Ask* next = nullptr;
    WatchListener* listener = nullptr;
    NameEntry* on = nullptr;

    Ask() = default;
    Ask(const Ask&) = delete;
    Ask& operator=(const Ask&) = delete;
    ~Ask() { unlink(*this); }
};

struct Watch;

// One name of a watched folder that listeners asked for, held once however many ask for it. A
// listener woken by its notifications links an ask into `asks`; a follower, which is asked rather
// than woken, holds a share and compares the rounds stamped here with the last round it took in.
struct NameEntry {
    // The first of the asks linked, in both directions: linking and unlinking cost the same
    // however many share the entry.
    Ask* asks = nullptr;
    Watch* watch = nullptr;
    // The entry's key in the watch's map, so the entry goes with its last holder.
    const std::string* name = nullptr;
    // Asks linked and shares held.
    std::uint32_t holders = 0;
    // The last dispatch round that changed what the name names, and that wrote to the file it names.
    // Stamped under the hub's lock; read without it by the followers of a loop, as are the rounds
    // of the watch.
    std::atomic<std::uint64_t> renamed{0};
    std::atomic<std::uint64_t> written{0};

    NameEntry() = default;
    NameEntry(const NameEntry&) = delete;
    NameEntry& operator=(const NameEntry&) = delete;

    void stamp(std::uint32_t mask, std::uint64_t round) {
        if ((mask & k_name_events) != 0) {
            renamed = round;
        }
        if ((mask & k_content_events) != 0) {
            written = round;
        }
    }
    // Calls `each` for every ask; `each` must not link or unlink any.
    template <typename Each>
    void for_each_ask(Each each) const {
        for (const Ask* ask = asks; ask != nullptr; ask = ask->next) {
            each(*ask);
        }
    }
};

// Hashes the names of a folder's table, which then keeps no hash beside each name: names are
// short, and hashing them again as the table grows costs less than a word in every entry.
struct NameHash {
    std::size_t operator()(const std::string& name) const noexcept { return std::hash<std::string>{}(name); }
};

// One folder watched for the hub's listeners, shared by all of them.
struct Watch {
    // The path it was first watched under.
    std::string path;
    int wd = -1;
    // How many listeners hold the watch.
    std::uint32_t listeners = 0;
    std::unordered_map<std::string, NameEntry, NameHash> names;
    // The last dispatch round with a notification of the folder itself, of any name in it, and that
    // found the folder too busy with names nobody asked for.
    std::atomic<std::uint64_t> folder_changed{0};
    std::atomic<std::uint64_t> any_name_changed{0};
    std::atomic<std::uint64_t> turned_noisy{0};
    // The system dropped the watch (its folder is gone): nothing more comes for it.
    bool gone = false;
    // Every change of the folder comes as a notification: no other machine can make one.
    bool shows_every_change = false;
    // Counts to k_noise_limit and stays there until the next second.
    std::uint16_t noise = 0;
    // The listeners that hear the folder however busy it is: file watches, and followers that
    // listed it. A folder that turns too busy while none of them holds it is watched no more,
    // since every follower of it gives it up.
    std::uint32_t keepers = 0;
    Clock::time_point noise_since;

    // Most watched folders are a session's own, asked for a few names: the table starts with room
    // for those and grows as it fills, instead of starting with room for a dozen.
    Watch() { names.rehash(1); }
    // Counts a notification for a name nobody asked for; true once when a second holds too many.
    bool count_noise() {
        const Clock::time_point now = Clock::now();
        if (now - noise_since > k_noise_window) {
            noise_since = now;
            noise = 0;
        }
        if (noise == k_noise_limit) {
            return false;
        }
        return ++noise == k_noise_limit;
    }
    // The entry of `name`, made when nobody holds it yet; the caller takes a share or links an ask.
    NameEntry& entry_of(std::string_view name) {
        const auto [at, added] = names.try_emplace(std::string(name));
        if (added) {
            at->second.watch = this;
            at->second.name = &at->first;
        }
        return at->second;
    }
    // Lets go of one hold of `entry`; the entry goes with its last.
    void let_go(NameEntry& entry) {
        if (--entry.holders == 0) {
            // Copied first: the key the entry points to goes with it.
            const std::string name = *entry.name;
            names.erase(name);
        }
    }
};

// Links `ask` for `listener` into the list of `entry`.
void link(Ask& ask, NameEntry& entry, WatchListener& listener) {
    ask.listener = &listener;
    ask.on = &entry;
    ask.prev = nullptr;
    ask.next = std::exchange(entry.asks, &ask);
    if (ask.next != nullptr) {
        ask.next->prev = &ask;
    }
    ++entry.holders;
}

void unlink(Ask& ask) {
    if (ask.on == nullptr) {
        return;
    }
    NameEntry& entry = *std::exchange(ask.on, nullptr);
    (ask.prev != nullptr ? ask.prev->next : entry.asks) = ask.next;
    if (ask.next != nullptr) {
        ask.next->prev = ask.prev;
    }
    entry.watch->let_go(entry);
}

// The hub's lock. Searches on several threads hold it for microseconds at a time, many times
// each: a thread that finds it held spins a little before it sleeps, which costs less than the
// sleep and the wake.
class HubLock {
public:
    HubLock() {
        pthread_mutexattr_t kind;
        pthread_mutexattr_init(&kind);
        pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &kind);
        pthread_mutexattr_destroy(&kind);
    }
    ~HubLock() { pthread_mutex_destroy(&mutex_); }
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

struct WatchHub::Impl {
    // A resident loop shares one hub among its streams while their searches run on other
    // threads: every entry point from outside takes this lock, nothing inside takes it again.
    HubLock lock;
    FileDescriptor notifications;
    // The mount table: poll(2) reports a mount or unmount anywhere, which no watch sees.
    FileDescriptor mounts;
    // Read without the lock by the followers of a loop, as are `loop_dispatches` and `backlog`.
    std::atomic<std::uint64_t> mount_changes{0};
    Clock::time_point mounts_looked_at;
    // A loop hands out the notifications whenever the descriptor is readable: a listener that
    // asks need not read, and the mount table is looked at only once in a while.
    std::atomic<bool> loop_dispatches{false};
    // The last dispatch left notifications unread.
    std::atomic<bool> backlog{false};
    // The listeners woken by notifications, told when some were lost.
    std::vector<WatchListener*> members;
    // Stable: asks and followers point into the watches and their entries.
    std::unordered_map<int, Watch> watches;
    // The last dispatch round that handed out notifications; changed only under the lock, before
    // the round's stamps, and read without it by the followers of a loop.
    std::atomic<std::uint64_t> rounds{0};
    // The last round that found notifications lost.
    std::atomic<std::uint64_t> lost{0};
    // The last round that stamped something a follower may hold: a round of names nobody asked for
    // in folders that no file watch or listing follower keeps (busy shared folders such as /tmp)
    // does not count, so the followers of a loop need not read their stamps after it.
    std::atomic<std::uint64_t> stamped{0};

    bool is_active() const { return notifications.is_open(); }
    void join(WatchListener& listener) { members.push_back(&listener); }
    void leave(WatchListener& listener) { std::erase(members, &listener); }
    // Watches `folder` for `events`, adding to what others asked of the same folder; the watch,
    // or nothing with errno set. A watch no listener joins must be let go with drop_if_unused.
    Watch* add(const std::string& folder, std::uint32_t events, int& wd);
    // Lets go of the watch `wd` that a listener held; it goes with its last listener, once the
    // listener's asks and shares of it are gone.
    void leave_watch(int wd);
    void drop_if_unused(int wd);
    // Hands out the notifications waiting; false when some were left unread.
    bool dispatch();
    // Whether notifications may be waiting that no listener has been handed yet.
    bool all_handed_out() { return loop_dispatches ? !backlog.load() : dispatch(); }
    // How many changes of the mount table have been seen so far.
    std::uint64_t mount_change_count();

private:
    // Hands out the notifications of one read, as dispatch round `round`.
    void hand_out_read(const char* buffer, ssize_t length, std::uint64_t round);
    // Stamps `event` on its watch and the entry of its name, and hands it to the asks of that
    // entry; a notification of the folder itself, to the asks of every entry.
    void hand_out(Watch& watch, const inotify_event& event, std::uint64_t round);
    // Asks the system for no more notifications of `watch`, which stays until its last listener
    // lets go.
    void stop_watching(Watch& watch) {
        ::inotify_rm_watch(notifications.get(), watch.wd);
        watch.gone = true;
    }
};

Watch* WatchHub::Impl::add(const std::string& folder, std::uint32_t events, int& wd) {
    if (!is_active()) {
        errno = ENOSYS;
        return nullptr;
    }
    wd = ::inotify_add_watch(notifications.get(), folder.c_str(), events | IN_MASK_ADD);
    if (wd < 0) {
        return nullptr;
    }
    const auto [at, added] = watches.try_emplace(wd);
    if (added) {
        at->second.path = folder;
        at->second.wd = wd;
        at->second.shows_every_change = shows_every_change(folder);
    }
    return &at->second;
}

void WatchHub::Impl::leave_watch(int wd) {
    const auto found = watches.find(wd);
    if (found != watches.end()) {
        --found->second.listeners;
        drop_if_unused(wd);
    }
}

void WatchHub::Impl::drop_if_unused(int wd) {
    const auto found = watches.find(wd);
    if (found == watches.end() || found->second.listeners > 0) {
        return;
    }
    if (!found->second.gone) {
        ::inotify_rm_watch(notifications.get(), wd);
    }
    watches.erase(found);
}

void WatchHub::Impl::hand_out(Watch& watch, const inotify_event& event, std::uint64_t round) {
    const auto take = [&](const Ask& ask) { ask.listener->take(event); };
    if (is_folder_event(event)) {
        // The folder itself: every follower of it, and every ask of it, hears.
        watch.folder_changed = round;
        stamped = round;
        for (const auto& [name, entry] : watch.names) {
            entry.for_each_ask(take);
        }
        return;
    }
    if ((event.mask & k_name_events) != 0) {
        watch.any_name_changed = round;
        if (watch.keepers > 0) {
            stamped = round;
        }
    }
    const auto asked = watch.names.find(event.name);
    if (asked != watch.names.end()) {
        asked->second.stamp(event.mask, round);
        stamped = round;
        asked->second.for_each_ask(take);
        return;
    }
    // A write to another file of a folder shared with a file watch costs its followers nothing.
    const bool costs = (event.mask & k_name_events) != 0 || watch.listeners == 1;
    if (costs && watch.count_noise()) {
        watch.turned_noisy = round;
        stamped = round;
        if (watch.keepers == 0) {
            // Its followers give it up when next asked; its notifications would cost until then.
            stop_watching(watch);
        }
    }
}

void WatchHub::Impl::hand_out_read(const char* buffer, ssize_t length, std::uint64_t round) {
    for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
            lost = round;
            stamped = round;
            for (WatchListener* member : members) {
                member->lose_track();
            }
            continue;
        }
        const auto found = watches.find(event->wd);
        if (found == watches.end() || found->second.gone) {
            continue;
        }
        hand_out(found->second, *event, round);
        if ((event->mask & IN_IGNORED) != 0) {
            // The system dropped the watch itself (its folder is gone).
            found->second.gone = true;
        }
    }
}

bool WatchHub::Impl::dispatch() {
    if (!is_active()) {
        return true;
    }
    alignas(inotify_event) char buffer[4096];
    bool all_read = false;
    for (int reads = 0; reads < k_max_event_reads && !all_read; ++reads) {
        const ssize_t length = ::read(notifications.get(), buffer, sizeof buffer);
        all_read = length <= 0;
        if (!all_read) {
            hand_out_read(buffer, length, ++rounds);
        }
    }
    backlog = !all_read;
    if (!all_read) {
        for (WatchListener* member : members) {
            member->fall_behind();
        }
    }
    return all_read;
}

std::uint64_t WatchHub::Impl::mount_change_count() {
    const Clock::time_point now = Clock::now();
    if (mounts.is_open() && (!loop_dispatches || now - mounts_looked_at >= k_mount_look_interval)) {
        mounts_looked_at = now;
        pollfd table{mounts.get(), POLLPRI, 0};
        if (::poll(&table, 1, 0) > 0 && (table.revents & (POLLPRI | POLLERR)) != 0) {
            ++mount_changes;
        }
    }
    return mount_changes.load();
}

WatchHub::WatchHub(bool notifications) : impl_(std::make_unique<Impl>()) {
    if (notifications) {
        impl_->notifications = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        impl_->mounts = FileDescriptor(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    }
}

WatchHub::~WatchHub() = default;

bool WatchHub::is_active() const {
    return impl_->is_active();
}

void WatchHub::dispatch() {
    const std::lock_guard held(impl_->lock);
    impl_->dispatch();
}

void WatchHub::dispatched_by_loop() {
    const std::lock_guard held(impl_->lock);
    impl_->loop_dispatches = true;
}

void WatchHub::look_at_mounts() {
    // Never waits: while a search holds the lock, the loop's next call looks.
    const std::unique_lock held(impl_->lock, std::try_to_lock);
    if (held) {
        impl_->mount_change_count();
    }
}

int WatchHub::descriptor() const {
    return impl_->notifications.get();
}

WaitResult WatchHub::wait(unsigned milliseconds) {
    // No events asked of standard output: poll reports only its error and hang-up conditions.
    // An inactive hub's slot holds -1, which poll passes over.
    pollfd fds[3] = {
        {STDOUT_FILENO, 0, 0}, {impl_->notifications.get(), POLLIN, 0}, {stop_wake_descriptor(), POLLIN, 0}};
    const int timeout = static_cast<int>(std::min(milliseconds, static_cast<unsigned>(INT32_MAX)));
    // A signal or a stop cuts the wait short on purpose: the caller looks at its stop flag next.
    if (::poll(fds, 3, timeout) <= 0 || fds[2].revents != 0) {
        return WaitResult::timed_out;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return WaitResult::output_closed;
    }
    if ((fds[1].revents & POLLIN) == 0) {
        return WaitResult::timed_out;
    }
    dispatch();
    return WaitResult::notified;
}

// ---- one file's new versions ----

struct FileWatch::State : WatchListener {
    WatchHub::Impl* hub = nullptr;
    std::string path;
    Ask name;
    int wd = -1;
    // Set under the hub's lock as notifications are handed out; read without it, so the turns of
    // a resident loop never wait for a search that holds the lock.
    std::atomic<bool> gone{false};
    std::atomic<bool> new_version{false};
    std::atomic<bool> writing{false};
    std::atomic<Clock::rep> write_began{0};
    std::atomic<Clock::rep> last_write{0};
    // Counts the notifications that may mean the name names another file now.
    std::atomic<std::uint32_t> name_changes{0};
    // The folder is on a file system that only this machine changes.
    bool shows_every_change = false;
    std::function<void()> on_new_version;

    ~State() override {
        if (hub != nullptr) {
            const std::lock_guard held(hub->lock);
            --name.on->watch->keepers;
            unlink(name);
            hub->leave_watch(wd);
            hub->leave(*this);
        }
    }
    void note_new_version() {
        new_version.store(true);
        if (on_new_version) {
            on_new_version();
        }
    }
    // Only the folder's own notifications and those of the file's name come here.
    void take(const inotify_event& event) override {
        if (is_folder_event(event)) {
            if ((event.mask & k_folder_gone_events) != 0) {
                gone.store(true);
            }
            return;
        }
        if ((event.mask & k_renaming_events) != 0) {
            ++name_changes;
        }
        if ((event.mask & k_new_version_events) != 0) {
            note_new_version();
            writing.store(false);
        } else if ((event.mask & k_write_events) != 0) {
            note_write();
        }
    }
    // A writer wrote to the file now, or may have: a notification that would tell is lost or
    // not read yet, so what is read of the file now may be what a writer has only begun.
    void note_write() {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        last_write.store(now);
        if (!writing.exchange(true)) {
            write_began.store(now);
        }
    }
    // What an unread notification holds may be a writer's, or a renaming of the file.
    void fall_behind() override {
        note_write();
        ++name_changes;
    }
    // A lost one may also have been a new version.
    void lose_track() override {
        fall_behind();
        note_new_version();
    }
};

FileWatch::FileWatch() = default;

FileWatch::FileWatch(WatchHub& hub, const std::string& file_path) : state_(std::make_unique<State>()) {
    state_->path = file_path;
    WatchHub::Impl& impl = hub.impl();
    const std::lock_guard held(impl.lock);
    Watch* watch =
        impl.add(folder_of(file_path),
                 k_new_version_events | k_renaming_events | k_write_events | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR,
                 state_->wd);
    if (watch != nullptr) {
        state_->hub = &impl;
        state_->shows_every_change = watch->shows_every_change;
        ++watch->listeners;
        ++watch->keepers;
        link(state_->name, watch->entry_of(file_name_of(file_path)), *state_);
        impl.join(*state_);
    }
}

FileWatch::~FileWatch() = default;
FileWatch::FileWatch(FileWatch&&) noexcept = default;
FileWatch& FileWatch::operator=(FileWatch&&) noexcept = default;

bool FileWatch::is_active() const {
    return state_ && state_->hub != nullptr && !state_->gone.load();
}

const std::string& FileWatch::path() const {
    static const std::string k_none;
    return state_ ? state_->path : k_none;
}

bool FileWatch::write_in_progress() const {
    if (!is_active() || !state_->writing.load()) {
        return false;
    }
    const Clock::time_point last_write{Clock::duration(state_->last_write.load())};
    return Clock::now() - last_write < k_quiet_writer;
}

std::chrono::steady_clock::time_point FileWatch::write_began() const {
    return state_ ? Clock::time_point(Clock::duration(state_->write_began.load())) : Clock::time_point();
}

bool FileWatch::shows_every_change() const {
    return is_active() && state_->shows_every_change;
}

std::uint32_t FileWatch::name_changes() const {
    return state_ ? state_->name_changes.load() : 0;
}

bool FileWatch::take_new_version() {
    // A write reported after the new version still holds the next look back.
    // Looked at first: nearly always there is none, and a look costs less than an exchange.
    return state_ && state_->new_version.load() && state_->new_version.exchange(false);
}

void FileWatch::on_new_version(std::function<void()> wake) {
    if (!state_ || state_->hub == nullptr) {
        return;
    }
    const std::lock_guard held(state_->hub->lock);
    state_->on_new_version = std::move(wake);
}

// ---- what a search looked at ----

// A pointer with up to two flags in the low bits its alignment leaves free: a follower holds one
// word for each folder and name it follows, some ten for every stream.
template <typename T>
class Held {
public:
    static_assert(alignof(T) >= 4);
    explicit Held(T& held, unsigned flags = 0) : bits_(reinterpret_cast<std::uintptr_t>(&held) | flags) {}

    T& operator*() const { return *reinterpret_cast<T*>(bits_ & ~k_flags); }
    T* operator->() const { return &**this; }
    bool has(unsigned flag) const { return (bits_ & flag) != 0; }
    void mark(unsigned flag) { bits_ |= flag; }
    bool operator==(const Held&) const = default;

    // For the set of the names one search asked, each with its flags.
    struct Hash {
        std::size_t operator()(Held held) const noexcept { return std::hash<std::uintptr_t>{}(held.bits_); }
    };

private:
    static constexpr std::uintptr_t k_flags = 3;
    std::uintptr_t bits_;
};

// The flags of a followed folder.
enum : unsigned {
    // Every name of it counts: the search listed it.
    k_listed = 1,
    // Writes to its files are reported too.
    k_writes_watched = 2,
};
// The flag of a followed name: the search read the file it names, so a write to it counts.
constexpr unsigned k_read = 1;

struct SearchFollower::State {
    // What the running search found on its walks; dropped when it ends.
    struct Walks {
        // Folder path as a walk reached it: its place in `folders`.
        std::unordered_map<std::string, std::size_t> watched;
        // Paths the walks found: a folder (empty) or a link (its target).
        std::unordered_map<std::string, std::string> walked;
        // The names this search followed, each with its flag.
        std::unordered_set<Held<NameEntry>, Held<NameEntry>::Hash> asked;
        // The folders this search used.
        std::unordered_set<const Watch*> used;
    };
    // What changed since the last round the follower took in.
    struct News {
        // A followed name or folder: the walks may lead elsewhere now.
        bool renamed = false;
        // A file the search read.
        bool written = false;
        // A followed folder it did not list took too many notifications for names nobody asked for.
        bool noisy = false;

        bool any() const { return renamed || written || noisy; }
    };
    enum class Follow { name, file, folder };

    WatchHub::Impl* hub = nullptr;
    // The watched folders the searches used, each holding one of the watch's listeners.
    std::vector<Held<Watch>> folders;
    // The names (and files) the searches followed, in those folders, each holding a share of its entry.
    std::vector<Held<NameEntry>> names;
    std::unique_ptr<Walks> walks;
    // The hub's last dispatch round whose changes have been taken into `changed` and `stale`.
    // Changed, like `folders` and `names`, only by the follower's own calls, which a loop never
    // makes beside its search_changed(), and by that call under a loop, on the loop's thread.
    std::uint64_t seen = 0;
    // Read without the lock under a loop, as are `following` and `changed`.
    std::atomic<std::uint64_t> mounts_at_search{0};
    // The running or last search is being followed.
    std::atomic<bool> following{false};
    // Something the search looked at may have changed.
    std::atomic<bool> changed{true};
    // A name changed: the walks may lead elsewhere now.
    bool stale = false;
    // Small, as every stream holds them: they count to k_max_changing_searches and k_unfollowed_searches.
    std::uint8_t changing_searches = 0;
    std::uint8_t unfollowed_left = 0;

    ~State() {
        if (hub != nullptr) {
            const std::lock_guard held(hub->lock);
            release_all();
        }
    }

    // What the hub stamped on what the follower follows since the round it last took in.
    News news() const;
    // Takes in what changed since the last round taken in. Made first by every call that changes
    // what the follower holds or answers from it, so each change counts from the round it was
    // asked for on, as if the hub had told it then.
    void take_news();
    void lose_track() { changed = stale = true; }

    void begin();
    void end();
    // Drops every watch: the search is no longer followed for the next searches.
    void give_up() {
        release_all();
        following = false;
        changed = true;
        unfollowed_left = k_unfollowed_searches;
    }
    // Lets go of the follower's hold of the folder's watch.
    void leave(Held<Watch> folder) {
        if (folder.has(k_listed)) {
            --folder->keepers;
        }
        hub->leave_watch(folder->wd);
    }
    void release_all() {
        walks.reset();
        for (Held<NameEntry> name : names) {
            name->watch->let_go(*name);
        }
        names = {};
        for (Held<Watch> folder : folders) {
            leave(folder);
        }
        folders = {};
        stale = false;
    }
    void follow(std::string_view path, Follow what) {
        take_news();
        if (following && walks) {
            walk(std::string(without_final_slashes(path)), what, 0);
        }
    }
    void walk(const std::string& path, Follow what, int links);
    // Follows every name of the folder the walk ended at, when a folder was to be followed.
    void follow_all_names_if(Follow what, const std::string& path) {
        if (what != Follow::folder) {
            return;
        }
        const std::optional<std::size_t> place = folder_at(path);
        if (place && !folders[*place].has(k_listed)) {
            folders[*place].mark(k_listed);
            ++folders[*place]->keepers;
        }
    }
    // Follows `name` in the folder at `place`, with `flags`, once.
    void ask(std::size_t place, std::string_view name, unsigned flags);
    // The place in `folders` of the folder at `path`, watching it first when new; nothing when it
    // cannot be watched.
    std::optional<std::size_t> folder_at(const std::string& path, std::uint32_t events = k_search_folder_events);
    // The place in `folders` of `watch`; nothing when the follower does not hold it.
    std::optional<std::size_t> place_of(const Watch& watch) const {
        const auto found =
            std::find_if(folders.begin(), folders.end(), [&](Held<Watch> folder) { return &*folder == &watch; });
        return found == folders.end() ? std::nullopt : std::optional(static_cast<std::size_t>(found - folders.begin()));
    }
    // What `path` is, taken from the walks of this search or looked at now: "" for a folder, the
    // target of a link, nothing for anything else.
    std::optional<std::string> kind_of(const std::string& path);
};

SearchFollower::State::News SearchFollower::State::news() const {
    News news;
    news.renamed = hub->lost > seen;
    for (const Held<Watch> folder : folders) {
        // In a folder it listed every name counts, so a busy one is a change there, not noise.
        const bool listed = folder.has(k_listed);
        news.renamed = news.renamed || folder->folder_changed > seen || (listed && folder->any_name_changed > seen);
        news.noisy = news.noisy || (!listed && folder->turned_noisy > seen);
    }
    for (const Held<NameEntry> name : names) {
        news.renamed = news.renamed || name->renamed > seen;
        news.written = news.written || (name.has(k_read) && name->written > seen);
    }
    return news;
}

void SearchFollower::State::take_news() {
    if (seen == hub->rounds) {
        return;
    }
    const News news = this->news();
    seen = hub->rounds;
    if (news.renamed) {
        lose_track();
    }
    if (news.written) {
        changed = true;
    }
    if (news.noisy) {
        give_up();
    }
}

void SearchFollower::State::ask(std::size_t place, std::string_view name, unsigned flags) {
    NameEntry& entry = folders[place]->entry_of(name);
    const Held<NameEntry> held(entry, flags);
    if (!walks->asked.insert(held).second) {
        return;
    }
    if (std::find(names.begin(), names.end(), held) == names.end()) {
        ++entry.holders;
        names.push_back(held);
    }
}

std::optional<std::size_t> SearchFollower::State::folder_at(const std::string& path, std::uint32_t events) {
    if (!following) {
        return std::nullopt;
    }
    const auto known = walks->watched.find(path);
    if (known != walks->watched.end() && events == k_search_folder_events) {
        walks->used.insert(&*folders[known->second]);
        return known->second;
    }
    int wd = -1;
    Watch* watch = hub->add(path, events, wd);
    if (watch == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) {
            // Gone since the walk looked at it: the search looked at a changing path.
            lose_track();
        } else {
            // No watch left, or no access: the search cannot be followed.
            give_up();
        }
        return std::nullopt;
    }
    std::optional<std::size_t> place = place_of(*watch);
    if (!watch->shows_every_change || (!place && folders.size() >= k_max_search_folders)) {
        // Another machine may change the folder unseen, or following costs more than searching:
        // the search is run at every round instead.
        hub->drop_if_unused(wd);
        give_up();
        return std::nullopt;
    }
    if (!place) {
        place = folders.size();
        folders.emplace_back(*watch);
        ++watch->listeners;
    }
    const bool moved = std::any_of(folders.begin(), folders.end(),
                                   [&](Held<Watch> other) { return &*other != watch && other->path == path; });
    if (moved || (known != walks->watched.end() && known->second != *place)) {
        // Another folder is at the path since it was first watched.
        lose_track();
    }
    walks->watched[path] = *place;
    walks->used.insert(watch);
    return place;
}

std::optional<std::string> SearchFollower::State::kind_of(const std::string& path) {
    if (const auto known = walks->walked.find(path); known != walks->walked.end()) {
        return known->second;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    std::string kind;
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
            return std::nullopt;
        }
        kind.assign(target, static_cast<std::size_t>(length));
    } else if (!S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    walks->walked.emplace(path, kind);
    return kind;
}

void SearchFollower::State::walk(const std::string& path, Follow what, int links) {
    if (path.empty() || links > k_max_links) {
        lose_track();
        return;
    }
    // From the top down, every folder on the way is watched for the name taken in it before the
    // name is looked at, so a folder renamed or replaced anywhere on the way, or a link on it
    // pointed elsewhere, is seen.
    std::string folder = path.front() == '/' ? "/" : ".";
    std::size_t at = 0;
    for (;;) {
        at = path.find_first_not_of('/', at);
        if (at == std::string::npos) {
            follow_all_names_if(what, folder);
            return;
        }
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view name = std::string_view(path).substr(at, end - at);
        at = end;
        const bool last = path.find_first_not_of('/', at) == std::string::npos;
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            // Where ".." leads after a link is not what the written path shows.
            lose_track();
            return;
        }
        const std::optional<std::size_t> holder = folder_at(folder);
        if (!holder) {
            return;
        }
        if (last && what == Follow::file) {
            ask(*holder, name, k_read);
            if (!folders[*holder].has(k_writes_watched)) {
                if (!folder_at(folder, k_search_folder_events | k_content_events)) {
                    return;
                }
                folders[*holder].mark(k_writes_watched);
            }
        } else {
            ask(*holder, name, 0);
        }
        const std::string inner = inside(folder, name);
        const std::optional<std::string> kind = kind_of(inner);
        if (!kind) {
            return;
        }
        if (!kind->empty()) {
            // A link: its target is walked in its place, with the rest of the path after it.
            std::string target = kind->front() == '/' ? *kind : inside(folder, *kind);
            if (!last) {
                target += path.substr(at);
            }
            walk(target, what, links + 1);
            return;
        }
        folder = inner;
        if (last) {
            follow_all_names_if(what, folder);
            return;
        }
    }
}

void SearchFollower::State::begin() {
    hub->dispatch();
    take_news();
    changing_searches = stale ? changing_searches + 1 : 0;
    if (unfollowed_left > 0) {
        --unfollowed_left;
        following = false;
        changed = true;
        return;
    }
    if (changing_searches >= k_max_changing_searches) {
        changing_searches = 0;
        give_up();
        --unfollowed_left;
        return;
    }
    if (stale) {
        release_all();
    }
    following = hub->is_active();
    changed = !following;
    walks = following ? std::make_unique<Walks>() : nullptr;
    mounts_at_search = hub->mount_change_count();
}

void SearchFollower::State::end() {
    take_news();
    if (!following || !walks) {
        walks.reset();
        return;
    }
    // Names and watches the search no longer used are released, the names first since they
    // belong to the watches; every name it asked is in a folder it used.
    std::erase_if(names, [&](Held<NameEntry> name) {
        if (walks->asked.contains(name)) {
            return false;
        }
        name->watch->let_go(*name);
        return true;
    });
    std::erase_if(folders, [&](Held<Watch> folder) {
        if (walks->used.contains(&*folder)) {
            return false;
        }
        leave(folder);
        return true;
    });
    // Kept for as long as the stream lives: no room for what a later search may not need.
    folders.shrink_to_fit();
    names.shrink_to_fit();
    walks.reset();
}

SearchFollower::SearchFollower() = default;

SearchFollower::SearchFollower(WatchHub& hub) : state_(std::make_unique<State>()) {
    state_->hub = &hub.impl();
    const std::lock_guard held(state_->hub->lock);
    // Only what changes from now on counts.
    state_->seen = state_->hub->rounds;
}

SearchFollower::~SearchFollower() = default;
SearchFollower::SearchFollower(SearchFollower&&) noexcept = default;
SearchFollower& SearchFollower::operator=(SearchFollower&&) noexcept = default;

void SearchFollower::begin_search() {
    if (state_) {
        const std::lock_guard held(state_->hub->lock);
        state_->begin();
    }
}

void SearchFollower::follow_name(const std::string& path) {
    if (state_) {
        const std::lock_guard held(state_->hub->lock);
        state_->follow(path, State::Follow::name);
    }
}

void SearchFollower::follow_file(const std::string& path) {
    if (state_) {
        const std::lock_guard held(state_->hub->lock);
        state_->follow(path, State::Follow::file);
    }
}

void SearchFollower::follow_folder(const std::string& folder) {
    if (state_) {
        const std::lock_guard held(state_->hub->lock);
        state_->follow(folder, State::Follow::folder);
    }
}

void SearchFollower::follow_nothing() {
    if (state_) {
        const std::lock_guard held(state_->hub->lock);
        state_->changed = true;
    }
}

void SearchFollower::end_search() {
    if (state_) {
        const std::lock_guard held(state_->hub->lock);
        state_->end();
    }
}

bool SearchFollower::search_changed() {
    if (!state_) {
        return true;
    }
    WatchHub::Impl& hub = *state_->hub;
    if (hub.loop_dispatches) {
        // The loop hands out the notifications and looks at the mounts: the flags and the rounds
        // stamped tell all, and a turn need not wait for a search that holds the lock.
        if (!state_->following || state_->changed || hub.backlog ||
            hub.mount_changes.load() != state_->mounts_at_search.load()) {
            return true;
        }
        // No round since the last taken in stamped anything: an idle stream looks at nothing more.
        if (hub.stamped.load() <= state_->seen) {
            return false;
        }
        if (state_->news().any()) {
            return true;
        }
        // Nothing held changed up to this round, and only the loop's thread hands out rounds: the
        // next ask reads only what comes later.
        state_->seen = hub.rounds.load();
        return false;
    }
    const std::lock_guard held(hub.lock);
    state_->take_news();
    if (!state_->following) {
        return true;
    }
    // Notifications left unread may hold a change.
    const bool all_read = hub.all_handed_out();
    state_->take_news();
    if (hub.mount_change_count() != state_->mounts_at_search) {
        state_->changed = true;
    }
    return !all_read || !state_->following || state_->changed;
}

std::size_t SearchFollower::watched_folders() const {
    if (!state_) {
        return 0;
    }
    const std::lock_guard held(state_->hub->lock);
    state_->take_news();
    return state_->folders.size();
}
