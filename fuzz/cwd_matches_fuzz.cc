// cwd_matches: letter case and the kind of separator never change the outcome, the same path
// always matches, and a cwd ending in /<target> or /<project>-<target> matches the target.
#include "fuzz_support.h"
#include "cwd_scan.h"

namespace {

// `path` with A-Z lowered and '\' made '/': the form in which matching compares.
std::string folded(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

bool has_separator(std::string_view text) {
    return text.find_first_of("/\\") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    std::string recorded = input.take_field();
    std::string target = input.take_field();
    std::string project = input.take_rest();

    bool matches = cwd_matches(recorded, target);
    fuzz::check(matches == cwd_matches(folded(recorded), folded(target)), "case and separator kind do not count");
    if (same_path(recorded, target)) {
        fuzz::check(matches, "the same path matches");
    }
    if (!target.empty() && !has_separator(target.substr(0, 1))) {
        fuzz::check(cwd_matches(recorded + "/" + target, target), "tail rule");
        fuzz::check(cwd_matches(recorded + "\\" + target, target), "tail rule with a backslash");
    }
    if (!target.empty() && !has_separator(target) && !has_separator(project) &&
        project.find('-') == std::string::npos) {
        fuzz::check(cwd_matches(recorded + "/" + project + "-" + target, target), "dash rule");
    }
    return 0;
}
