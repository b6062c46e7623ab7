#include "config_lookup.h"

#include "capacities.h"
#include "command_runner.h"
#include "locate_context.h"
#include "platform.h"
#include "platform_defaults.h"
#include "text_util.h"

namespace {

// The configuration tool is looked for beside kaelix-tmux only when its folder part is this short.
constexpr std::size_t k_tool_folder_limit = 480;

// "<LOCALAPPDATA>/kaelix/<file>" when LOCALAPPDATA is set and that path exists.
std::optional<std::string> local_app_tool(LocateContext& context, std::string_view file) {
    std::optional<std::string_view> local = context.setting(k_local_app_variable);
    if (!local) {
        return std::nullopt;
    }
    std::string path = join_path(join_path(*local, k_local_app_folder), file);
    if (!path_exists(path.c_str())) {
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::string find_tmux_tool(LocateContext& context) {
    if (std::optional<std::string_view> configured = context.setting("KAELIX_TMUX_BIN")) {
        return std::string(cut_to_capacity(*configured, k_tool_path_capacity));
    }
    if (std::optional<std::string> local = local_app_tool(context, k_tmux_tool_file)) {
        return std::string(cut_to_capacity(*local, k_tool_path_capacity));
    }
    for (std::string_view place : k_tmux_tool_places) {
        if (path_exists(std::string(place).c_str())) {
            return std::string(place);
        }
    }
    return std::string(k_tmux_tool_name);
}

std::string find_config_tool(LocateContext& context, std::string_view tmux_path) {
    if (std::optional<std::string_view> configured = context.setting("KAELIX_CONFIG_BIN")) {
        return std::string(cut_to_capacity(*configured, k_tool_path_capacity));
    }
    std::size_t at = tmux_path.find(k_tmux_tool_name);
    if (at != std::string_view::npos && at < k_tool_folder_limit) {
        return std::string(tmux_path.substr(0, at)) + std::string(k_config_tool_file);
    }
    if (std::optional<std::string> local = local_app_tool(context, k_config_tool_file)) {
        return std::string(cut_to_capacity(*local, k_tool_path_capacity));
    }
    return std::string(k_config_tool_file);
}

std::string ask_config_tool(std::string_view tool_path, std::string_view key, CommandObserver* observer) {
    // A path the command interpreter cannot carry is asked nothing, as if the tool were missing.
    std::optional<std::string> command = tool_command_text(tool_path, "--get " + std::string(key) + " 2>/dev/null");
    if (!command) {
        return {};
    }
    const std::string output = run_command_text(std::string(cut_to_capacity(*command, k_config_command_capacity)),
                                                OutputLimits{.capacity = k_config_value_capacity}, observer)
                                   .value_or(std::string());
    // The answer is a text: it ends at its first zero byte, or at a line end.
    return output.substr(0, output.find_first_of(std::string_view("\r\n\0", 3)));
}
