/*
 * Builds the table of session roots, finds the first root that holds the wanted session, and
 * settles which sessions folder to report for it. SeekingTable looks for the session while
 * add_session_roots feeds it paths, so the work can end at the first hit. Paths without the
 * session wait untested, and settle moves the real directories among them into the table before a
 * later path is added, which keeps the order of arrival. The table lives in the context, where
 * later steps read it by index.
 */
#include "direct_lookup.h"

#include "platform.h"

#include "stage_looks.h"

namespace {

// True when the session folder holds a conversation.json or a meta.json.
bool has_session_file(const LocateContext& context, const std::string& session) {
    return context.exists(join_slash(session, "conversation.json")) || context.exists(join_slash(session, "meta.json"));
}

// True when <root>/<id> holds a conversation.json or a meta.json.
bool holds_session(const LocateContext& context, std::string_view root, std::string_view id) {
    const std::string session = join_slash(root, id);
    // Most roots lack the session altogether: one test of its folder spares two of its files.
    return context.exists(session) && has_session_file(context, session);
}

}  // namespace

// Both lists belong to the context and outlive this object, so they are emptied here to drop what
// an earlier build left.
SeekingTable::SeekingTable(LocateContext& context, std::string_view id)
    : context_(context), roots_(context.roots()), waiting_(context.waiting_roots()), id_(id) {
    roots_.clear();
    waiting_.clear();
}

void SeekingTable::take(std::string_view path) {
    // Paths still waiting came earlier, so they must enter the table before this one. Settling can
    // also fill the table, which is why done() is asked only afterwards.
    settle();
    if (done()) {
        return;
    }
    const std::optional<std::size_t> index = roots_.append(path);
    if (!id_.empty() && holds_session(context_, roots_[*index], id_)) {
        hit_ = index;
    }
}

void SeekingTable::take_unique(std::string_view path) {
    // One of the waiting paths may equal this one, so they have to be in the table before contains
    // is asked. The second settle, inside take, then finds nothing to do.
    settle();
    if (!done() && !roots_.contains(path)) {
        take(path);
    }
}

void SeekingTable::offer_directory(std::string_view path) {
    if (done()) {
        return;
    }
    // Cut first, so that the path tested on disk is the same text that the table stores.
    path = cut_to_capacity(path, k_path_capacity);
    if (wait_or_hit(path)) {
        return;
    }
    if (context_.is_directory(std::string(path))) {
        take_unique(path);
    }
}

void SeekingTable::settle() {
    // Waiting paths lack the sought session's folder, so none of them is the hit.
    for (std::size_t i = 0; i < waiting_.size() && !done(); ++i) {
        if (context_.is_directory(std::string(waiting_[i])) && !roots_.contains(waiting_[i])) {
            roots_.append(waiting_[i]);
        }
    }
    // Emptied even when the loop stopped early, so no path is considered twice.
    waiting_.clear();
}

void SeekingTable::source_done(std::string_view source) {
    SearchTrace* trace = context_.trace();
    if (trace == nullptr) {
        return;
    }
    // `reported_` is the index of the first entry not yet told. With 3 told and 5 in the table,
    // the trace says "2 added" and lists entries 3 and 4.
    trace->note(source, std::to_string(roots_.size() - reported_) + " added");
    for (std::size_t i = reported_; i < roots_.size(); ++i) {
        trace->note("entry " + std::to_string(i), roots_[i]);
    }
    if (hit_ && *hit_ >= reported_) {
        trace->note("hit", "entry " + std::to_string(*hit_) + " holds the session; the table stops there");
    }
    reported_ = roots_.size();
}

bool SeekingTable::wait_or_hit(std::string_view path) {
    // Near the limit every path must be counted to know whether the hit still fits.
    if (id_.empty() || roots_.size() + waiting_.size() + 1 >= k_max_session_roots) {
        return false;
    }
    const std::string session = join_slash(path, id_);
    if (!context_.exists(session)) {
        // One test of the session folder replaces the directory test, which settle makes only if
        // it is still needed. The path may turn out to be missing or a repeat; settle drops it
        // then.
        waiting_.append(path);
        return true;
    }
    if (!has_session_file(context_, session) || roots_.contains(path) || waiting_duplicate(path)) {
        return false;
    }
    // The first root that holds the session: the roots waiting before it cannot change the result.
    waiting_.clear();
    // After such a hit the table lacks the roots that were waiting, so it is not a full list of
    // the session roots.
    hit_ = roots_.append(path);
    return true;
}

bool SeekingTable::waiting_duplicate(std::string_view path) const {
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        // A waiting path that is no directory would be dropped by settle, so it must not make this
        // one count as a repeat.
        if (same_path(waiting_[i], path) && context_.is_directory(std::string(waiting_[i]))) {
            return true;
        }
    }
    return false;
}

std::optional<std::size_t> build_session_roots(LocateContext& context, std::string_view id) {
    context.stage("session roots");
    SeekingTable table(context, id);
    add_session_roots(context, table);
    return table.hit();
}

StageResult direct_lookup_stage(LocateContext& context, std::string_view id) {
    const std::optional<std::size_t> hit = build_session_roots(context, id);
    // Asked before the hit is looked at: a search cut short has not seen every root, so having no
    // hit proves nothing.
    if (context.cut_short()) {
        return {std::nullopt, StageResult::Then::stop};
    }
    context.stage("direct lookup");
    if (!hit) {
        context.passed_over(id, "no table entry holds this session's conversation.json or meta.json");
        // The table stays filled in the context, and the cwd scan goes through the same roots.
        return {};
    }
    const std::string_view root = context.roots()[*hit];
    if (SearchTrace* trace = context.trace()) {
        trace->path(join_slash(root, id), true, "holds conversation.json or meta.json");
    }
    return {SessionLocation{redirect_by_cwd(context, root, id), std::string(cut_to_capacity(id, k_name_capacity))}};
}

std::string redirect_by_cwd(LocateContext& context, std::string_view root, std::string_view name) {
    context.stage("cwd redirect");
    const std::string meta_path = join_slash(join_slash(root, name), "meta.json");
    const std::optional<MetaFields> meta = context.read_meta_json(meta_path).fields;
    if (!meta) {
        context.unreadable_file(meta_path, LastLink::followed, k_max_meta_size, "no recorded cwd read");
        return std::string(cut_to_capacity(root, k_path_capacity));
    }
    const std::string& cwd = meta->cwd;
    context.note("recorded cwd", cwd.empty() ? "none" : std::string_view(cwd));
    if (cwd.empty()) {
        return std::string(cut_to_capacity(root, k_path_capacity));
    }
    std::string candidate(cut_to_capacity(sessions_dir_in(cwd), k_path_capacity));
    // A cwd that names this same root needs no test: either way the answer is the root.
    if (candidate == root) {
        return std::string(cut_to_capacity(root, k_path_capacity));
    }
    const std::string candidate_meta = join_slash(join_slash(candidate, name), "meta.json");
    const bool moved = context.read_meta_json(candidate_meta).fields.has_value();
    if (moved) {
        context.path(candidate_meta, true, "the session is taken from there");
    } else {
        context.unreadable_file(candidate_meta, LastLink::followed, k_max_meta_size, "not taken");
    }
    return moved ? candidate : std::string(cut_to_capacity(root, k_path_capacity));
}
