// Fast stages of the locator: worktree pointer files, pipeline job workspaces and the bot
// cache. Each needs only a few file opens, so they run before the session-roots table is
// built from the code-base folders.
#include "locator_stages.h"

#include <array>

#include "cgi_io.h"
#include "config_lookup.h"
#include "picker.h"
#include "platform.h"
#include "search_trace.h"

namespace {

constexpr std::size_t k_pointer_path_capacity = 2048;
constexpr std::size_t k_pointer_line_capacity = 1024;
constexpr std::size_t k_job_dir_capacity = 1536;
constexpr std::size_t k_job_child_capacity = 2048;
constexpr std::size_t k_job_child_sessions_capacity = 2200;
constexpr std::size_t k_cache_file_capacity = 1200;
constexpr std::size_t k_cache_temp_capacity = 1300;
constexpr std::int64_t k_cache_fresh_seconds = 20;
// A job child that holds sessions outranks any plain child modified less than ~3 years later.
constexpr std::int64_t k_sessions_bonus = 100'000'000;
constexpr unsigned k_cache_dir_mode = 0700;
constexpr std::string_view k_pipeline_prefix = "pipeline-";

// The environment variables that name pointer-file bases, with the folder under each base
// that holds the pointer files.
struct PointerBaseVariable {
    const char* name;
    std::string_view pointer_folder;
};
constexpr std::array<PointerBaseVariable, 3> k_pointer_base_variables = {{
    {"TMUX_WORKTREE_BASE", ".sessions"},
    {"KAELIX_CODEBASES_DIR", ".worktrees/.sessions"},
    {"TMUX_REMOTE_BASE", ".worktrees/.sessions"},
}};
// Drive-letter folders, tried only where such paths name folders (Windows).
constexpr std::array<std::string_view, 3> k_fixed_code_base_folders = {
    "C:\\codebases", "D:\\codebases", "F:\\codebases"};
constexpr std::string_view k_posix_workspace_base = "/codebases/jobs/workspace";
constexpr std::array<std::string_view, 2> k_drive_workspace_bases = {"D:\\codebases\\jobs\\workspace",
                                                                     "C:\\codebases\\jobs\\workspace"};

// `text` up to its first CR or LF.
std::string_view first_line(std::string_view text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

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
std::optional<std::string> read_pointer_file(const std::string& path) {
    // Two line reads take at most this much of the file.
    const std::optional<std::string> start = read_file_start(path.c_str(), 2 * (k_pointer_line_capacity - 1));
    if (!start) {
        if (SearchTrace* trace = search_trace()) {
            trace->path(path, path_exists(path.c_str()), "cannot be read (no regular file, or a link)");
        }
        return std::nullopt;
    }
    std::size_t pos = 0;
    std::optional<std::string_view> line = next_buffered_line(*start, pos);
    if (line) {
        line = next_buffered_line(*start, pos);
    }
    if (!line) {
        trace_path(path, true, "has no second line: points nowhere");
        return std::nullopt;
    }
    const std::string_view worktree = first_line(until_zero_byte(*line));
    if (worktree.empty()) {
        trace_path(path, true, "its second line is empty: points nowhere");
        return std::nullopt;
    }
    if (SearchTrace* trace = search_trace()) {
        trace->path(path, true, "points to the worktree " + std::string(worktree));
    }
    return std::string(worktree);
}

std::optional<std::string> try_pointer_base(std::string_view base, std::string_view pointer_folder,
                                            std::string_view id) {
    std::string path(base);
    path.append("/").append(pointer_folder).append("/").append(id);
    return read_pointer_file(std::string(cut_to_capacity(path, k_pointer_path_capacity)));
}

// Score of one child of a job directory; nothing when it is not a directory.
std::optional<std::int64_t> job_child_score(const std::string& child) {
    const auto status = file_status(child.c_str());
    if (!status || !status->is_directory) {
        return std::nullopt;
    }
    const std::string sessions(cut_to_capacity(sessions_dir_in(child), k_job_child_sessions_capacity));
    return status->mtime_seconds + (is_existing_directory(sessions.c_str()) ? k_sessions_bonus : 0);
}

// The worktree that one workspace base holds for the job; nothing when the job directory
// cannot be listed.
std::optional<std::string> job_worktree_under(std::string_view base, std::string_view job) {
    const std::string job_dir(cut_to_capacity(join_slash(base, job), k_job_dir_capacity));
    DirectoryListing listing(job_dir.c_str());
    trace_listing(job_dir, listing.is_open());
    if (!listing.is_open()) {
        return std::nullopt;
    }
    std::string best_child;
    std::int64_t best_score = -1;
    const char* entry = nullptr;
    while (!locate_cut_short() && (entry = listing.next_name()) != nullptr) {
        if (entry[0] == '.') {
            continue;
        }
        const std::string child(cut_to_capacity(join_slash(job_dir, entry), k_job_child_capacity));
        const auto score = job_child_score(child);
        if (SearchTrace* trace = search_trace()) {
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
    if (is_existing_directory(job_dir.c_str())) {
        return std::string(cut_to_capacity(job_dir, k_path_capacity));
    }
    return std::nullopt;
}

// Named by LOCALAPPDATA, else TEMP; KX_BOT_CACHE_DIR overrides both. Nothing with none set.
std::optional<std::string> bot_cache_dir() {
    if (const auto dir = env_value("KX_BOT_CACHE_DIR")) {
        return std::string(*dir);
    }
    auto base = env_value("LOCALAPPDATA");
    if (!base) {
        base = env_value("TEMP");
    }
    if (!base) {
        return std::nullopt;
    }
    return std::string(cut_to_capacity(join_path(join_path(*base, "kaelix"), "bot-cache"), k_path_capacity));
}

// The cache folder and the path of the id's cache file in it.
struct CacheNames {
    std::string dir;
    std::string file;
};

// Nothing when the id may not have a cache file or no cache folder is named. Creates the folder.
std::optional<CacheNames> bot_cache_names(std::string_view id) {
    // Keeps the file name inside the cache directory.
    if (id.find_first_of("./:\\") != std::string_view::npos) {
        trace_passed_over(id, "holds '.', '/', ':' or '\\': no bot cache for this id");
        return std::nullopt;
    }
    auto dir = bot_cache_dir();
    if (!dir) {
        trace_passed_over("cache folder", "none of KX_BOT_CACHE_DIR, LOCALAPPDATA and TEMP is set");
        return std::nullopt;
    }
    // Private to this user: the directory may sit in a shared temporary folder. An
    // existing directory makes this fail, which is fine. An explained search creates nothing.
    if (!explaining()) {
        make_directory(dir->c_str(), k_cache_dir_mode);
    }
    std::string file(cut_to_capacity(join_path(*dir, id) + ".dir", k_cache_file_capacity));
    return CacheNames{std::move(*dir), std::move(file)};
}

// The cache folder opened once, with the path of the id's cache file in it. Files are reached
// only through the opened folder: another account that swaps the folder's path after the check
// cannot slip its own folder in.
struct OpenedCache {
    PrivateFolder folder;
    CacheNames names;
    // The name inside the folder of `path`, a path in it.
    std::string name_of(std::string_view path) const { return std::string(path.substr(names.dir.size() + 1)); }
};

// Nothing unless the id may have a cache file and the cache folder is this user's alone.
std::optional<OpenedCache> open_bot_cache(std::string_view id) {
    std::optional<CacheNames> names = bot_cache_names(id);
    if (!names) {
        return std::nullopt;
    }
    // Another account may have made the folder first, to point ids at worktrees of its choosing:
    // a folder that is not this user's alone is neither read nor written.
    std::optional<PrivateFolder> folder = open_private_directory(names->dir.c_str());
    if (!folder) {
        trace_passed_over(names->dir, "not a folder owned by this user alone (a link, another owner, or writable by group or others)");
        return std::nullopt;
    }
    return OpenedCache{std::move(*folder), std::move(*names)};
}

// The first 1023 bytes of an opened cache file up to its first line end (or zero byte); empty
// when unreadable.
std::string read_cache_worktree(const RegularFile& file) {
    const std::optional<std::string> start = read_opened_start(file, k_path_capacity - 1);
    return start ? std::string(first_line(until_zero_byte(*start))) : std::string();
}

// Deletes the cache file that must not be used again; an explained search only says so.
void drop_cache_file(const OpenedCache& cache, std::string_view reason) {
    if (SearchTrace* trace = search_trace()) {
        trace->passed_over(cache.names.file, std::string(reason) + "; a request deletes it");
        return;
    }
    cache.folder.remove(cache.name_of(cache.names.file));
}

}  // namespace

std::optional<std::string> find_pointer_worktree(std::string_view id) {
    trace_stage("pointer files");
    for (const PointerBaseVariable& variable : k_pointer_base_variables) {
        for (const std::string& base : path_list_items(env_value(variable.name).value_or(""))) {
            if (auto worktree = try_pointer_base(base, variable.pointer_folder, id)) {
                return worktree;
            }
        }
    }
    if (!k_drive_letter_paths) {
        return std::nullopt;
    }
    for (std::string_view folder : k_fixed_code_base_folders) {
        if (auto worktree = try_pointer_base(folder, ".worktrees/.sessions", id)) {
            return worktree;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_pipeline_worktree(std::string_view id) {
    std::vector<std::string> bases = {std::string(k_posix_workspace_base)};
    if (k_drive_letter_paths) {
        bases.insert(bases.end(), k_drive_workspace_bases.begin(), k_drive_workspace_bases.end());
    }
    return find_pipeline_worktree_in(id, bases);
}

std::optional<std::string> find_pipeline_worktree_in(std::string_view id, const std::vector<std::string>& bases) {
    trace_stage("pipeline workspaces");
    if (!id.starts_with(k_pipeline_prefix) || id.size() == k_pipeline_prefix.size()) {
        trace_passed_over(id, "not \"pipeline-\" followed by a job name");
        return std::nullopt;
    }
    const std::string_view job = id.substr(k_pipeline_prefix.size());
    for (const std::string& base : bases) {
        if (auto worktree = job_worktree_under(base, job)) {
            return worktree;
        }
    }
    return std::nullopt;
}

std::optional<std::string> bot_cache_path(std::string_view id) {
    std::optional<CacheNames> names = bot_cache_names(id);
    return names ? std::optional<std::string>(std::move(names->file)) : std::nullopt;
}

std::optional<SessionLocation> read_bot_cache(std::string_view id) {
    trace_stage("bot cache");
    const std::optional<OpenedCache> cache = open_bot_cache(id);
    if (!cache) {
        return std::nullopt;
    }
    const std::string& path = cache->names.file;
    const std::optional<RegularFile> file = cache->folder.open_file(cache->name_of(path));
    if (!file) {
        if (SearchTrace* trace = search_trace()) {
            const bool exists = path_exists(path.c_str());
            trace->path(path, exists, exists ? "cannot be read (no regular file, or a link)" : "");
        }
        return std::nullopt;
    }
    const std::int64_t age = now_seconds() - file->mtime_seconds;
    if (age > k_cache_fresh_seconds) {
        drop_cache_file(*cache, std::to_string(age) + " s old, stale after " + std::to_string(k_cache_fresh_seconds) + " s");
        return std::nullopt;
    }
    const std::string worktree = read_cache_worktree(*file);
    if (SearchTrace* trace = search_trace()) {
        trace->path(path, true, std::to_string(age) + " s old, names the worktree \"" + worktree + "\"");
    }
    if (worktree.empty()) {
        return std::nullopt;
    }
    if (auto location = pick_session(worktree, id)) {
        return location;
    }
    // A pick cut short by a stop or the read allowance says nothing about the worktree.
    if (locate_cut_short()) {
        return std::nullopt;
    }
    // The session moved away from the remembered worktree: ask the registry next time.
    drop_cache_file(*cache, "no usable session in its worktree");
    return std::nullopt;
}

void write_bot_cache(std::string_view id, std::string_view worktree) {
    const std::optional<OpenedCache> cache = open_bot_cache(id);
    if (!cache) {
        return;
    }
    const std::string& path = cache->names.file;
    if (SearchTrace* trace = search_trace()) {
        trace->note("bot cache", "a request writes " + path + " naming " + std::string(worktree));
        return;
    }
    const std::string temp = cache->name_of(
        cut_to_capacity(path + "." + std::to_string(process_id()) + ".tmp", k_cache_temp_capacity));
    // Written only inside the opened folder; a failure only means no cache now.
    if (!cache->folder.write_file(temp, worktree)) {
        return;
    }
    if (!cache->folder.rename(temp, cache->name_of(path))) {
        cache->folder.remove(temp);
    }
}
