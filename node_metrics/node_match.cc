/*
 * Picks the entry for a node in two passes over the list, by id and then by name, and returns a
 * pointer into the caller's array. When a search trace is active, the same comparison is first run
 * over the list to note duplicates or the ids on offer; this does not affect which entry is
 * returned.
 */
#include "node_match.h"

#include "search_trace.h"

namespace {

constexpr std::size_t k_ids_shown = 20;

bool member_equals(yyjson_val* element, const char* key, std::string_view node) {
    const std::optional<std::string_view> value = string_member(element, key);
    return value && *value == node;
}

std::size_t count_matches(yyjson_val* array, const char* key, std::string_view node) {
    std::size_t matches = 0;
    std::size_t index = 0;
    std::size_t count = 0;
    yyjson_val* element = nullptr;
    yyjson_arr_foreach(array, index, count, element) {
        matches += member_equals(element, key, node) ? 1 : 0;
    }
    return matches;
}

// The string ids of the first k_ids_shown entries that have one, and how many entries there are.
std::string listed_ids(yyjson_val* array) {
    std::string ids;
    std::size_t shown = 0;
    std::size_t index = 0;
    std::size_t count = 0;
    yyjson_val* element = nullptr;
    yyjson_arr_foreach(array, index, count, element) {
        const std::optional<std::string_view> id = string_member(element, "id");
        // Past the limit the loop goes on without adding ids; the entry count in the result is
        // taken from the array, so it covers them all.
        if (id && shown < k_ids_shown) {
            ids += (shown++ == 0 ? "" : ", ") + std::string(*id);
        }
    }
    return (ids.empty() ? "no entry has a string id" : ids) + " (" + std::to_string(yyjson_arr_size(array)) +
           " entries; up to " + std::to_string(k_ids_shown) + " ids shown)";
}

// For an explained search: which entry a lookup by `node` takes when several match, or the
// ids there are when none does.
void trace_lookup(yyjson_val* array, std::string_view node) {
    SearchTrace* trace = search_trace();
    if (trace == nullptr) {
        return;
    }
    for (const char* key : {"id", "name"}) {
        const std::size_t matches = count_matches(array, key, node);
        if (matches > 1) {
            trace->note("duplicate " + std::string(key), std::to_string(matches) + " entries have the " + key + " \"" +
                                                             std::string(node) + "\": the first of them is used");
        }
        // Stops at the first key with a match, in the order find_node_entry uses, so duplicate
        // names go unmentioned when an id decides the lookup.
        if (matches > 0) {
            return;
        }
    }
    trace->note("ids found", listed_ids(array));
}

}  // namespace

yyjson_val* find_node_entry(yyjson_val* array, std::string_view node) {
    trace_lookup(array, node);
    // The id pass must finish before names are tried: for `gpu`, [{"name":"gpu"},{"id":"gpu"}]
    // gives the second entry.
    for (const char* key : {"id", "name"}) {
        std::size_t index = 0;
        std::size_t count = 0;
        yyjson_val* element = nullptr;
        yyjson_arr_foreach(array, index, count, element) {
            if (member_equals(element, key, node)) {
                return element;
            }
        }
    }
    return nullptr;
}
