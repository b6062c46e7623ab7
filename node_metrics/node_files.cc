#include "node_files.h"

#include <algorithm>
#include <new>

#include "capacities.h"
#include "cgi_io.h"
#include "json_reader.h"
#include "node_match.h"
#include "platform.h"
#include "search_trace.h"
#include "settings.h"
#include "text_util.h"

namespace {

constexpr std::string_view k_whitespace = "\t\n\r ";
constexpr std::string_view k_json_extension = ".json";

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(k_whitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(k_whitespace);
    return text.substr(first, last - first + 1);
}

// The directory search matches "*.json" the way the platform's file search does: any case.
bool has_json_extension(std::string_view name) {
    if (name.size() < k_json_extension.size()) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - k_json_extension.size());
    return std::equal(tail.begin(), tail.end(), k_json_extension.begin(),
                      [](char a, char b) { return ascii_lower(a) == b; });
}

// A drive-letter path ("C:...") or a network path ("\\server...").
bool is_absolute_ref(std::string_view ref) {
    return (ref.size() >= 2 && is_ascii_letter(ref[0]) && ref[1] == ':') || ref.starts_with("\\\\");
}

// Told by the text alone: a separator, or a name that ends in ".json" after at least one character.
bool is_path_ref(std::string_view ref) {
    return ref.find_first_of("/\\") != std::string_view::npos ||
           (ref.size() > k_json_extension.size() && ref.ends_with(k_json_extension));
}

bool text_buffer_append(std::string& buffer, std::string_view text) {
    try {
        buffer.append(text);  // leaves the buffer unchanged when it throws
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool append_group(std::string& buffer, std::string_view group, bool& appended_any) {
    if (group.empty()) {
        return true;
    }
    if (appended_any && !text_buffer_append(buffer, ",")) {
        return false;
    }
    if (!text_buffer_append(buffer, group)) {
        return false;
    }
    appended_any = true;
    return true;
}

constexpr std::string_view k_no_entry = "no entry has this id or name (or the list is not valid JSON)";
constexpr std::string_view k_no_first_url = "no first entry with a url";

constexpr std::string_view k_over_list_limit = "skipped: the merged node list would pass 16 MiB";

// A directory is joined file by file within `budget` bytes; anything else, missing paths
// included, is read as a file.
std::optional<std::string> load_path(const std::string& path, std::size_t budget) {
    if (is_existing_directory(path.c_str())) {
        return concat_json_dir(path, budget);
    }
    return read_node_file_text(path);
}

// For an explained search: what is wrong with a node file's text, "" when nothing is. The merge
// takes the elements of its arrays by their brackets alone, so a file that is not JSON may still
// give what it holds; when its elements are not valid JSON, the merged list fails to parse.
std::string node_text_problem(std::string_view text) {
    std::string elements = "[";
    bool any = false;
    if (append_bracket_groups(elements, text, any) && !any) {
        return "; holds no array with elements: nothing is taken from it";
    }
    const std::optional<std::string> problem = json_syntax_problem(text);
    if (!problem) {
        return "";
    }
    // One file whose elements break the merged list hides every node of every file.
    const bool breaks_merge = json_syntax_problem(elements + "]").has_value();
    return "; " + *problem +
           (breaks_merge ? ": no node in any file can be found until this file is fixed"
                         : ": its array elements are still taken");
}

// For an explained search: the merged list is not JSON, so no entry of it is found.
void trace_merged_list_problem(std::string_view merged) {
    if (SearchTrace* trace = search_trace()) {
        if (const std::optional<std::string> problem = json_syntax_problem(merged)) {
            trace->note("merged node list", *problem +
                                                ": no node in any file can be found until the file whose "
                                                "JSON error is named above is fixed");
        }
    }
}

std::string node_name_file(std::string_view dir, std::string_view name) {
    std::string file_name(name);
    file_name += k_json_extension;
    return std::string(cut_to_capacity(join_path(dir, file_name), k_node_name_path_capacity));
}

// A bare name stands for <name>.json in the project's node folder, then in the user's one.
std::optional<std::string> load_named_node_file(std::string_view name) {
    if (auto text = read_node_file_text(node_name_file(project_node_dir(), name))) {
        return text;
    }
    const std::optional<std::string> user_dir = user_node_dir();
    if (!user_dir) {
        return std::nullopt;
    }
    return read_node_file_text(node_name_file(*user_dir, name));
}

std::optional<std::string> resolve_node_name(std::string_view ref, std::size_t budget) {
    if (is_path_ref(ref)) {
        return load_path(std::string(ref), budget);
    }
    return load_named_node_file(ref);
}

// The text of one reference: an absolute path (a drive letter and ':', or two backslashes),
// a relative path, or a bare node name looked up in the node folders; nothing when it loads
// nothing. A folder's files are joined within `budget` bytes.
std::optional<std::string> load_node_ref(std::string_view ref, std::size_t budget) {
    if (ref.empty()) {
        return std::nullopt;
    }
    if (is_absolute_ref(ref)) {
        return load_path(std::string(ref), budget);
    }
    return resolve_node_name(ref, budget);
}

// What the merge may still take from one reference: the elements of a text are never longer
// than the text, so a text within this budget keeps the list, its closing ']' included, within
// k_max_node_list_size.
std::size_t merge_budget(const std::string& merged) {
    return k_max_node_list_size - merged.size() - 1;
}

// The merged node list of BOT_NODE_FILES, reported to an explained search; nothing when the
// merge finds nothing.
std::optional<std::string> merged_node_files(std::string_view list) {
    trace_stage("node files");
    trace_note("BOT_NODE_FILES", list);
    std::optional<std::string> merged = merge_node_files(list);
    if (SearchTrace* trace = search_trace()) {
        trace->note("merged node list", merged ? std::to_string(merged->size()) + " bytes" : "nothing found");
    }
    return merged;
}

}  // namespace

std::optional<std::string> merge_node_files(std::string_view list) {
    std::string merged;
    if (!text_buffer_append(merged, "[")) {
        return std::nullopt;
    }
    bool appended_any = false;
    bool out_of_memory = false;
    for_each_list_piece(list, ",", [&](std::string_view piece) {
        const std::string_view ref = trim(piece);
        if (ref.empty() || ref.size() >= k_ref_capacity) {
            trace_passed_over(ref, "blank, or 512 characters or longer");
            return true;
        }
        const std::size_t budget = merge_budget(merged);
        const std::optional<std::string> text = load_node_ref(ref, budget);
        if (text && text->size() > budget) {
            trace_passed_over(ref, k_over_list_limit);
            return true;
        }
        out_of_memory = text && !append_bracket_groups(merged, *text, appended_any);
        return !out_of_memory;
    });
    if (out_of_memory || !appended_any || !text_buffer_append(merged, "]")) {
        return std::nullopt;
    }
    return merged;
}

std::optional<std::string> concat_json_dir(const std::string& dir, std::size_t budget) {
    DirectoryListing listing(dir.c_str());
    trace_listing(dir, listing.is_open());
    std::string joined;
    bool joined_any = false;
    while (const char* name = listing.next_name()) {
        if (!has_json_extension(name)) {
            if (std::string_view(name) != "." && std::string_view(name) != "..") {
                trace_passed_over(join_path(dir, name), "not a *.json file: skipped");
            }
            continue;
        }
        // Directories named *.json give nothing here: only regular files are read.
        const std::string path(cut_to_capacity(join_path(dir, name), k_dir_entry_path_capacity));
        const std::optional<std::string> text = read_node_file_text(path);
        if (!text) {
            continue;
        }
        if (joined.size() + (joined_any ? 1 : 0) + text->size() > budget) {
            trace_passed_over(path, k_over_list_limit);
            continue;
        }
        if (joined_any && !text_buffer_append(joined, "\n")) {
            break;
        }
        if (!text_buffer_append(joined, *text)) {
            break;
        }
        joined_any = true;
    }
    if (!joined_any) {
        return std::nullopt;
    }
    return joined;
}

std::optional<std::string> read_node_file_text(const std::string& path) {
    const std::optional<FileStatus> status = file_status(path.c_str());
    if (!status || !status->is_regular || status->size > static_cast<std::int64_t>(k_max_node_file_size)) {
        trace_file_problem(search_trace(), path, LastLink::followed, k_max_node_file_size, "skipped");
        return std::nullopt;
    }
    // Node files are named by the server's configuration, which may link them from elsewhere.
    std::optional<std::string> text = read_file_bytes(path.c_str(), k_max_node_file_size, LastLink::followed);
    if (text) {
        text->resize(std::min(text->find('\0'), text->size()));
    }
    if (!text) {
        trace_file_problem(search_trace(), path, LastLink::followed, k_max_node_file_size, "skipped");
    } else if (SearchTrace* trace = search_trace()) {
        trace->path(path, true, "read, " + std::to_string(text->size()) + " bytes" + node_text_problem(*text));
    }
    return text;
}

bool append_bracket_groups(std::string& buffer, std::string_view text, bool& appended_any) {
    std::size_t depth = 0;
    bool in_string = false;
    std::size_t group_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[') {
            if (depth++ == 0) {
                group_start = i + 1;
            }
        } else if (c == ']' && depth > 0 && --depth == 0) {
            if (!append_group(buffer, trim(text.substr(group_start, i - group_start)), appended_any)) {
                return false;
            }
        }
    }
    return true;
}

SourceAnswer node_file_url(std::string_view merged, std::string_view node) {
    const JsonDocPtr doc = parse_json(merged);
    if (!doc) {
        trace_merged_list_problem(merged);
        return ask_next(k_no_entry);
    }
    yyjson_val* entry = find_node_entry(yyjson_doc_get_root(doc.get()), node);
    if (entry == nullptr) {
        return ask_next(k_no_entry);
    }
    return final_answer(std::string(string_member(entry, "url").value_or(std::string_view())), k_answer_without_url);
}

SourceAnswer first_node_file_url(std::string_view merged) {
    const JsonDocPtr doc = parse_json(merged);
    if (!doc) {
        trace_merged_list_problem(merged);
        return final_miss(k_no_first_url);
    }
    yyjson_val* first = yyjson_arr_get_first(yyjson_doc_get_root(doc.get()));
    return final_answer(std::string(string_member(first, "url").value_or(std::string_view())), k_no_first_url);
}

SourceAnswer ask_node_files(std::string_view list, std::string_view node) {
    const std::optional<std::string> merged = merged_node_files(list);
    // A merge that found nothing passes the search on without an outcome of its own.
    return merged ? node_file_url(*merged, node) : ask_next();
}

SourceAnswer ask_first_node_file(std::string_view list) {
    const std::optional<std::string> merged = merged_node_files(list);
    return merged ? first_node_file_url(*merged) : final_miss(k_no_first_url);
}
