// Child programs whose standard output is read as a stream: a shell command text for
// fixed commands, an argument vector (no shell) for anything carrying request values.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// The read side of a running child. Delivers the output with every CR that is directly
// followed by LF dropped. The destructor closes the pipe and reaps the child.
class CommandStream {
public:
    CommandStream(FileDescriptor output, long pid);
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

    FileDescriptor output_;
    long pid_;
    bool finished_ = false;
    bool at_end_ = false;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::unique_ptr<char[]> raw_;
};

using CommandStreamPtr = std::unique_ptr<CommandStream>;

// How much of a child's output is kept. Output past the limit is left unread; the child is
// reaped when its stream closes.
struct OutputLimits {
    // The output kept as in a buffer of this many bytes: at most capacity - 1 bytes.
    std::size_t capacity = std::numeric_limits<std::size_t>::max();
    // Bytes asked of the child per read.
    std::size_t piece_size = 16384;
    // When set, a piece that would not fit is dropped whole and reading stops; else the
    // output is kept up to the capacity.
    bool whole_pieces = false;
};

// The Windows command-interpreter form of a POSIX-style command text; nothing when the
// text would not fit the translation buffer of 3 x length + 128 bytes.
std::optional<std::string> translate_command_text(std::string_view text);
// One argument quoted for a Windows command line, without its enclosing quotes.
std::string quote_command_arg(std::string_view arg);

// Runs a POSIX-style command text through /bin/sh; nothing when it cannot be started.
CommandStreamPtr open_command_text(const std::string& text);
// Runs `program` (a bare name is looked up on PATH) with `args`, each reaching it as exactly
// one argument, no shell, standard error discarded, standard input inherited and the
// variables named in `removed_env` absent; nothing when it cannot be started.
CommandStreamPtr open_command_argv(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& removed_env = {});
// Closes the stream and reaps the child; its exit status, -1 when it did not exit normally.
int close_command(CommandStreamPtr stream);

// Runs a POSIX-style command text through /bin/sh and collects its output as `limits` keep
// it; nothing when it cannot be started.
std::optional<std::string> run_command_text(const std::string& text, const OutputLimits& limits);
// Runs `program` as open_command_argv does and collects its output as `limits` keep it;
// nothing when it cannot be started.
std::optional<std::string> run_command_argv(const std::string& program, const std::vector<std::string>& args,
                                            const OutputLimits& limits,
                                            const std::vector<std::string>& removed_env = {});
