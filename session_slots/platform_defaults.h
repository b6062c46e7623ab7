// Where session-slots looks by default on each platform: the drive-letter folders of Windows,
// the pipeline workspace bases, the tool file names and the environment fallbacks. The one place
// to read (and change) a default of the locator.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// Folders under which pointer files are looked for after the configured bases: the drive-letter
// folders on Windows, none elsewhere.
std::span<const std::string_view> fixed_code_base_folders();

// The workspace bases of pipeline jobs, in the order they are tried: the POSIX one, then on
// Windows the drive-letter ones.
std::span<const std::string_view> pipeline_workspace_bases();

// File names of the tools.
inline constexpr std::string_view k_tmux_tool_name = "kaelix-tmux";
inline constexpr std::string_view k_tmux_tool_file = "kaelix-tmux.exe";
inline constexpr std::string_view k_config_tool_file = "kaelix-config.exe";
// Where kaelix-tmux is looked for after KAELIX_TMUX_BIN and LOCALAPPDATA, in order; at the end
// the bare name, left to the program search path.
inline constexpr std::string_view k_tmux_tool_places[] = {k_tmux_tool_file, "/usr/local/bin/kaelix-tmux",
                                                          "/usr/bin/kaelix-tmux"};
// The folder under LOCALAPPDATA (or TEMP) that holds the tools and the bot cache.
inline constexpr std::string_view k_local_app_folder = "kaelix";
inline constexpr std::string_view k_bot_cache_folder = "bot-cache";

// The variables that name the home folder, the first set one counts.
inline constexpr const char* k_home_variables[] = {"HOME", "USERPROFILE"};
// The variable that names the folder of the tools' own folder (on Windows, the user's local
// application data).
inline constexpr const char* k_local_app_variable = "LOCALAPPDATA";
// The variables that name the folder of the bot cache's parent, the first set one counts
// (KX_BOT_CACHE_DIR names the cache folder itself and comes before both).
inline constexpr const char* k_cache_base_variables[] = {k_local_app_variable, "TEMP"};
// The variable that names the folder of the default code-base folders.
inline constexpr const char* k_profile_variable = "USERPROFILE";

// The code-base list used when none is configured: the drive folders where drive-letter paths
// name folders (Windows), then codebases, Projects, source/repos and code under `profile`
// (USERPROFILE, platform separators) when there is one. Cut to 4095 bytes.
std::string default_code_base_list(std::optional<std::string_view> profile);
