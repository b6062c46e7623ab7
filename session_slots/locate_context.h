// What the locator keeps for the life of one process: the settings it reads once, the tool
// paths, the configuration tool's answers, the session-roots storage, the listings of the
// code-base folders, the trace, and the state of the locate that runs. The stream builds one for
// its whole life, explain mode one for its one locate.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capacities.h"
#include "file_watch.h"
#include "platform.h"
#include "search_trace.h"
#include "session_paths.h"
#include "session_roots.h"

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

// Listings of folders that are reused while the folder itself is unchanged.
class FolderListings {
public:
    // The visible names of `folder`: the listing taken before, when the folder has the same
    // identity and modification time and that listing is safe to reuse; else a new listing.
    // Valid until the next call.
    const FolderNames& names_in(const std::string& folder);

private:
    struct Kept {
        std::string folder;
        FolderNames listing;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t mtime_seconds = 0;
        std::int64_t mtime_nanoseconds = 0;
        bool reusable = false;
    };
    Kept& kept_for(const std::string& folder);
    std::vector<Kept> kept_;
};

class LocateContext {
public:
    // `trace` (may be null) listens to every locate; while one listens, nothing on disk is changed.
    explicit LocateContext(SearchTrace* trace = nullptr) : trace_(trace) {}
    LocateContext(const LocateContext&) = delete;
    LocateContext& operator=(const LocateContext&) = delete;

    // ---- settings, each read at most once ----

    // The environment variable `name` as first read by this context; nothing when unset or empty.
    std::optional<std::string_view> setting(std::string_view name);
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
    void follow_in(SearchFollower* follower) { follow_ = follower != nullptr ? follower : &no_follower_; }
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

    // Starts a locate: from now on the meta.json files read are charged to an allowance of 64 MiB.
    void begin_locate();
    // Ends it: outside a locate only a stop cuts a search short.
    void end_locate();
    // True when the running locate must end now as not found: less is left of its meta.json
    // allowance than one meta.json may take, or a stop was asked for.
    bool cut_short() const;
    // The meta.json at `path`, a link followed: every byte of a regular file of at most 256 KiB,
    // charged to the running locate. Nothing when it is no regular file, is larger, cannot be
    // read, or the locate is cut short.
    std::optional<std::string> read_meta_json(const std::string& path);
    // The worktree the registry stage named in this locate: what the cwd scan matches against.
    void set_registry_worktree(std::optional<std::string> worktree) { registry_worktree_ = std::move(worktree); }
    const std::optional<std::string>& registry_worktree() const { return registry_worktree_; }

private:
    struct Setting {
        std::string name;
        std::optional<std::string> value;
    };
    struct ConfigAnswer {
        std::string key;
        std::string value;
        bool found = false;
    };
    void remember_answer(std::string_view key, std::string_view value);

    SearchTrace* trace_;
    // A deque, so the views handed out stay valid while later settings are added.
    std::deque<Setting> settings_;
    std::optional<std::string> tmux_tool_;
    std::optional<std::string> config_tool_;
    std::array<ConfigAnswer, 8> answers_;
    std::size_t answer_count_ = 0;
    std::optional<std::string> home_sessions_dir_;
    std::optional<std::string> default_code_base_list_;
    SessionRoots roots_;
    SessionRoots waiting_roots_;
    FolderListings listings_;
    // Bytes of meta.json the running locate may still read; nothing outside a locate.
    std::optional<std::size_t> meta_bytes_left_;
    std::optional<std::string> registry_worktree_;
    // Follows nothing: what the looks tell when no stream follows them.
    SearchFollower no_follower_;
    SearchFollower* follow_ = &no_follower_;
};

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
