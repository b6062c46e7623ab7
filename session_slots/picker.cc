#include "picker.h"

#include <array>
#include <cstdint>

#include "locate_context.h"
#include "platform.h"

#include "stage_looks.h"

namespace {

// Files whose modification shows that a session is still in use, besides its meta.json.
constexpr std::array<std::string_view, 5> k_activity_files = {
    "session.log", "infobox.json", "stats.json", "conversation.json", "events.jsonl"};

// The best session of one kind seen so far.
struct BestSession {
    std::string name;
    std::int64_t score = -1;

    // Strictly greater only, so the candidate listed first keeps a tie.
    void offer(std::string_view candidate, std::int64_t candidate_score) {
        if (candidate_score > score) {
            name.assign(cut_to_capacity(candidate, k_name_capacity));
            score = candidate_score;
        }
    }
    bool empty() const { return name.empty(); }
};

// True when the session records a cwd that still exists and is not `worktree`: it belongs
// to another checkout. A cwd that no longer exists may come from another machine.
bool belongs_elsewhere(const LocateContext& context, const MetaFields& meta, std::string_view worktree) {
    const std::string& cwd = meta.cwd;
    return !cwd.empty() && !same_path(cwd, worktree) && context.exists(cwd);
}

// Latest modification time among meta.json (given) and the activity files that exist.
std::int64_t activity_score(const LocateContext& context, const std::string& session_dir, std::int64_t meta_mtime) {
    std::int64_t score = meta_mtime;
    for (std::string_view file : k_activity_files) {
        const auto status = context.status(join_slash(session_dir, file));
        if (status && status->mtime_seconds > score) {
            score = status->mtime_seconds;
        }
    }
    return score;
}

}  // namespace

TmuxMatch tmux_session_match(const std::optional<MetaFields>& meta, std::string_view id) {
    if (!meta || id.empty() || meta->tmux_session.empty()) {
        return TmuxMatch::unnamed;
    }
    return meta->tmux_session == id ? TmuxMatch::this_id : TmuxMatch::other_id;
}

std::optional<SessionLocation> pick_session(LocateContext& context, std::string_view worktree, std::string_view id) {
    std::string sessions_dir(cut_to_capacity(sessions_dir_in(worktree), k_path_capacity));
    auto listing = context.list(sessions_dir);
    context.listing(sessions_dir, listing.is_open());
    if (!listing.is_open()) {
        return std::nullopt;
    }
    // Half of what is left, so a picked worktree's files cannot use up what the stages after need.
    const MetaShare share(context, context.meta_bytes_for_shares() / 2);
    BestSession best_match;
    BestSession best_other;
    const char* entry = nullptr;
    while (!context.cut_short() && (entry = listing.next_name()) != nullptr) {
        if (entry[0] == '.') {
            continue;
        }
        const std::string session_dir = join_slash(sessions_dir, entry);
        const std::string meta_path = join_slash(session_dir, "meta.json");
        const auto meta_status = context.status(meta_path);
        if (!meta_status) {
            context.passed_over(session_dir, "no meta.json");
            continue;
        }
        // Without its meta.json nothing tells whether the session belongs to another tmux
        // session or checkout, so it is no candidate.
        const MetaRead meta = context.read_meta_json(meta_path);
        if (!meta.fields) {
            if (meta.beyond_share) {
                context.passed_over(session_dir,
                                    "its meta.json is not read: larger than what is left of the pick's share");
            } else {
                context.unreadable_file(meta_path, LastLink::followed, k_max_meta_size, "not read: no candidate");
            }
            continue;
        }
        if (belongs_elsewhere(context, *meta.fields, worktree)) {
            context.passed_over(session_dir, "its recorded cwd is another worktree that exists");
            continue;
        }
        const TmuxMatch match = tmux_session_match(meta.fields, id);
        if (match == TmuxMatch::other_id) {
            context.passed_over(session_dir, "its meta.json names another tmux session");
            continue;
        }
        const std::int64_t score = activity_score(context, session_dir, meta_status->mtime_seconds);
        if (SearchTrace* trace = context.trace()) {
            trace->note(session_dir, std::string(match == TmuxMatch::this_id ? "names the id as its tmux session"
                                                                              : "names no tmux session") +
                                         ", last active at " + std::to_string(score));
        }
        (match == TmuxMatch::this_id ? best_match : best_other).offer(entry, score);
    }
    if (context.cut_short()) {
        return std::nullopt;
    }
    if (share.ran_out()) {
        // What was read may not hold the session a whole read would choose.
        context.passed_over(sessions_dir,
                            "its meta.json files do not all fit in the pick's share of the 64 MiB a "
                            "search may read");
        return std::nullopt;
    }
    // A session that names the id as its tmux session wins over any fresher unnamed one.
    const BestSession& choice = best_match.empty() ? best_other : best_match;
    if (choice.empty()) {
        context.passed_over(sessions_dir, "no usable session");
        return std::nullopt;
    }
    context.note("picked", choice.name);
    return SessionLocation{std::move(sessions_dir), choice.name};
}
