// The path and text rules that every locator stage shares: what a session location is,
// how paths compare, how path lists and meta.json texts are read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_util.h"

// Where a session lives: its sessions directory (at most 1023 bytes) and its name (at most 255).
struct SessionLocation {
    std::string sessions_dir;
    std::string session_name;
};

inline constexpr std::size_t k_path_capacity = 1024;  // paths hold at most 1023 bytes
inline constexpr std::size_t k_name_capacity = 256;   // session names hold at most 255 bytes
// The folder of a checkout or worktree that holds its sessions.
inline constexpr char k_sessions_folder[] = ".kaelix/sessions";

// "<folder>/.kaelix/sessions" (not cut).
std::string sessions_dir_in(std::string_view folder);

// True when `a` and `b` name the same folder on this disk: '\' counts as '/', a run of separators
// at the end of either is ignored, and A-Z count as a-z only where file names ignore case
// (Windows); nothing else is normalised.
bool same_path(std::string_view a, std::string_view b);

// The same comparison with A-Z case-blind on every platform, for recorded names that may come
// from another machine rather than for folders on this disk.
bool same_recorded_path(std::string_view a, std::string_view b);

// The character as same_path sees it.
char same_path_fold(char c);

// True for '/' and '\', which every path comparison treats alike.
bool is_path_separator(char c);

// The character as path comparison sees it: '\' as '/', A-Z as a-z.
char path_fold(char c);

// True when `a` and `b` have the same length and match character by character with '\' as
// '/' and A-Z case-blind; unlike same_path, trailing separators count.
bool path_text_equal(std::string_view a, std::string_view b);

// The items of a comma- or semicolon-separated path list (copied into 4096 bytes first):
// leading spaces and then trailing separators dropped, empty items skipped.
std::vector<std::string> path_list_items(std::string_view list);

// A meta.json describes one session in a few fields; a larger one is not read.
inline constexpr std::size_t k_max_meta_size = 256 * 1024;
// What one locate may read of meta.json files in all.
inline constexpr std::size_t k_meta_allowance = 64u << 20;

// One locate: while it lives, the meta.json files read are charged to an allowance of 64 MiB.
// A locate that has spent it, or whose process was asked to stop, is cut short.
class LocateRun {
public:
    LocateRun();
    ~LocateRun();
    LocateRun(const LocateRun&) = delete;
    LocateRun& operator=(const LocateRun&) = delete;
};

// True when the running locate must end now as not found: less is left of its meta.json
// allowance than one meta.json may take, or a stop was asked for. Stages look at it between
// entries. Outside a LocateRun only a stop counts.
bool locate_cut_short();

// The meta.json at `path`, a link followed: every byte of a regular file of at most 256 KiB,
// charged to the running locate. Nothing when it is no regular file, is larger, cannot be read,
// or the locate is cut short.
std::optional<std::string> read_meta_json(const std::string& path);

// Text search for "key": followed by spaces and a string; the raw string body (escapes
// kept, cut to capacity - 1 bytes). Empty when the field is absent, not a string, or empty.
// The text ends at its first zero byte.
std::string json_string_field(std::string_view text, std::string_view key, std::size_t capacity);

// `source` with "\\" turned into '\' and "\/" into '/', cut to 1023 bytes.
std::string unescape_path(std::string_view source);

// The recorded cwd of a meta.json text: its "cwd" field (1024 bytes) unescaped; empty when none.
std::string recorded_cwd(std::string_view meta_text);

// `root` unless <root>/<name>/meta.json records a cwd whose .kaelix/sessions also holds a
// readable <name>/meta.json; then that sessions directory (cut to 1023 bytes).
std::string redirect_by_cwd(std::string_view root, std::string_view name);

// "<sessions dir>/<name>/slots.json" of `location`, cut to 2047 bytes.
std::string slots_path_of(const SessionLocation& location);
