// What the locator keeps for the life of one process: the settings it reads once, the tool
// paths, the configuration tool's answers, the session-roots storage, the listings of the
// code-base folders, the trace, and the state of the locate that runs. The stream builds one for
// its whole life, explain mode one for its one locate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capacities.h"
#include "file_watch.h"
#include "platform.h"
#include "request_scope.h"
#include "search_trace.h"
#include "session_paths.h"
#include "session_roots.h"

// A meta.json as a locate reads it.
struct MetaRead {
    std::optional<MetaFields> fields;  // nothing when it was not read or cannot be read
    bool beyond_share = false;         // not read: it is larger than what is left of the share
};

// What a stage of the locator ends with.
struct StageResult {
    enum class Then {
        next_stage,         // the next stage runs
        after_fast_stages,  // the fast stages left are skipped (a fast stage found a worktree)
        stop,               // no later stage runs: the search is cut short
    };
    // Where the session is; nothing when the stage did not find it.
    std::optional<SessionLocation> found;
    // What follows when nothing was found.
    Then then = Then::next_stage;
};

// The names of one folder, taken again only when the folder may have changed.
struct FolderNames {
    bool listed = false;             // false when the folder could not be listed
    std::vector<std::string> names;  // entries not beginning with a dot, in the platform's order
};

// The wall clock, which a test may set ahead.
using WallClock = std::chrono::system_clock::time_point (*)();

// What tells that a file or folder is unchanged since it was read: its identity, size and
// times. The status-change time is part of it, since a program can set the modification time
// back, but only the system sets the change time.
struct UnchangedMark {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
    std::int64_t ctime_seconds = 0;
    std::int64_t ctime_nanoseconds = 0;
    // False when what was read may not be reused (see marked_unchanged).
    bool reusable = false;

    // True when `status` is the status this mark was taken from, and the mark may be reused.
    bool still_matches(const FileStatus& status) const;
};

// The mark of `status`, taken just before what it marks was read at `read_at`: reusable only
// when both its times lie at least 2 s before that moment, since a change made within the same
// tick of a file time as the read would leave the time as it was, and the kept copy would hide
// it for good. Two seconds cover the coarsest timestamps (FAT's) and the clock steps between
// the kernel's file times and the wall clock.
UnchangedMark marked_unchanged(const FileStatus& status, std::chrono::system_clock::time_point read_at);

// Listings of folders that are reused while the folder itself is unchanged.
class FolderListings {
public:
    explicit FolderListings(WallClock clock = &std::chrono::system_clock::now) : clock_(clock) {}
    // The visible names of `folder`: the listing taken before, when the folder has the same
    // identity, modification time and change time and that listing is safe to reuse; else a
    // new listing. Valid until the next call.
    const FolderNames& names_in(const std::string& folder);

private:
    struct Kept {
        std::string folder;
        FolderNames listing;
        UnchangedMark mark;
    };
    Kept& kept_for(const std::string& folder);
    WallClock clock_;
    std::vector<Kept> kept_;
};

// The fields of the meta.json files read, each kept while its file is unchanged, and at most
// 4 MiB of paths and fields in all. A stream keeps one or a few for hours, so they lie in one
// array, searched through while they are few and indexed by path once they are many (a locate
// that read a folder of sessions).
class KeptMetaFields {
public:
    // The fields kept for `path` when `status` says the file is unchanged since they were read,
    // from now on marked as looked at; nothing otherwise.
    std::optional<MetaFields> take(std::string_view path, const FileStatus& status);
    // True when take(path, status) would give fields.
    bool holds(std::string_view path, const FileStatus& status) const;
    // Keeps `fields`, marked as looked at, in place of what was kept for `path`; keeps nothing for
    // it when `mark` may not be reused or the fields would pass the bound.
    void keep(std::string_view path, const MetaFields& fields, const UnchangedMark& mark);
    // Forgets the fields not looked at since the last call.
    void forget_unlooked();

private:
    // One file's fields: its path, cwd and tmux session in one string, so one allocation each.
    struct Kept {
        std::string text;
        std::uint32_t path_size = 0;
        std::uint32_t cwd_size = 0;
        UnchangedMark mark;
        bool looked_at = false;
        std::string_view path() const { return std::string_view(text).substr(0, path_size); }
        MetaFields fields() const;
    };
    const Kept* find(std::string_view path) const;
    std::size_t position_of(const Kept& kept) const { return static_cast<std::size_t>(&kept - kept_.data()); }
    void remove(std::size_t position);
    // Index by path: a table of positions in kept_ (open addressing, linear probing), empty
    // while kept_ is short enough to search through.
    std::size_t home_slot(std::string_view path) const;
    std::size_t slot_of(std::size_t position) const;
    void index(std::size_t position);
    void unindex(std::size_t slot);
    void rebuild_index();

    std::vector<Kept> kept_;
    std::vector<std::uint32_t> slots_;
    // Bytes of paths and fields in kept_.
    std::size_t kept_bytes_ = 0;
};

class LocateContext {
public:
    // `trace` (may be null) listens to every locate; while one listens, nothing on disk is changed.
    explicit LocateContext(SearchTrace* trace = nullptr, WallClock clock = &std::chrono::system_clock::now)
        : trace_(trace), clock_(clock) {}
    LocateContext(const LocateContext&) = delete;
    LocateContext& operator=(const LocateContext&) = delete;

    // ---- settings, each read at most once ----

    // The environment variable `name` as first read by this context; nothing when unset or empty.
    std::optional<std::string_view> setting(std::string_view name);
    // Reads the settings from `variables` from now on, which are fixed and outlive the context
    // (a resident feed's): read there at each ask, they are read once all the same, and the
    // context keeps no copy of them. A context with a trace keeps its own, to trace each once.
    void read_settings_from(const RequestEnvironment& variables) { fixed_variables_ = &variables; }
    // Path of kaelix-tmux, decided on the first call.
    const std::string& tmux_tool();
    // Path of kaelix-config, decided on the first call.
    const std::string& config_tool();
    // Value of `key` from the answers kept, the environment, or kaelix-config, in this order;
    // every answer, a missing one included, is kept, so the tool is asked at most once per key.
    std::optional<std::string> config_value(std::string_view key);
    // The code-base list: KAELIX_CODEBASES_DIR, TMUX_REMOTE_BASE, the same asked of kaelix-config,
    // else the platform's default list (formed once).
    std::string code_base_list();
    // <HOME or USERPROFILE>\.kaelix\sessions (platform separators) when it is a directory at the
    // first call; empty otherwise. Decided once.
    const std::string& home_sessions_dir();
    // The bot cache folder: KX_BOT_CACHE_DIR, else <LOCALAPPDATA or TEMP>\kaelix\bot-cache;
    // nothing with none set.
    std::optional<std::string> bot_cache_dir();

    // ---- storage kept between locates ----

    SessionRoots& roots() { return roots_; }
    // Roots whose directory test waits while the table is built (see the direct lookup).
    SessionRoots& waiting_roots() { return waiting_roots_; }

    // ---- looks at the disk ----
    // Every look of a stage at files and folders goes through these, so a stream can follow
    // what its search looked at and skip the next search while none of it has changed.

    // Follows the looks of the searches from now on in `watch` (null: none).
    void follow_in(SearchFollower* follower) { follow_ = follower != nullptr ? follower : &no_follower(); }
    // The search depended on something no watch sees: the next one must run.
    void follow_nothing() const;
    // Follows the name and content of a file that a stage opens by other means.
    void follow_file(const std::string& path) const { follow_->follow_file(path); }
    bool exists(const std::string& path) const;
    bool is_directory(const std::string& path) const;
    // The status of `path`, whose modification time the search goes by.
    std::optional<FileStatus> status(const std::string& path) const;
    // The visible names of `folder`, reused while it is unchanged (see FolderListings).
    const FolderNames& names_in(const std::string& folder);
    DirectoryListing list(const std::string& folder) const;
    // The first `count` bytes of the file at `path`, read as read_file_start reads it.
    std::optional<std::string> read_start(const std::string& path, std::size_t count) const;

    // ---- the trace ----

    SearchTrace* trace() const { return trace_; }
    // True when explaining: steps that would change files on disk only say what they would do.
    bool dry_run() const { return trace_ != nullptr; }
    // Shorthands for reports whose texts exist already; each does nothing unless a trace listens.
    void stage(std::string_view name) const { trace_stage(trace_, name); }
    void path(std::string_view path, bool exists, std::string_view detail = {}) const {
        trace_path(trace_, path, exists, detail);
    }
    void passed_over(std::string_view candidate, std::string_view reason) const {
        trace_passed_over(trace_, candidate, reason);
    }
    void note(std::string_view name, std::string_view value) const { trace_note(trace_, name, value); }
    void listing(std::string_view dir, bool listed) const { trace_listing(trace_, dir, listed); }
    // Why a folder or a file gave nothing, as the system tells this account; looked at only
    // while a trace listens.
    void unusable_folder(std::string_view dir, std::string_view consequence) const {
        trace_folder_problem(trace_, dir, consequence);
    }
    void unreadable_file(std::string_view path,
                         LastLink last_link,
                         std::size_t max_size,
                         std::string_view consequence) const {
        trace_file_problem(trace_, path, last_link, max_size, consequence);
    }

    // ---- the locate that runs ----

    // Starts a locate: from now on the meta.json bytes read are charged to an allowance of 64 MiB
    // (see MetaShare).
    void begin_locate();
    // Ends it, forgetting the meta.json fields kept of files this locate did not look at.
    void end_locate();
    // True when the running locate must end now as not found: a stop was asked for.
    bool cut_short() const;
    // The fields of the meta.json at `path`, a link followed, when it is a regular file of at
    // most 256 KiB that can be read. The fields read before are taken again while the file's
    // status says it is unchanged (UnchangedMark), so only a new or changed file is read, and
    // only that is charged to the running locate: to the share that is open, which a file larger
    // than what is left of it does not enter.
    MetaRead read_meta_json(const std::string& path);
    // The bytes read_meta_json(path) would charge now: nothing for a file whose fields are kept
    // and unchanged, or that it would not read.
    std::size_t meta_read_cost(const std::string& path) const;
    // What the shares of this locate may still take: the allowance left, less what the cwd
    // redirect (two meta.json files at most, charged to no share) may need.
    std::size_t meta_bytes_for_shares() const;
    // True when a file did not fit in the last share that ended: the folder was not read whole.
    bool last_share_ran_out() const { return last_share_ran_out_; }
    // The worktree the registry stage named in this locate: what the cwd scan matches against.
    void set_registry_worktree(std::optional<std::string> worktree);
    const std::optional<std::string>& registry_worktree() const;

private:
    // One setting as first read: its name, then its value when it is set, in one string, so a
    // context that holds a stream's settings for hours holds one allocation for each.
    struct Setting {
        std::string text;
        std::size_t name_size = 0;
        bool set = false;
        std::string_view name() const { return std::string_view(text).substr(0, name_size); }
        std::optional<std::string_view> value() const {
            return set ? std::optional<std::string_view>(std::string_view(text).substr(name_size)) : std::nullopt;
        }
    };
    struct ConfigAnswer {
        std::string key;
        std::string value;
        bool found = false;
    };
    // What few streams of the resident mode need (tool paths, configuration answers, settings
    // kept of their own, folder listings, a registry worktree): made on first need, so a context
    // without any costs one pointer for it.
    struct Seldom {
        explicit Seldom(WallClock clock) : listings(clock) {}
        // A list, so the views handed out stay valid while later settings are added.
        std::list<Setting> settings;
        std::optional<std::string> tmux_tool;
        std::optional<std::string> config_tool;
        // At most k_kept_config_answers, grown as keys are asked.
        std::vector<ConfigAnswer> answers;
        // Empty unless the home sessions directory was found.
        std::string home_sessions_dir;
        std::optional<std::string> default_code_base_list;
        FolderListings listings;
        std::optional<std::string> registry_worktree;
    };
    static constexpr std::size_t k_kept_config_answers = 8;
    Seldom& seldom();
    void remember_answer(std::string_view key, std::string_view value);
    // Charges `size` bytes to the allowance and the open share; false, charging nothing, when
    // they do not fit.
    bool charge_meta(std::size_t size);
    // Follows nothing: what the looks tell when no stream follows them.
    static SearchFollower& no_follower();
    friend class MetaShare;

    SearchTrace* trace_;
    WallClock clock_;
    const RequestEnvironment* fixed_variables_ = nullptr;
    std::unique_ptr<Seldom> seldom_;
    SessionRoots roots_;
    SessionRoots waiting_roots_;
    KeptMetaFields kept_meta_;
    // Bytes of meta.json the running locate may still read; they count only while a locate runs.
    std::size_t meta_bytes_left_ = 0;
    // Bytes the open share may still take; they count only while a share is open.
    std::size_t share_bytes_left_ = 0;
    bool locate_running_ = false;
    bool share_open_ = false;
    bool share_ran_out_ = false;
    bool last_share_ran_out_ = false;
    bool home_sessions_dir_decided_ = false;
    SearchFollower* follow_ = &no_follower();
};

// The part of a locate's meta.json allowance that the files of one folder (a session root, or
// the sessions folder of a picked worktree) may read, from construction to destruction, so that
// one folder's files cannot use up what the folders after it need.
class MetaShare {
public:
    MetaShare(LocateContext& context, std::size_t bytes);
    ~MetaShare();
    MetaShare(const MetaShare&) = delete;
    MetaShare& operator=(const MetaShare&) = delete;
    // True once a file did not fit in what was left: the folder is not read whole.
    bool ran_out() const { return context_.share_ran_out_; }

private:
    LocateContext& context_;
};

// Shares of `budget` bytes for folders that need `needs` bytes each: a folder gets all it needs
// when that is no more than an equal part of what the others leave, and the folders that need
// more share the rest equally (fill-to-level). Their sum is at most `budget`.
std::vector<std::size_t> fair_shares(const std::vector<std::size_t>& needs, std::size_t budget);

// One locate of `context`, from construction to destruction.
class LocateRun {
public:
    explicit LocateRun(LocateContext& context) : context_(context) { context_.begin_locate(); }
    ~LocateRun() { context_.end_locate(); }
    LocateRun(const LocateRun&) = delete;
    LocateRun& operator=(const LocateRun&) = delete;

private:
    LocateContext& context_;
};
