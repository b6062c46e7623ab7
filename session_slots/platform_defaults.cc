#include "platform_defaults.h"

#include "capacities.h"
#include "platform.h"
#include "text_util.h"

namespace {

// Drive-letter folders are tried only where such paths name folders (Windows); elsewhere they
// could only be relative names inside the web server's working folder.
constexpr std::string_view k_drive_code_base_folders[] = {"C:\\codebases", "D:\\codebases", "F:\\codebases"};
// The POSIX base first, then the drive-letter ones.
constexpr std::string_view k_workspace_bases[] = {"/codebases/jobs/workspace", "D:\\codebases\\jobs\\workspace",
                                                  "C:\\codebases\\jobs\\workspace"};

}  // namespace

std::span<const std::string_view> fixed_code_base_folders() {
    return k_drive_letter_paths ? std::span(k_drive_code_base_folders) : std::span<const std::string_view>();
}

std::span<const std::string_view> pipeline_workspace_bases() {
    return std::span(k_workspace_bases).first(k_drive_letter_paths ? std::size(k_workspace_bases) : 1);
}

std::string default_code_base_list(std::optional<std::string_view> profile) {
    std::string text = k_drive_letter_paths ? "C:\\codebases,D:\\codebases" : "";
    if (!profile) {
        return text;
    }
    const std::string source_repos = join_path("source", "repos");
    for (std::string_view folder : {std::string_view("codebases"), std::string_view("Projects"),
                                    std::string_view(source_repos), std::string_view("code")}) {
        if (!text.empty()) {
            text += ',';
        }
        text += join_path(*profile, folder);
    }
    return std::string(cut_to_capacity(text, k_path_list_capacity));
}
