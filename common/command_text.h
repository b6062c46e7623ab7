// The pure rules of command texts: how a POSIX-style command text becomes a text for the Windows
// command interpreter, how one argument is quoted for a Windows command line, how a tool's path
// goes into a command text on either platform. No operating-system calls: tested on every OS.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Windows command-interpreter form of a POSIX-style command text; nothing when the
// text would not fit the translation buffer of 3 x length + 128 bytes.
std::optional<std::string> translate_command_text(std::string_view text);
// One argument quoted for a Windows command line, without its enclosing quotes.
std::string quote_command_arg(std::string_view arg);

// `text` as one word that /bin/sh takes literally: in single quotes, each ' written as '\''.
std::string shell_word(std::string_view text);

// The POSIX-style command text that runs the tool at `tool_path` with `arguments` (fixed words,
// never request values): the path as one shell word, so /bin/sh expands nothing in it, run with
// exec, so the shell's process becomes the tool's and the tool is the program's own child (which
// the system ends with the program).
std::string posix_tool_command(std::string_view tool_path, std::string_view arguments);
// The word that begins every posix_tool_command text.
inline constexpr std::string_view k_exec_prefix = "exec ";
// The same for the Windows command interpreter: the path in double quotes as it stands, so
// C:\Users\O'Brien works. Nothing when cmd.exe cannot carry the path safely inside double quotes.
std::optional<std::string> windows_tool_command(std::string_view tool_path, std::string_view arguments);

// `arg` with the value of a credential header line (Authorization, X-Bot-Password, Cookie, any
// letter case) replaced by ***; any other argument unchanged.
std::string mask_credential_arg(std::string_view arg);

// The arguments as one shell command line, each credential masked and each argument that needs
// it single-quoted.
std::string display_command(const std::vector<std::string>& argv);
