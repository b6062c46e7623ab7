// Node files: the references listed in BOT_NODE_FILES are loaded from disk, the elements of
// every JSON array in them are joined, as text, into one array of node entries, and that array
// is searched for the requested node.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "capacities.h"
#include "source_answer.h"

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

// The node files' answer for the named `node` (list: BOT_NODE_FILES): the url of the entry that
// matches by id, else by name; a final miss when that entry has no string url; ask next when no
// entry matches, the list is not a JSON array or the merge finds nothing.
SourceAnswer ask_node_files(std::string_view list, std::string_view node);

// The node files' answer when no node is named: the url of their first entry; a final miss
// when there is none, whatever the reason.
SourceAnswer ask_first_node_file(std::string_view list);

// ask_node_files on a merged node list.
SourceAnswer node_file_url(std::string_view merged, std::string_view node);

// ask_first_node_file on a merged node list.
SourceAnswer first_node_file_url(std::string_view merged);
