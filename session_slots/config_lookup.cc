#include "config_lookup.h"

#include <array>

#include "cgi_io.h"
#include "command_runner.h"
#include "search_trace.h"
#include "platform.h"
#include "text_util.h"

namespace {

constexpr std::size_t k_tool_path_capacity = 512;
constexpr std::size_t k_config_key_capacity = 64;
constexpr std::size_t k_config_value_capacity = 1024;
constexpr std::size_t k_config_command_capacity = 1280;
constexpr std::size_t k_config_cache_size = 8;
// The configuration tool is looked for beside kaelix-tmux only when its folder part is this short.
constexpr std::size_t k_tool_folder_limit = 480;
constexpr std::string_view k_tmux_tool_name = "kaelix-tmux";

struct CachedSetting {
    std::string key;
    std::string value;
    bool found = false;
};

// Answers of earlier lookups, missing values included; never changed or expired.
std::array<CachedSetting, k_config_cache_size> g_config_cache;
std::size_t g_config_cache_count = 0;

std::string cut(std::string_view text, std::size_t capacity) {
    return std::string(cut_to_capacity(text, capacity));
}

// "<LOCALAPPDATA>/kaelix/<file>" when LOCALAPPDATA is set and that path exists.
std::optional<std::string> local_app_tool(std::string_view file) {
    std::optional<std::string_view> local = env_value("LOCALAPPDATA");
    if (!local) {
        return std::nullopt;
    }
    std::string path(*local);
    path += k_path_separator;
    path += "kaelix";
    path += k_path_separator;
    path += file;
    if (!path_exists(path.c_str())) {
        return std::nullopt;
    }
    return path;
}

void remember_setting(std::string_view key, std::string_view value) {
    if (g_config_cache_count < g_config_cache.size()) {
        g_config_cache[g_config_cache_count++] = {cut(key, k_config_key_capacity), std::string(value), !value.empty()};
    }
}

}  // namespace

std::string find_tmux_tool() {
    if (std::optional<std::string_view> configured = env_value("KAELIX_TMUX_BIN")) {
        return cut(*configured, k_tool_path_capacity);
    }
    if (std::optional<std::string> local = local_app_tool("kaelix-tmux.exe")) {
        return cut(*local, k_tool_path_capacity);
    }
    for (const char* path : {"kaelix-tmux.exe", "/usr/local/bin/kaelix-tmux", "/usr/bin/kaelix-tmux"}) {
        if (path_exists(path)) {
            return path;
        }
    }
    return std::string(k_tmux_tool_name);
}

std::string find_config_tool(std::string_view tmux_path) {
    if (std::optional<std::string_view> configured = env_value("KAELIX_CONFIG_BIN")) {
        return cut(*configured, k_tool_path_capacity);
    }
    std::size_t at = tmux_path.find(k_tmux_tool_name);
    if (at != std::string_view::npos && at < k_tool_folder_limit) {
        return std::string(tmux_path.substr(0, at)) + "kaelix-config.exe";
    }
    if (std::optional<std::string> local = local_app_tool("kaelix-config.exe")) {
        return cut(*local, k_tool_path_capacity);
    }
    return "kaelix-config.exe";
}

const std::string& tmux_tool_path() {
    static const std::string path = find_tmux_tool();
    return path;
}

namespace {

// Path of kaelix-config, decided on the first call.
const std::string& config_tool_path() {
    static const std::string path = find_config_tool(tmux_tool_path());
    return path;
}

// The first line the configuration tool prints for `key`; empty when it prints none.
std::string ask_config_tool(std::string_view key) {
    // A path the command interpreter cannot carry is asked nothing, as if the tool were missing.
    std::optional<std::string> command = tool_command_text(config_tool_path(), "--get " + std::string(key) + " 2>/dev/null");
    if (!command) {
        return {};
    }
    const std::string output = run_command_text(cut(*command, k_config_command_capacity),
                                                OutputLimits{.capacity = k_config_value_capacity}, search_trace())
                                   .value_or(std::string());
    // The answer is a text: it ends at its first zero byte, or at a line end.
    return output.substr(0, output.find_first_of(std::string_view("\r\n\0", 3)));
}

// Asks kaelix-config for `key` once and caches the answer, an empty one included.
std::optional<std::string> run_config_tool(std::string_view key) {
    std::string value = ask_config_tool(key);
    remember_setting(key, value);
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::string> config_value(std::string_view key) {
    for (std::size_t i = 0; i < g_config_cache_count; ++i) {
        if (g_config_cache[i].key == key) {
            return g_config_cache[i].found ? std::optional<std::string>(g_config_cache[i].value) : std::nullopt;
        }
    }
    if (std::optional<std::string_view> value = env_value(std::string(key).c_str())) {
        std::string setting = cut(*value, k_config_value_capacity);
        remember_setting(key, setting);
        return setting;
    }
    return run_config_tool(key);
}
