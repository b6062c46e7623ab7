// Node files: the references listed in BOT_NODE_FILES are loaded from disk and the elements
// of every JSON array in them are joined, as text, into one array of node entries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Largest node file that is read; a file of exactly this size is still read.
inline constexpr std::size_t k_max_node_file_size = 1048576;

// Largest merged node list: files that would make it longer are skipped, so no node folder
// (300 links to one large file, say) can make one request hold more.
inline constexpr std::size_t k_max_node_list_size = 16u << 20;

// The value of BOT_NODE_FILES; nothing when it is unset or empty.
std::optional<std::string_view> node_files_setting();

// The array elements of every file that the comma-separated `list` references, joined as
// "[e1,e2,...]" within k_max_node_list_size bytes; nothing when no element was found or memory ran out.
std::optional<std::string> merge_node_files(std::string_view list);

// Every *.json file (any letter case) of `dir`, in listing order, joined with a line feed
// before each text but the first, skipping each file that would make the text longer than
// `budget` bytes; nothing when no file could be read.
std::optional<std::string> concat_json_dir(const std::string& dir, std::size_t budget = k_max_node_list_size);

// The text of the regular file at `path` up to its first NUL byte; nothing when it cannot be
// read or is larger than k_max_node_file_size (unlike read_file_bytes, which takes any file whole).
std::optional<std::string> read_node_file_text(const std::string& path);

// Appends to `buffer` the trimmed text inside every top-level [...] group of `text` (brackets
// inside JSON strings do not count), with a ',' before each one once `appended_any` is set.
// False when memory ran out.
bool append_bracket_groups(std::string& buffer, std::string_view text, bool& appended_any);
