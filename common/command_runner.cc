#include "command_runner.h"

#include <algorithm>
#include <cstring>

#include "platform.h"

namespace {

constexpr std::size_t k_raw_capacity = 64 * 1024;

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

CommandStreamPtr stream_of(const std::optional<SpawnedChild>& child) {
    if (!child) {
        return nullptr;
    }
    return std::make_unique<CommandStream>(child->output_fd, child->pid);
}

}  // namespace

CommandStream::CommandStream(int output_fd, long pid)
    : fd_(output_fd), pid_(pid), raw_(std::make_unique<char[]>(k_raw_capacity)) {}

CommandStream::~CommandStream() {
    // Reap the child even when the caller forgot to close the stream.
    finish();
}

int CommandStream::finish() {
    if (finished_) {
        return -1;
    }
    finished_ = true;
    close_fd(fd_);
    return wait_child(pid_);
}

// Moves the last `keep` unread bytes to the front and reads more behind them.
bool CommandStream::refill(std::size_t keep) {
    if (at_end_ || finished_) {
        return false;
    }
    std::memmove(raw_.get(), raw_.get() + end_ - keep, keep);
    begin_ = 0;
    end_ = keep;
    long n = read_fd(fd_, raw_.get() + keep, k_raw_capacity - keep);
    if (n <= 0) {
        at_end_ = true;
        return false;
    }
    end_ += static_cast<std::size_t>(n);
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

std::optional<std::string> translate_command_text(std::string_view text) {
    const std::size_t capacity = 3 * text.size() + 128;
    std::string out;
    std::size_t pos = 0;
    auto at = [&](std::string_view word) { return text.substr(pos, word.size()) == word; };

    if (at("env ")) {
        pos += 4;
        while (at("-u ")) {
            pos += 3;
            std::size_t name_end = std::min(text.find(' ', pos), text.size());
            out += "set \"";
            out += text.substr(pos, name_end - pos);
            out += "=\" && ";
            pos = name_end;
            if (pos < text.size()) {
                pos = std::min(text.find_first_not_of(' ', pos), text.size());
            }
        }
    }
    while (pos < text.size()) {
        std::size_t name_end = pos;
        while (name_end < text.size() && is_name_char(text[name_end])) {
            ++name_end;
        }
        if (name_end == pos || name_end >= text.size() || text[name_end] != '=') {
            break;
        }
        std::size_t word_end = std::min(text.find(' ', pos), text.size());
        out += "set \"";
        out += text.substr(pos, word_end - pos);
        out += "\" && ";
        pos = std::min(text.find_first_not_of(' ', word_end), text.size());
    }
    while (pos < text.size()) {
        if (at("/dev/null")) {
            out += "NUL";
            pos += 9;
        } else {
            out += text[pos] == '\'' ? '"' : text[pos];
            ++pos;
        }
    }
    if (!out.empty() && out[0] == '"' && (out.size() < 2 || out[1] != '"')) {
        out = '"' + out + '"';
    }
    // The Windows build hands this text to a buffer of that size; refuse what would not fit.
    if (out.size() + 1 > capacity) {
        return std::nullopt;
    }
    return out;
}

std::string quote_command_arg(std::string_view arg) {
    std::string out;
    out.reserve(arg.size() + 2);
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled so the quote stays the value's own.
        out.append(c == '"' ? 2 * backslashes : backslashes, '\\');
        backslashes = 0;
        out += c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1);
    }
    // Backslashes at the end are doubled so the closing quote is not taken as escaped.
    out.append(2 * backslashes, '\\');
    return out;
}

CommandStreamPtr open_command_text(const std::string& text) {
    return stream_of(spawn_command_text(text));
}

CommandStreamPtr open_command_argv(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& removed_env) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return stream_of(spawn_child(argv, removed_env, true));
}

int close_command(CommandStreamPtr stream) {
    return stream ? stream->finish() : -1;
}
