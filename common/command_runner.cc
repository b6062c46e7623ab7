#include "command_runner.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "text_util.h"

namespace {

constexpr std::size_t k_raw_capacity = 64 * 1024;
// Every request header reaches the program as an HTTP_ variable (credentials, and HTTP_PROXY,
// which curl would take as its proxy); neither they, the node password nor the query are of use
// to a child.
constexpr std::string_view k_request_header_prefix = "HTTP_";
const std::vector<std::string> k_request_variables = {"BOT_PASSWORD", "QUERY_STRING", "REQUEST_URI"};

// True when the variable `name` is kept from a child: a request header or variable, or one of
// `also_removed`.
bool hidden_from_child(std::string_view name, const std::vector<std::string>& also_removed) {
    const auto named = [&](const std::string& removed) { return same_variable_name(name, removed); };
    return same_variable_name(name.substr(0, k_request_header_prefix.size()), k_request_header_prefix) ||
           std::any_of(k_request_variables.begin(), k_request_variables.end(), named) ||
           std::any_of(also_removed.begin(), also_removed.end(), named);
}

// The reader of a started child, ended at its time limit unless it bounds its own run time.
CommandStreamPtr stream_of(std::optional<SpawnedChild> child, std::optional<std::chrono::milliseconds> time_limit) {
    if (!child) {
        return nullptr;
    }
    CommandStream::Deadline deadline;
    if (time_limit) {
        deadline = std::chrono::steady_clock::now() + *time_limit;
    }
    try {
        return std::make_unique<CommandStream>(std::move(child->output), std::move(child->process), deadline);
    } catch (const std::bad_alloc&) {
        // Without memory for its reader the child counts as not started; its owner ends it with its
        // group, so none is left running.
        return nullptr;
    }
}

}  // namespace

CommandStream::CommandStream(FileDescriptor output, ChildProcess child, Deadline deadline)
    : output_(std::move(output)),
      child_(std::move(child)),
      deadline_(deadline),
      raw_(std::make_unique<char[]>(k_raw_capacity)) {}

CommandStream::~CommandStream() {
    // Reap the child even when the caller forgot to close the stream.
    finish();
}

int CommandStream::finish() {
    if (finished_) {
        return -1;
    }
    finished_ = true;
    output_.close();
    // Output that is no longer wanted: the child has nothing more to do for us.
    if (!at_end_) {
        end_child();
    }
    while (!ended_ && !child_.wait_for_end(remaining_ms())) {
        if (stop_requested() || remaining_ms() == 0) {
            end_child();
        }
    }
    // The child has ended but is not reaped yet, so its group cannot be another's: end whatever
    // it left running there.
    child_.kill_group();
    return child_.reap();
}

int CommandStream::remaining_ms() const {
    if (!deadline_) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void CommandStream::end_child() {
    child_.kill_group();
    ended_ = true;
}

bool CommandStream::await_output() {
    while (!ended_ && !left_at_exit_) {
        if (stop_requested() || remaining_ms() == 0) {
            end_child();
            break;
        }
        switch (wait_for_input(output_, child_, remaining_ms())) {
        case InputWait::ready:
            return true;
        case InputWait::child_ended:
            // All the child wrote is in the pipe now; whatever it started may hold the pipe open
            // for ever, so only these bytes are still read.
            left_at_exit_ = bytes_waiting(output_);
            break;
        case InputWait::timed_out:
            end_child();
            break;
        case InputWait::interrupted:
            break;
        }
    }
    return !ended_ && left_at_exit_ && *left_at_exit_ > 0;
}

// Moves the last `keep` unread bytes to the front and reads more behind them.
bool CommandStream::refill(std::size_t keep) {
    if (at_end_ || finished_) {
        return false;
    }
    if (!await_output()) {
        at_end_ = true;
        return false;
    }
    std::memmove(raw_.get(), raw_.get() + end_ - keep, keep);
    begin_ = 0;
    end_ = keep;
    const std::size_t wanted = std::min(k_raw_capacity - keep, left_at_exit_.value_or(k_raw_capacity));
    long n = read_fd(output_, raw_.get() + keep, wanted);
    if (n <= 0) {
        at_end_ = true;
        return false;
    }
    end_ += static_cast<std::size_t>(n);
    if (left_at_exit_) {
        *left_at_exit_ -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t CommandStream::read(char* buffer, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        if (begin_ == end_) {
            // Hand over what we have rather than wait for more.
            if (written > 0 || !refill(0)) {
                break;
            }
        }
        const char* start = raw_.get() + begin_;
        std::size_t available = std::min(end_ - begin_, size - written);
        const void* cr = std::memchr(start, '\r', available);
        std::size_t plain = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - start) : available;
        std::memcpy(buffer + written, start, plain);
        written += plain;
        begin_ += plain;
        if (!cr) {
            continue;
        }
        // A CR at the end of what was read needs the next byte to decide.
        if (begin_ + 1 == end_) {
            refill(1);
        }
        bool before_lf = begin_ + 1 < end_ && raw_[begin_ + 1] == '\n';
        ++begin_;
        if (!before_lf) {
            buffer[written++] = '\r';
        }
    }
    return written;
}

std::optional<std::string> CommandStream::read_line(std::size_t max_length) {
    std::string line;
    char c = 0;
    bool any = false;
    while (line.size() < max_length && read(&c, 1) == 1) {
        any = true;
        if (c == '\n') {
            break;
        }
        line.push_back(c);
    }
    if (!any) {
        return std::nullopt;
    }
    return line;
}

CommandStreamPtr open_command_text(const std::string& text) {
    return stream_of(spawn_command_text(text, [](std::string_view name) { return hidden_from_child(name, {}); }),
                     k_child_time_limit);
}

CommandStreamPtr open_command_argv(const std::string& program, const std::vector<std::string>& args,
                                   const ChildWiring& wiring) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    const auto hidden = [&](std::string_view name) { return hidden_from_child(name, wiring.removed_env); };
    return stream_of(spawn_child(argv, hidden, wiring.input), wiring.time_limit);
}

int close_command(CommandStreamPtr stream) {
    return stream ? stream->finish() : -1;
}

namespace {

// The output of `stream` (CRs before LFs dropped) as `limits` keep it. When memory runs
// out, what was read so far counts as the whole output.
std::string read_command_output(CommandStream& stream, const OutputLimits& limits) {
    const std::size_t kept_limit = limits.capacity - 1;
    std::string output;
    std::size_t used = 0;
    try {
        while (used < kept_limit) {
            const std::size_t ask = limits.whole_pieces ? limits.piece_size
                                                        : std::min(limits.piece_size, kept_limit - used);
            // Grown by doubling, so a large output is copied only a few times.
            if (output.size() - used < ask) {
                output.resize(std::max(used + ask, 2 * output.size()));
            }
            const std::size_t count = stream.read(output.data() + used, ask);
            if (count == 0 || (limits.whole_pieces && count > kept_limit - used)) {
                break;
            }
            used += count;
        }
    } catch (const std::bad_alloc&) {
        // What was read so far counts as the whole output.
    }
    output.resize(used);
    return output;
}

// The output of a started child as `limits` keep it, the child reaped; nothing when it did not
// start. `shown` gives the command as the observer is told it, asked only when there is one.
template <typename Shown>
std::optional<std::string> collect(CommandStreamPtr stream,
                                   const OutputLimits& limits,
                                   CommandObserver* observer,
                                   const Shown& shown) {
    if (!stream) {
        if (observer != nullptr) {
            observer->tool(shown(), std::nullopt, 0);
        }
        return std::nullopt;
    }
    std::string output = read_command_output(*stream, limits);
    const int exit_status = close_command(std::move(stream));
    if (observer != nullptr) {
        observer->tool(shown(), exit_status, output.size());
    }
    return output;
}

}  // namespace

std::optional<std::string> run_command_text(const std::string& text,
                                            const OutputLimits& limits,
                                            CommandObserver* observer) {
    return collect(open_command_text(text), limits, observer, [&] { return text; });
}

std::optional<std::string> run_command_argv(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const OutputLimits& limits,
                                            const ChildWiring& wiring,
                                            CommandObserver* observer) {
    return collect(open_command_argv(program, args, wiring), limits, observer, [&] {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return display_command(argv);
    });
}
