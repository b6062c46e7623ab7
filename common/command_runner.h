// Child programs whose standard output is read as a stream: a shell command text for
// fixed commands, an argument vector (no shell) for anything carrying request values.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_text.h"
#include "platform.h"

// The read side of a running child. Delivers the output with every CR that is directly
// followed by LF dropped. The destructor closes the pipe and reaps the child.
class CommandStream {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    // A child still running at `deadline` is ended with its process group and its output ends
    // there; without a deadline the child bounds its own run time. A stop asked for by SIGINT or
    // SIGTERM ends the child's group at once in either case.
    CommandStream(FileDescriptor output, ChildProcess child, Deadline deadline = std::nullopt);
    ~CommandStream();
    CommandStream(const CommandStream&) = delete;
    CommandStream& operator=(const CommandStream&) = delete;

    // Up to `size` bytes of output; 0 at the end of the output or on a read error. Blocks only
    // until some bytes are available. The output ends with the child: what it left in the pipe
    // is read, what anything it started writes after it is not.
    std::size_t read(char* buffer, std::size_t size);
    // One line without its LF, at most `max_length` bytes; nothing when no byte is left.
    std::optional<std::string> read_line(std::size_t max_length);
    // Closes the pipe and reaps the child; its exit status, -1 when it did not exit. A child
    // whose output was not read to its end is ended with its group first; one that has ended
    // leaves nothing behind either: whatever still runs in its group is ended too.
    int finish();

private:
    bool refill(std::size_t keep);
    // Waits until output can be read; false when the child was ended instead (its deadline
    // passed, or a stop was asked for).
    bool await_output();
    // Milliseconds left until the deadline; -1 without one.
    int remaining_ms() const;
    void end_child();

    FileDescriptor output_;
    // Once the child has ended: how many of the bytes it left in the pipe are still to be read.
    std::optional<std::size_t> left_at_exit_;
    ChildProcess child_;
    Deadline deadline_;
    bool ended_ = false;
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

// How long a child that does not bound its own run time may run.
inline constexpr std::chrono::milliseconds k_child_time_limit{10000};

// How a child of open_command_argv is wired besides its arguments. Every child reads the null
// device unless it is given input, discards its standard error, runs in a process group of its
// own and never sees the request's headers, credentials or query (every HTTP_* variable,
// BOT_PASSWORD, QUERY_STRING, REQUEST_URI).
struct ChildWiring {
    // Further variables the child must not see.
    std::vector<std::string> removed_env{};
    // Written to the child's standard input, which then ends (secrets go this way, never as
    // arguments, which every local account can read); at most 64 KiB.
    std::string input{};
    // A child still running this long after its start is ended with its group; nothing for a
    // child that bounds its own run time (curl's --max-time).
    std::optional<std::chrono::milliseconds> time_limit = k_child_time_limit;
};

// Told of every child that run_command_text and run_command_argv start, or fail to start.
class CommandObserver {
public:
    virtual ~CommandObserver() = default;
    // `command` as an operator would type it (secrets masked), its exit status (nothing when it
    // could not be started, -1 when it did not exit) and the bytes of output kept.
    virtual void tool(std::string_view command, std::optional<int> exit_status, std::size_t answer_size) = 0;
};

// Runs a POSIX-style command text through the platform's command interpreter (/bin/sh, or
// cmd.exe after translate_command_text), wired as ChildWiring{} says; nothing when it cannot be
// started.
CommandStreamPtr open_command_text(const std::string& text);
// Runs `program` (a bare name is looked up on PATH) with `args`, each reaching it as exactly
// one argument, no shell, wired as `wiring` says; nothing when it cannot be started.
CommandStreamPtr open_command_argv(const std::string& program, const std::vector<std::string>& args,
                                   const ChildWiring& wiring = {});
// Closes the stream and reaps the child; its exit status, -1 when it did not exit normally.
int close_command(CommandStreamPtr stream);

// Runs a POSIX-style command text as open_command_text does and collects its output as `limits` keep
// it; nothing when it cannot be started. `observer`, when given, is told of the run.
std::optional<std::string> run_command_text(const std::string& text,
                                            const OutputLimits& limits,
                                            CommandObserver* observer = nullptr);
// Runs `program` as open_command_argv does and collects its output as `limits` keep it;
// nothing when it cannot be started. `observer`, when given, is told of the run.
std::optional<std::string> run_command_argv(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const OutputLimits& limits,
                                            const ChildWiring& wiring = {},
                                            CommandObserver* observer = nullptr);
