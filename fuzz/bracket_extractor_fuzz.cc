// The node-file bracket extractor: every element of a JSON array comes out exactly once, and
// whatever the text, the extract stays within the text's own bytes and commas.
#include <yyjson.h>

#include <memory>

#include "fuzz_support.h"
#include "node_files.h"

namespace {

struct DocFree {
    void operator()(yyjson_doc* doc) const { yyjson_doc_free(doc); }
};
using DocPtr = std::unique_ptr<yyjson_doc, DocFree>;

DocPtr parse(std::string_view text) {
    return DocPtr(yyjson_read(text.data(), text.size(), 0));
}

std::size_t element_count(const DocPtr& doc) {
    return yyjson_arr_size(yyjson_doc_get_root(doc.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string merged;
    bool appended_any = false;
    fuzz::check(append_bracket_groups(merged, text, appended_any), "no allocation fails");
    fuzz::check(appended_any == !merged.empty(), "something appended exactly when the flag says so");
    fuzz::check(merged.size() <= 2 * text.size(), "an extract holds the text's bytes and one comma per group");
    if (text.find('[') == std::string_view::npos) {
        fuzz::check(merged.empty(), "a text without brackets contributes nothing");
    }

    // A JSON array (a node file as written) keeps every element.
    DocPtr doc = parse(text);
    if (doc && yyjson_is_arr(yyjson_doc_get_root(doc.get())) && element_count(doc) > 0) {
        DocPtr rejoined = parse("[" + merged + "]");
        fuzz::check(rejoined != nullptr, "the elements of an array parse again");
        fuzz::check(rejoined && element_count(rejoined) == element_count(doc), "no element lost or added");
    }
    return 0;
}
