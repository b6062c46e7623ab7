// merge_node_files over node files with fuzzed content: the merge of a list of files is the
// extract of each file in list order, wrapped in brackets, and nothing found gives -1.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "node_files.h"

namespace {

std::string g_node_folder;

void remove_node_folder() {
    std::filesystem::remove_all(g_node_folder);
}

// A folder of this process for the node files, removed when the process exits.
const std::string& node_folder() {
    if (g_node_folder.empty()) {
        char pattern[] = "/tmp/kx-fuzz-nodes-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        fuzz::check(made != nullptr, "a temporary folder can be made");
        g_node_folder = made;
        std::atexit(remove_node_folder);
    }
    return g_node_folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    std::string list;
    std::string expected;
    bool appended_any = false;
    for (int i = 0; i < 3; ++i) {
        const std::string path = node_folder() + "/n" + std::to_string(i) + ".json";
        const std::string content = input.take_field();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        list += (i == 0 ? " " : " , ") + path;
        // A node file counts up to its first zero byte.
        append_bracket_groups(expected, fuzz::up_to_nul(content), appended_any);
    }

    const std::optional<std::string> merged = merge_node_files(list);
    if (appended_any) {
        fuzz::check(merged.has_value(), "a list with elements merges");
        fuzz::check(merged == "[" + expected + "]", "the merge is the files' extracts in list order");
    } else {
        fuzz::check(!merged, "no element: nothing found");
    }
    return 0;
}
