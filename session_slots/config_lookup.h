// Where kaelix-tmux and kaelix-config are, and settings asked of kaelix-config, each
// decided or asked at most once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where kaelix-tmux is by the current environment and files (tmux_tool_path keeps the first answer).
std::string find_tmux_tool();
// Where kaelix-config is, given the kaelix-tmux path (config_tool_path keeps the first answer).
std::string find_config_tool(std::string_view tmux_path);

// Path of kaelix-tmux, decided on the first call.
const std::string& tmux_tool_path();
// Value of `key` from the cache, the environment, or kaelix-config, in this order.
std::optional<std::string> config_value(std::string_view key);
