// The tmux registry reading: any text gives at most one worktree of at most 511 bytes, and the
// first element named exactly by the id decides, whatever elements follow it.
#include <yyjson.h>

#include "fuzz_support.h"
#include "tmux_registry.h"

namespace {

// True when `text` is JSON that yyjson reads (strings must be valid UTF-8, for one).
bool parses(const std::string& text) {
    yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
    yyjson_doc_free(doc);
    return doc != nullptr;
}

// `text` as a JSON string literal.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::string id = fuzz::up_to_nul(input.take_field());
    const std::string worktree = fuzz::up_to_nul(input.take_field());
    SessionRoots roots;
    roots.append(input.take_field());
    const std::string registry = input.take_rest();

    const std::optional<std::string> found = registry_worktree(registry, id, roots);
    fuzz::check(!found || (!found->empty() && found->size() < k_registry_worktree_capacity),
                "a worktree is non-empty and fits 511 bytes");

    // The first element named exactly by the id wins over a later one of the same name.
    if (!id.empty() && !worktree.empty()) {
        const std::string element = "{\"name\":" + json_string(id) + ",\"worktree\":" + json_string(worktree) + "}";
        const std::string later = "{\"name\":" + json_string(id) + ",\"worktree\":\"/later\"}";
        const std::string document = "{\"sessions\":[" + element + "," + later + "]}";
        const std::string expected = worktree.substr(0, k_registry_worktree_capacity - 1);
        fuzz::check(!parses(document) || registry_worktree(document, id, roots) == expected,
                    "the first exact element's worktree, cut to 511 bytes");
    }
    return 0;
}
