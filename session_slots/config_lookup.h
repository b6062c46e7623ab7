// Where kaelix-tmux and kaelix-config are, and asking kaelix-config for a setting. The context
// keeps the answers, so each is decided or asked at most once per process.
#pragma once

#include <string>
#include <string_view>

class CommandObserver;
class LocateContext;

// Where kaelix-tmux is by the context's settings and the files there now.
std::string find_tmux_tool(LocateContext& context);
// Where kaelix-config is, given the kaelix-tmux path.
std::string find_config_tool(LocateContext& context, std::string_view tmux_path);
// The first line kaelix-config at `tool_path` prints for `key`; empty when it prints none or
// cannot be run. `observer` (may be null) is told of the run.
std::string ask_config_tool(std::string_view tool_path, std::string_view key, CommandObserver* observer);
