// Notifications through one inotify descriptor per hub; the hub hands each notification to the
// watchers that asked for its watch, and waits with poll(2) on it, standard output and the stop.
#include "file_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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

}  // namespace

// Takes the notifications of the watches it asked the hub for.
struct WatchListener {
    virtual ~WatchListener() = default;
    // One notification of a watch it asked for; `alone` when no other listener asked for that
    // watch. True when it wants settle() once this round of notifications is handed out.
    virtual bool take(const inotify_event& event, bool alone) = 0;
    // Notifications were lost: the queue overflowed.
    virtual void lose_track() = 0;
    // Acts on what the last round told it, now that the hub may be changed again.
    virtual void settle() {}
};

struct WatchHub::Impl {
    // A resident loop shares one hub among its streams while their searches run on other
    // threads: every entry point from outside takes this lock, nothing inside takes it again.
    std::mutex lock;
    FileDescriptor notifications;
    // The mount table: poll(2) reports a mount or unmount anywhere, which no watch sees.
    FileDescriptor mounts;
    std::uint64_t mount_changes = 0;
    std::vector<WatchListener*> members;
    std::unordered_map<int, std::vector<WatchListener*>> listeners;

    bool is_active() const { return notifications.is_open(); }
    void join(WatchListener& listener) { members.push_back(&listener); }
    void leave(WatchListener& listener) { std::erase(members, &listener); }
    // Watches `folder` for `events` on behalf of `listener`, adding to what others asked of the
    // same folder; the watch number, or -1 with errno set.
    int add(WatchListener& listener, const std::string& folder, std::uint32_t events);
    // Drops `listener` from the watch `wd`; the watch goes with its last listener.
    void remove(WatchListener& listener, int wd);
    // Hands out the notifications waiting; false when some were left unread.
    bool dispatch();
    // How many changes of the mount table have been seen so far.
    std::uint64_t mount_change_count();
};

int WatchHub::Impl::add(WatchListener& listener, const std::string& folder, std::uint32_t events) {
    if (!is_active()) {
        errno = ENOSYS;
        return -1;
    }
    const int wd = ::inotify_add_watch(notifications.get(), folder.c_str(), events | IN_MASK_ADD);
    if (wd >= 0) {
        std::vector<WatchListener*>& of_watch = listeners[wd];
        if (std::find(of_watch.begin(), of_watch.end(), &listener) == of_watch.end()) {
            of_watch.push_back(&listener);
        }
    }
    return wd;
}

void WatchHub::Impl::remove(WatchListener& listener, int wd) {
    const auto found = listeners.find(wd);
    if (found == listeners.end()) {
        return;
    }
    std::erase(found->second, &listener);
    if (found->second.empty()) {
        ::inotify_rm_watch(notifications.get(), wd);
        listeners.erase(found);
    }
}

bool WatchHub::Impl::dispatch() {
    if (!is_active()) {
        return true;
    }
    std::vector<WatchListener*> to_settle;
    alignas(inotify_event) char buffer[4096];
    bool all_read = false;
    for (int reads = 0; reads < k_max_event_reads && !all_read; ++reads) {
        const ssize_t length = ::read(notifications.get(), buffer, sizeof buffer);
        all_read = length <= 0;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                for (WatchListener* member : members) {
                    member->lose_track();
                }
                continue;
            }
            const auto found = listeners.find(event->wd);
            if (found == listeners.end()) {
                continue;
            }
            const bool alone = found->second.size() == 1;
            for (WatchListener* listener : found->second) {
                if (listener->take(*event, alone) &&
                    std::find(to_settle.begin(), to_settle.end(), listener) == to_settle.end()) {
                    to_settle.push_back(listener);
                }
            }
            if ((event->mask & IN_IGNORED) != 0) {
                // The system dropped the watch itself (its folder is gone).
                listeners.erase(found);
            }
        }
    }
    for (WatchListener* listener : to_settle) {
        listener->settle();
    }
    return all_read;
}

std::uint64_t WatchHub::Impl::mount_change_count() {
    if (mounts.is_open()) {
        pollfd table{mounts.get(), POLLPRI, 0};
        if (::poll(&table, 1, 0) > 0 && (table.revents & (POLLPRI | POLLERR)) != 0) {
            ++mount_changes;
        }
    }
    return mount_changes;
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
    std::string name;
    int wd = -1;
    bool gone = false;
    bool new_version = false;
    bool writing = false;
    Clock::time_point last_write;
    std::function<void()> on_new_version;

    ~State() override {
        if (hub != nullptr) {
            const std::lock_guard held(hub->lock);
            hub->remove(*this, wd);
            hub->leave(*this);
        }
    }
    void note_new_version() {
        new_version = true;
        if (on_new_version) {
            on_new_version();
        }
    }
    bool take(const inotify_event& event, bool) override {
        if (is_folder_event(event)) {
            gone = gone || (event.mask & k_folder_gone_events) != 0;
            return false;
        }
        if (name != event.name) {
            return false;
        }
        if ((event.mask & k_new_version_events) != 0) {
            note_new_version();
            writing = false;
        } else if ((event.mask & k_write_events) != 0) {
            writing = true;
            last_write = Clock::now();
        }
        return false;
    }
    void lose_track() override { note_new_version(); }
};

FileWatch::FileWatch() = default;

FileWatch::FileWatch(WatchHub& hub, const std::string& file_path) : state_(std::make_unique<State>()) {
    state_->path = file_path;
    state_->name = file_name_of(file_path);
    WatchHub::Impl& impl = hub.impl();
    const std::lock_guard held(impl.lock);
    state_->wd = impl.add(*state_, folder_of(file_path),
                          k_new_version_events | k_write_events | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (state_->wd >= 0) {
        state_->hub = &impl;
        impl.join(*state_);
    }
}

FileWatch::~FileWatch() = default;
FileWatch::FileWatch(FileWatch&&) noexcept = default;
FileWatch& FileWatch::operator=(FileWatch&&) noexcept = default;

bool FileWatch::is_active() const {
    if (!state_ || state_->hub == nullptr) {
        return false;
    }
    const std::lock_guard held(state_->hub->lock);
    return !state_->gone;
}

const std::string& FileWatch::path() const {
    static const std::string k_none;
    return state_ ? state_->path : k_none;
}

bool FileWatch::write_in_progress() const {
    if (!state_ || state_->hub == nullptr) {
        return false;
    }
    const std::lock_guard held(state_->hub->lock);
    return !state_->gone && state_->writing && Clock::now() - state_->last_write < k_quiet_writer;
}

bool FileWatch::take_new_version() {
    if (!state_) {
        return false;
    }
    // Without a hub nothing sets the flag, and nothing else touches it.
    std::unique_lock<std::mutex> held;
    if (state_->hub != nullptr) {
        held = std::unique_lock(state_->hub->lock);
    }
    // A write reported after the new version still holds the next look back.
    return std::exchange(state_->new_version, false);
}

void FileWatch::on_new_version(std::function<void()> wake) {
    if (!state_ || state_->hub == nullptr) {
        return;
    }
    const std::lock_guard held(state_->hub->lock);
    state_->on_new_version = std::move(wake);
}

// ---- what a search looked at ----

struct SearchFollower::State : WatchListener {
    // A watched folder and the names in it that the search looked at.
    struct Folder {
        bool all_names = false;
        // Writes to the folder's files are reported too.
        bool writes_watched = false;
        std::unordered_set<std::string> names;
        // Names whose file's content the search read.
        std::unordered_set<std::string> files;
        // The last search that used the folder.
        std::uint64_t used = 0;
    };
    enum class Follow { name, file, folder };

    WatchHub::Impl* hub = nullptr;
    std::unordered_map<int, Folder> folders;
    // Folder path as a walk reached it: its watch number.
    std::unordered_map<std::string, int> watched;
    // Paths the walks found: a folder (empty) or a link (its target).
    std::unordered_map<std::string, std::string> walked;
    std::uint64_t search = 0;
    std::uint64_t mounts_at_search = 0;
    // The running or last search is being followed.
    bool following = false;
    // Something the search looked at may have changed.
    bool changed = true;
    // A name changed: the walks may lead elsewhere now.
    bool stale = false;
    unsigned changing_searches = 0;
    unsigned unfollowed_left = 0;
    unsigned noise = 0;
    Clock::time_point noise_since;

    ~State() override {
        if (hub != nullptr) {
            const std::lock_guard held(hub->lock);
            release_all();
            hub->leave(*this);
        }
    }

    bool take(const inotify_event& event, bool alone) override;
    void lose_track() override { changed = stale = true; }
    void settle() override {
        if (noise >= k_noise_limit) {
            give_up();
        }
    }

    void begin(bool forget);
    void end();
    // Drops every watch: the search is no longer followed for the next searches.
    void give_up() {
        release_all();
        following = false;
        changed = true;
        unfollowed_left = k_unfollowed_searches;
    }
    void release_all() {
        for (const auto& [wd, folder] : folders) {
            hub->remove(*this, wd);
        }
        folders.clear();
        watched.clear();
        walked.clear();
        stale = false;
    }
    // Counts a notification for a name the search did not look at; true once a second holds too
    // many of them.
    bool count_noise() {
        const Clock::time_point now = Clock::now();
        if (now - noise_since > k_noise_window) {
            noise_since = now;
            noise = 0;
        }
        return ++noise == k_noise_limit;
    }
    void follow(std::string_view path, Follow what) {
        if (following) {
            walk(std::string(without_final_slashes(path)), what, 0);
        }
    }
    void walk(const std::string& path, Follow what, int links);
    // Watches every name of the folder the walk ended at, when a folder was to be followed.
    void follow_all_names_if(Follow what, const std::string& folder) {
        if (what != Follow::folder) {
            return;
        }
        if (Folder* listed = folder_at(folder)) {
            listed->all_names = true;
        }
    }
    // The watched entry of the folder at `path`, watching it first when new; nothing when it
    // cannot be watched.
    Folder* folder_at(const std::string& path, std::uint32_t events = k_search_folder_events);
    // What `path` is, taken from the walks of this follow or looked at now: "" for a folder, the
    // target of a link, nothing for anything else.
    std::optional<std::string> kind_of(const std::string& path);
};

bool SearchFollower::State::take(const inotify_event& event, bool alone) {
    const auto found = folders.find(event.wd);
    if (found == folders.end()) {
        return false;
    }
    if (is_folder_event(event)) {
        // The folder itself was changed, moved, removed or unmounted.
        lose_track();
        return false;
    }
    const Folder& folder = found->second;
    const std::string name(event.name);
    const bool is_file = folder.files.count(name) != 0;
    if (!folder.all_names && !is_file && folder.names.count(name) == 0) {
        // A write to another file of a folder shared with a file watch costs this follower nothing.
        return ((event.mask & k_name_events) != 0 || alone) && count_noise();
    }
    if ((event.mask & k_name_events) != 0) {
        lose_track();
    } else if (is_file && (event.mask & k_content_events) != 0) {
        changed = true;
    }
    return false;
}

SearchFollower::State::Folder* SearchFollower::State::folder_at(const std::string& path, std::uint32_t events) {
    if (!following) {
        return nullptr;
    }
    const auto known = watched.find(path);
    if (known != watched.end() && events == k_search_folder_events) {
        Folder& folder = folders[known->second];
        folder.used = search;
        return &folder;
    }
    const int wd = hub->add(*this, path, events);
    if (wd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            // Gone since the walk looked at it: the search looked at a changing path.
            lose_track();
        } else {
            // No watch left, or no access: the search cannot be followed.
            give_up();
        }
        return nullptr;
    }
    if (folders.count(wd) == 0 && folders.size() >= k_max_search_folders) {
        hub->remove(*this, wd);
        give_up();
        return nullptr;
    }
    if (known != watched.end() && known->second != wd) {
        // Another folder is at the path since it was first watched.
        lose_track();
    }
    watched[path] = wd;
    Folder& folder = folders[wd];
    folder.used = search;
    return &folder;
}

std::optional<std::string> SearchFollower::State::kind_of(const std::string& path) {
    if (const auto known = walked.find(path); known != walked.end()) {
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
    walked.emplace(path, kind);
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
        Folder* holder = folder_at(folder);
        if (holder == nullptr) {
            return;
        }
        if (last && what == Follow::file) {
            holder->files.emplace(name);
            if (!holder->writes_watched) {
                if (folder_at(folder, k_search_folder_events | k_content_events) == nullptr) {
                    return;
                }
                holder->writes_watched = true;
            }
        } else {
            holder->names.emplace(name);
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

void SearchFollower::State::begin(bool forget) {
    hub->dispatch();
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
    if (forget || stale) {
        release_all();
    }
    following = hub->is_active();
    changed = !following;
    ++search;
    mounts_at_search = hub->mount_change_count();
}

void SearchFollower::State::end() {
    if (!following) {
        return;
    }
    // Watches the search no longer used are released.
    for (auto folder = folders.begin(); folder != folders.end();) {
        if (folder->second.used == search) {
            ++folder;
            continue;
        }
        const int wd = folder->first;
        hub->remove(*this, wd);
        std::erase_if(watched, [wd](const auto& entry) { return entry.second == wd; });
        folder = folders.erase(folder);
        // What the walks found below an unwatched folder may change unseen from now on.
        walked.clear();
    }
}

SearchFollower::SearchFollower() = default;

SearchFollower::SearchFollower(WatchHub& hub) : state_(std::make_unique<State>()) {
    state_->hub = &hub.impl();
    const std::lock_guard held(state_->hub->lock);
    state_->hub->join(*state_);
}

SearchFollower::~SearchFollower() = default;
SearchFollower::SearchFollower(SearchFollower&&) noexcept = default;
SearchFollower& SearchFollower::operator=(SearchFollower&&) noexcept = default;

void SearchFollower::begin_search(bool forget) {
    if (state_) {
        const std::lock_guard held(state_->hub->lock);
        state_->begin(forget);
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
    const std::lock_guard held(state_->hub->lock);
    if (!state_->following) {
        return true;
    }
    // Notifications left unread may hold a change.
    const bool all_read = state_->hub->dispatch();
    if (state_->hub->mount_change_count() != state_->mounts_at_search) {
        state_->changed = true;
    }
    return !all_read || !state_->following || state_->changed;
}

std::size_t SearchFollower::watched_folders() const {
    if (!state_) {
        return 0;
    }
    const std::lock_guard held(state_->hub->lock);
    return state_->folders.size();
}
