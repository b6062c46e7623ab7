#include "worktree_stages.h"

#include <array>

#include "capacities.h"
#include "cgi_io.h"
#include "picker.h"
#include "platform.h"
#include "platform_defaults.h"

#include "stage_looks.h"

namespace {

// A job child that holds sessions outranks any plain child modified less than ~3 years later.
constexpr std::int64_t k_sessions_bonus = 100'000'000;
constexpr std::string_view k_pipeline_prefix = "pipeline-";
// The folder under a code-base folder that holds its pointer files.
constexpr std::string_view k_code_base_pointer_folder = ".worktrees/.sessions";

// The environment variables that name pointer-file bases, with the folder under each base
// that holds the pointer files.
struct PointerBaseVariable {
    const char* name;
    std::string_view pointer_folder;
};
constexpr std::array<PointerBaseVariable, 3> k_pointer_base_variables = {{
    {"TMUX_WORKTREE_BASE", ".sessions"},
    {"KAELIX_CODEBASES_DIR", k_code_base_pointer_folder},
    {"TMUX_REMOTE_BASE", k_code_base_pointer_folder},
}};

// The next line of `text` from `pos` as a line buffer of k_pointer_line_capacity bytes takes it:
// up to and with its LF, at most 1023 bytes; nothing when no byte is left.
std::optional<std::string_view> next_buffered_line(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(pos, k_pointer_line_capacity - 1);
    const std::size_t line_feed = rest.find('\n');
    const std::string_view line = line_feed == std::string_view::npos ? rest : rest.substr(0, line_feed + 1);
    pos += line.size();
    return line;
}

// The second line of a pointer file (line 1 is a header nobody reads); nothing when the
// file cannot be read, has no second line, or the second line is empty.
std::optional<std::string> read_pointer_file(const LocateContext& context, const std::string& path) {
    // Two line reads take at most this much of the file.
    const std::optional<std::string> start = context.read_start(path, 2 * (k_pointer_line_capacity - 1));
    if (!start) {
        context.unreadable_file(path, LastLink::refused, SIZE_MAX, "not read");
        return std::nullopt;
    }
    std::size_t pos = 0;
    std::optional<std::string_view> line = next_buffered_line(*start, pos);
    if (line) {
        line = next_buffered_line(*start, pos);
    }
    if (!line) {
        context.path(path, true, "has no second line: points nowhere");
        return std::nullopt;
    }
    const std::string_view worktree = first_line(until_zero_byte(*line));
    if (worktree.empty()) {
        context.path(path, true, "its second line is empty: points nowhere");
        return std::nullopt;
    }
    if (SearchTrace* trace = context.trace()) {
        trace->path(path, true, "points to the worktree " + std::string(worktree));
    }
    return std::string(worktree);
}

std::optional<std::string> try_pointer_base(const LocateContext& context,
                                            std::string_view base,
                                            std::string_view pointer_folder,
                                            std::string_view id) {
    const std::string path = join_slash(join_slash(base, pointer_folder), id);
    return read_pointer_file(context, std::string(cut_to_capacity(path, k_pointer_path_capacity)));
}

// Score of one child of a job directory; nothing when it is not a directory.
std::optional<std::int64_t> job_child_score(const LocateContext& context, const std::string& child) {
    const auto status = context.status(child);
    if (!status || !status->is_directory) {
        return std::nullopt;
    }
    const std::string sessions(cut_to_capacity(sessions_dir_in(child), k_job_child_sessions_capacity));
    return status->mtime_seconds + (context.is_directory(sessions) ? k_sessions_bonus : 0);
}

// The worktree that one workspace base holds for the job; nothing when the job directory
// cannot be listed.
std::optional<std::string> job_worktree_under(const LocateContext& context,
                                              std::string_view base,
                                              std::string_view job) {
    const std::string job_dir(cut_to_capacity(join_slash(base, job), k_job_dir_capacity));
    // A folder's modification time changes with the names inside it, which no watch follows.
    context.follow_nothing();
    auto listing = context.list(job_dir);
    context.listing(job_dir, listing.is_open());
    if (!listing.is_open()) {
        return std::nullopt;
    }
    std::string best_child;
    std::int64_t best_score = -1;
    const char* entry = nullptr;
    while (!context.cut_short() && (entry = listing.next_name()) != nullptr) {
        if (entry[0] == '.') {
            continue;
        }
        const std::string child(cut_to_capacity(join_slash(job_dir, entry), k_job_child_capacity));
        const auto score = job_child_score(context, child);
        if (SearchTrace* trace = context.trace()) {
            trace->note(child, score ? "score " + std::to_string(*score) + " (modification time, plus " +
                                           std::to_string(k_sessions_bonus) + " with .kaelix/sessions)"
                                     : "not a directory");
        }
        if (score && *score > best_score) {
            best_child = cut_to_capacity(child, k_path_capacity);
            best_score = *score;
        }
    }
    if (!best_child.empty()) {
        return best_child;
    }
    // A job that has not made any worktree yet runs in its job directory itself.
    if (context.is_directory(job_dir)) {
        return std::string(cut_to_capacity(job_dir, k_path_capacity));
    }
    return std::nullopt;
}

// The session that `id` stands for in `worktree`; a worktree found ends the fast stages.
StageResult pick_in(LocateContext& context, const std::optional<std::string>& worktree, std::string_view id) {
    if (!worktree) {
        return {};
    }
    return {pick_session(context, *worktree, id), StageResult::Then::after_fast_stages};
}

}  // namespace

StageResult pointer_file_stage(LocateContext& context, std::string_view id) {
    if (id.find_first_of("/:\\") != std::string_view::npos) {
        context.stage("pointer files");
        context.passed_over(id, "holds '/', ':' or '\\': the fast stages are skipped");
        return {std::nullopt, StageResult::Then::after_fast_stages};
    }
    return pick_in(context, find_pointer_worktree(context, id), id);
}

StageResult pipeline_stage(LocateContext& context, std::string_view id) {
    return pick_in(context, find_pipeline_worktree(context, id), id);
}

std::optional<std::string> find_pointer_worktree(LocateContext& context, std::string_view id) {
    context.stage("pointer files");
    for (const PointerBaseVariable& variable : k_pointer_base_variables) {
        for (const std::string& base : path_list_items(context.setting(variable.name).value_or(""))) {
            if (auto worktree = try_pointer_base(context, base, variable.pointer_folder, id)) {
                return worktree;
            }
        }
    }
    for (std::string_view folder : fixed_code_base_folders()) {
        if (auto worktree = try_pointer_base(context, folder, k_code_base_pointer_folder, id)) {
            return worktree;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_pipeline_worktree(LocateContext& context, std::string_view id) {
    const std::span<const std::string_view> bases = pipeline_workspace_bases();
    return find_pipeline_worktree_in(context, id, std::vector<std::string>(bases.begin(), bases.end()));
}

std::optional<std::string> find_pipeline_worktree_in(LocateContext& context,
                                                     std::string_view id,
                                                     const std::vector<std::string>& bases) {
    context.stage("pipeline workspaces");
    if (!id.starts_with(k_pipeline_prefix) || id.size() == k_pipeline_prefix.size()) {
        context.passed_over(id, "not \"pipeline-\" followed by a job name");
        return std::nullopt;
    }
    const std::string_view job = id.substr(k_pipeline_prefix.size());
    for (const std::string& base : bases) {
        if (auto worktree = job_worktree_under(context, base, job)) {
            return worktree;
        }
    }
    return std::nullopt;
}
