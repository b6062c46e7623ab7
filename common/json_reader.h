// yyjson documents with an owner, and member lookups as both programs read JSON: the first
// member of a name counts, and a member of another type counts as absent.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <yyjson.h>

struct JsonDocFree {
    void operator()(yyjson_doc* doc) const { yyjson_doc_free(doc); }
};
using JsonDocPtr = std::unique_ptr<yyjson_doc, JsonDocFree>;

// `text` parsed with no reader flags; null when it is not JSON.
inline JsonDocPtr parse_json(std::string_view text) {
    return JsonDocPtr(yyjson_read(text.data(), text.size(), 0));
}

// The text of the first member `key` of `object` when that member is a string (up to its
// first NUL, as the programs' texts end there); nothing when `object` is not an object or the
// member is missing or of another type.
inline std::optional<std::string_view> string_member(yyjson_val* object, const char* key) {
    yyjson_val* member = yyjson_obj_get(object, key);
    if (!yyjson_is_str(member)) {
        return std::nullopt;
    }
    return std::string_view(yyjson_get_str(member));
}
