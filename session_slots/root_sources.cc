#include "root_sources.h"

#include "capacities.h"
#include "locate_context.h"
#include "platform.h"
#include "session_paths.h"

#include "stage_looks.h"

namespace {

// Every non-empty piece of KAELIX_SESSIONS_DIRS, unchanged and unchecked.
void add_configured_roots(RootSink& sink, std::string_view dirs) {
    for_each_list_piece(cut_to_capacity(dirs, k_sessions_dirs_capacity), ";", [&](std::string_view piece) {
        if (sink.done()) {
            return false;
        }
        if (!piece.empty()) {
            sink.take(piece);
        }
        return true;
    });
}

// <current directory>/.kaelix/sessions when the relative directory exists.
void add_current_directory_root(const LocateContext& context, RootSink& sink) {
    if (!context.is_directory(k_sessions_folder)) {
        return;
    }
    std::optional<std::string> cwd = current_directory();
    if (!cwd || cwd->size() >= k_path_capacity) {
        return;
    }
    std::string root = sessions_dir_in(*cwd);
    // A root at the full path length would leave no room for a session below it.
    if (root.size() <= k_path_capacity - 2) {
        sink.take_unique(root);
    }
}

// Offers <folder>/<child>/.kaelix/sessions for every visible child.
void add_children_roots(LocateContext& context, RootSink& sink, const std::string& folder) {
    // A table that takes no more roots needs no listing; an explained search still shows it.
    if (sink.done() && context.trace() == nullptr) {
        return;
    }
    const FolderNames& listing = context.names_in(folder);
    context.listing(folder, listing.listed);
    for (const std::string& name : listing.names) {
        if (sink.done() || context.cut_short()) {
            return;
        }
        sink.offer_directory(sessions_dir_in(join_slash(folder, name)));
    }
}

}  // namespace

void add_code_base_roots(LocateContext& context, RootSink& sink) {
    // Chosen on every build, even when an earlier root already holds the session, so the
    // configuration tool is asked (once per process) as early as the table is first built.
    const std::string list = context.code_base_list();
    if (sink.done()) {
        return;
    }
    context.note("code-base list", list);
    for (const std::string& folder : path_list_items(list)) {
        if (sink.done()) {
            return;
        }
        add_children_roots(context, sink, folder);
        add_children_roots(context, sink, join_slash(folder, ".worktrees"));
    }
    sink.settle();
}

void add_session_roots(LocateContext& context, RootSink& sink) {
    if (std::optional<std::string_view> dirs = context.setting("KAELIX_SESSIONS_DIRS")) {
        add_configured_roots(sink, *dirs);
        sink.source_done("KAELIX_SESSIONS_DIRS, alone");
        return;
    }
    std::optional<std::string_view> sessions_dir = context.setting("KAELIX_SESSIONS_DIR");
    if (sessions_dir && context.is_directory(std::string(*sessions_dir))) {
        sink.take(*sessions_dir);
    } else if (sessions_dir) {
        context.unusable_folder(*sessions_dir, "KAELIX_SESSIONS_DIR gives no session root");
    }
    sink.source_done("KAELIX_SESSIONS_DIR");
    if (const std::string& home = context.home_sessions_dir(); !home.empty()) {
        sink.take_unique(home);
    }
    sink.source_done("home sessions directory");
    add_current_directory_root(context, sink);
    sink.source_done("current directory");
    add_code_base_roots(context, sink);
    sink.source_done("code-base folders");
}
