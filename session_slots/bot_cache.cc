#include "bot_cache.h"

#include "capacities.h"
#include "cgi_io.h"
#include "picker.h"
#include "platform.h"

#include "stage_looks.h"

namespace {

constexpr std::int64_t k_cache_fresh_seconds = 20;
constexpr unsigned k_cache_dir_mode = 0700;

// The cache folder and the path of the id's cache file in it.
struct CacheNames {
    std::string dir;
    std::string file;
};

// Nothing when the id may not have a cache file or no cache folder is named.
std::optional<CacheNames> bot_cache_names(LocateContext& context, std::string_view id) {
    // Keeps the file name inside the cache directory.
    if (id.find_first_of("./:\\") != std::string_view::npos) {
        context.passed_over(id, "holds '.', '/', ':' or '\\': no bot cache for this id");
        return std::nullopt;
    }
    std::optional<std::string> dir = context.bot_cache_dir();
    if (!dir) {
        context.passed_over("cache folder", "none of KX_BOT_CACHE_DIR, LOCALAPPDATA and TEMP is set");
        return std::nullopt;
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

// Nothing unless the cache folder is this user's alone.
std::optional<OpenedCache> open_bot_cache(const LocateContext& context, CacheNames names) {
    // Another account may have made the folder first, to point ids at worktrees of its choosing:
    // a folder that is not this user's alone is neither read nor written.
    std::optional<PrivateFolder> folder = open_private_directory(names.dir.c_str());
    if (!folder) {
        context.passed_over(names.dir,
                            "not a folder owned by this user alone (a link, another owner, or writable by "
                            "group or others)");
        return std::nullopt;
    }
    return OpenedCache{std::move(*folder), std::move(names)};
}

// The first 1023 bytes of an opened cache file up to its first line end (or zero byte); empty
// when unreadable.
std::string read_cache_worktree(const RegularFile& file) {
    const std::optional<std::string> start = read_opened_start(file, k_path_capacity - 1);
    return start ? std::string(first_line(until_zero_byte(*start))) : std::string();
}

// Deletes the cache file that must not be used again; a dry run only says so.
void drop_cache_file(const LocateContext& context, const OpenedCache& cache, std::string_view reason) {
    if (SearchTrace* trace = context.trace()) {
        trace->passed_over(cache.names.file, std::string(reason) + "; a request deletes it");
        return;
    }
    cache.folder.remove(cache.name_of(cache.names.file));
}

// The session picked in the worktree of the id's fresh cache file.
std::optional<SessionLocation> read_bot_cache(LocateContext& context, std::string_view id) {
    context.stage("bot cache");
    std::optional<CacheNames> names = bot_cache_names(context, id);
    if (!names) {
        return std::nullopt;
    }
    // Whether the cache folder and the file are there, and the folder's owner and rights.
    context.follow_file(names->file);
    const std::optional<OpenedCache> cache = open_bot_cache(context, std::move(*names));
    if (!cache) {
        return std::nullopt;
    }
    const std::string& path = cache->names.file;
    const std::optional<RegularFile> file = cache->folder.open_file(cache->name_of(path));
    if (!file) {
        context.unreadable_file(path, LastLink::refused, SIZE_MAX, "not read");
        return std::nullopt;
    }
    // A cache file is used by its age: the next search must read it again.
    context.follow_nothing();
    const std::int64_t age = now_seconds() - file->status.mtime_seconds;
    if (age > k_cache_fresh_seconds) {
        drop_cache_file(context, *cache,
                        std::to_string(age) + " s old, stale after " + std::to_string(k_cache_fresh_seconds) + " s");
        return std::nullopt;
    }
    const std::string worktree = read_cache_worktree(*file);
    if (SearchTrace* trace = context.trace()) {
        trace->path(path, true, std::to_string(age) + " s old, names the worktree \"" + worktree + "\"");
    }
    if (worktree.empty()) {
        return std::nullopt;
    }
    if (auto location = pick_session(context, worktree, id)) {
        return location;
    }
    // A pick cut short by a stop, or whose meta.json files did not all fit in its share, says
    // nothing about the worktree.
    if (context.cut_short() || context.last_share_ran_out()) {
        return std::nullopt;
    }
    // The session moved away from the remembered worktree: ask the registry next time.
    drop_cache_file(context, *cache, "no usable session in its worktree");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> bot_cache_path(LocateContext& context, std::string_view id) {
    std::optional<CacheNames> names = bot_cache_names(context, id);
    return names ? std::optional<std::string>(std::move(names->file)) : std::nullopt;
}

StageResult bot_cache_stage(LocateContext& context, std::string_view id) {
    return {read_bot_cache(context, id)};
}

void write_bot_cache(LocateContext& context, std::string_view id, std::string_view worktree) {
    std::optional<CacheNames> names = bot_cache_names(context, id);
    if (!names) {
        return;
    }
    // Private to this user: the folder may sit in a shared temporary folder. An existing folder
    // makes this fail, which is fine; a dry run creates nothing.
    if (!context.dry_run()) {
        make_directory(names->dir.c_str(), k_cache_dir_mode);
    }
    const std::optional<OpenedCache> cache = open_bot_cache(context, std::move(*names));
    if (!cache) {
        return;
    }
    const std::string& path = cache->names.file;
    if (context.dry_run()) {
        context.note("bot cache", "a request writes " + path + " naming " + std::string(worktree));
        return;
    }
    const std::string temp =
        cache->name_of(cut_to_capacity(path + "." + std::to_string(process_id()) + ".tmp", k_cache_temp_capacity));
    // Written only inside the opened folder; a failure only means no cache now.
    if (!cache->folder.write_file(temp, worktree)) {
        return;
    }
    if (!cache->folder.rename(temp, cache->name_of(path))) {
        cache->folder.remove(temp);
    }
}
