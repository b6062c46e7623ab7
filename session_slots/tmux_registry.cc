#include "tmux_registry.h"

#include "bot_cache.h"
#include "capacities.h"
#include "command_runner.h"
#include "json_reader.h"
#include "picker.h"
#include "platform.h"

#include "stage_looks.h"

namespace {

// "/.kaelix/sessions" at the end of a table entry.
constexpr std::size_t k_sessions_suffix_length = std::string_view(k_sessions_folder).size() + 1;

// Everything the registry tool prints; empty when it cannot be run, prints nothing, or prints
// more than fits.
std::string run_registry_tool(LocateContext& context) {
    // A path the command interpreter cannot carry is run nothing, as if the tool were missing.
    std::optional<std::string> command = tool_command_text(context.tmux_tool(), "--list --output-json 2>/dev/null");
    if (!command) {
        return {};
    }
    std::string output =
        run_command_text(*command, OutputLimits{.capacity = k_registry_output_capacity + 1}, context.trace())
            .value_or(std::string());
    if (output.size() >= k_registry_output_capacity) {
        context.passed_over("kaelix-tmux answer", "larger than 4 MiB: not read");
        return {};
    }
    return output;
}

// The worktree of the session `name` from the table: the folder named after it in an entry
// that ends in /<name>/.kaelix/sessions. Empty when no entry fits.
std::string worktree_from_roots(std::string_view name, const SessionRoots& roots) {
    const std::string suffix(cut_to_capacity(sessions_dir_in(join_slash("", name)), k_path_capacity));
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const std::string_view entry = roots[i];
        if (entry.size() < suffix.size() || !path_text_equal(entry.substr(entry.size() - suffix.size()), suffix)) {
            continue;
        }
        const std::string_view worktree = entry.substr(0, entry.size() - k_sessions_suffix_length);
        if (worktree.size() < k_registry_worktree_capacity) {
            return std::string(worktree);
        }
    }
    return {};
}

// The element named exactly `id` decides alone: its worktree, or one derived from the table.
std::string exact_registry_worktree(yyjson_val* sessions, std::string_view id, const SessionRoots& roots) {
    std::size_t index = 0;
    std::size_t count = 0;
    yyjson_val* element = nullptr;
    yyjson_arr_foreach(sessions, index, count, element) {
        if (string_member(element, "name") != id) {
            continue;
        }
        const std::string_view worktree = string_member(element, "worktree").value_or(std::string_view());
        if (!worktree.empty()) {
            return std::string(cut_to_capacity(worktree, k_registry_worktree_capacity));
        }
        return worktree_from_roots(id, roots);
    }
    return {};
}

// The first element whose name contains `id` decides: its worktree, or none.
std::string partial_registry_worktree(yyjson_val* sessions, std::string_view id) {
    std::size_t index = 0;
    std::size_t count = 0;
    yyjson_val* element = nullptr;
    yyjson_arr_foreach(sessions, index, count, element) {
        const auto name = string_member(element, "name");
        if (name && name->find(id) != std::string_view::npos) {
            return std::string(cut_to_capacity(string_member(element, "worktree").value_or(std::string_view()),
                                               k_registry_worktree_capacity));
        }
    }
    return {};
}

}  // namespace

StageResult tmux_registry_stage(LocateContext& context, std::string_view id) {
    // kaelix-tmux's answer can change at any moment, with no file to watch.
    context.follow_nothing();
    std::optional<std::string> worktree = query_tmux_registry(context, id);
    context.set_registry_worktree(worktree);
    if (!worktree) {
        return {};
    }
    std::optional<SessionLocation> picked = pick_session(context, *worktree, id);
    if (picked) {
        write_bot_cache(context, id, *worktree);
    }
    return {std::move(picked)};
}

std::optional<std::string> query_tmux_registry(LocateContext& context, std::string_view id) {
    context.stage("tmux registry");
    const std::string answer = run_registry_tool(context);
    trace_json_problem(context.trace(), "kaelix-tmux answer", answer);
    std::optional<std::string> worktree = registry_worktree(answer, id, context.roots());
    context.note("registry worktree", worktree ? std::string_view(*worktree) : "none for this id");
    return worktree;
}

std::optional<std::string> registry_worktree(std::string_view registry_json,
                                             std::string_view id,
                                             const SessionRoots& roots) {
    if (registry_json.empty()) {
        return std::nullopt;
    }
    const JsonDocPtr doc = parse_json(registry_json);
    yyjson_val* sessions = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "sessions");
    if (!yyjson_is_arr(sessions) || yyjson_arr_size(sessions) == 0) {
        return std::nullopt;
    }
    std::string worktree = exact_registry_worktree(sessions, id, roots);
    if (worktree.empty()) {
        worktree = partial_registry_worktree(sessions, id);
    }
    if (worktree.empty()) {
        return std::nullopt;
    }
    return worktree;
}
