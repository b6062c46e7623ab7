// Child programs whose standard output is read as a stream: a shell command text for
// fixed commands, an argument vector (no shell) for anything carrying request values.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The read side of a running child. Delivers the output with every CR that is directly
// followed by LF dropped. The destructor closes the pipe and reaps the child.
class CommandStream {
public:
    CommandStream(int output_fd, long pid);
    ~CommandStream();
    CommandStream(const CommandStream&) = delete;
    CommandStream& operator=(const CommandStream&) = delete;

    // Up to `size` bytes of output; 0 at the end of the output or on a read error.
    // Blocks only until some bytes are available.
    std::size_t read(char* buffer, std::size_t size);
    // One line without its LF, at most `max_length` bytes; nothing when no byte is left.
    std::optional<std::string> read_line(std::size_t max_length);
    // Closes the pipe and waits for the child; its exit status, -1 when it did not exit.
    int finish();

private:
    bool refill(std::size_t keep);

    int fd_;
    long pid_;
    bool finished_ = false;
    bool at_end_ = false;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::unique_ptr<char[]> raw_;
};

using CommandStreamPtr = std::unique_ptr<CommandStream>;

// The Windows command-interpreter form of a POSIX-style command text; nothing when the
// text would not fit the translation buffer of 3 x length + 128 bytes.
std::optional<std::string> translate_command_text(std::string_view text);
// One argument quoted for a Windows command line, without its enclosing quotes.
std::string quote_command_arg(std::string_view arg);

// Runs a POSIX-style command text through the platform's command interpreter (/bin/sh, or
// cmd.exe after translate_command_text); nothing when it cannot be started.
CommandStreamPtr open_command_text(const std::string& text);
// Runs `program` (a bare name is looked up on PATH) with `args`, each reaching it as exactly
// one argument, no shell, standard error discarded, standard input inherited and the
// variables named in `removed_env` absent; nothing when it cannot be started.
CommandStreamPtr open_command_argv(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& removed_env = {});
// Closes the stream and reaps the child; its exit status (no caller needs it).
int close_command(CommandStreamPtr stream);
