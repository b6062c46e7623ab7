// Stand-in for the fuzzing engine in the ordinary build: runs a target over every file of
// its seed corpus, then over mutations of those seeds for a short, bounded time. The
// mutations are drawn from a fixed seed, so a failing run can be repeated.
//   fuzz_<target> <corpus dir or file>...
// KX_FUZZ_REPLAY_SECONDS (default 1) bounds the mutation phase; 0 skips it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr std::size_t k_max_mutated_size = 8192;
constexpr unsigned long k_max_mutations = 200000;

// Bytes and words that the parsers under test give a meaning to.
constexpr std::string_view k_tokens[] = {
    "%", "%00", "%2", "%41", "%zz", "+", "&", "=", "#", "?", "\\", "/", "\"", "'", "[", "]",
    "{", "}", ".", "..", ",", ";", " ", "\r\n", "\n", "\xff", "\xc3\x28", "\x1f", "-",
    "kx_token=", "Bearer ", "env ", "-u ", "/dev/null", "\nKXHTTPSTATUS:", "\"cwd\":", ":", "\\\\",
};

// The input being run, kept where the crash handler can print it.
std::string g_current_input;

void write_all(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Prints the crashing input in hex (async-signal-safe), then lets the signal end the process.
void report_crash(int signal_number) {
    static constexpr char k_hex[] = "0123456789abcdef";
    write_all("\ncrashing input (hex): ");
    for (unsigned char c : g_current_input) {
        const char pair[2] = {k_hex[c >> 4], k_hex[c & 15]};
        write_all(std::string_view(pair, 2));
    }
    write_all("\n");
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void run_one(const std::string& input) {
    g_current_input = input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> load_seeds(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
        } else {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> seeds;
    for (const auto& file : files) {
        seeds.push_back(read_file(file));
    }
    return seeds;
}

class Mutator {
public:
    explicit Mutator(const std::vector<std::string>& seeds) : seeds_(seeds) {}

    std::string next() {
        std::string text = seeds_[below(seeds_.size())];
        int steps = 1 + static_cast<int>(below(4));
        for (int i = 0; i < steps; ++i) {
            mutate(text);
        }
        if (text.size() > k_max_mutated_size) {
            text.resize(k_max_mutated_size);
        }
        return text;
    }

private:
    std::size_t below(std::size_t bound) {
        // xorshift64: fixed seed, so every run draws the same inputs.
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return bound == 0 ? 0 : static_cast<std::size_t>(state_ % bound);
    }

    void mutate(std::string& text) {
        std::size_t at = below(text.size() + 1);
        switch (below(6)) {
        case 0:
            if (!text.empty()) {
                text[below(text.size())] ^= static_cast<char>(1u << below(8));
            }
            break;
        case 1:
            text.insert(at, k_tokens[below(std::size(k_tokens))]);
            break;
        case 2:
            text.erase(at, below(8) + 1);
            break;
        case 3:
            text.insert(at, text.substr(below(text.size() + 1), below(64) + 1));
            break;
        case 4: {
            const std::string& other = seeds_[below(seeds_.size())];
            text.insert(at, other.substr(below(other.size() + 1), below(256) + 1));
            break;
        }
        default:
            text.insert(at, std::string(below(1100) + 1, static_cast<char>(below(256))));
            break;
        }
    }

    const std::vector<std::string>& seeds_;
    std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

double replay_seconds() {
    const char* value = std::getenv("KX_FUZZ_REPLAY_SECONDS");
    return value != nullptr && value[0] != '\0' ? std::atof(value) : 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        std::signal(signal_number, report_crash);
    }
    std::vector<std::string> seeds = load_seeds(argc, argv);
    if (seeds.empty()) {
        std::fprintf(stderr, "no seed inputs found\n");
        return 1;
    }
    for (const std::string& seed : seeds) {
        run_one(seed);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(replay_seconds());
    Mutator mutator(seeds);
    unsigned long runs = 0;
    while (runs < k_max_mutations && std::chrono::steady_clock::now() < deadline) {
        run_one(mutator.next());
        ++runs;
    }
    std::printf("%zu seeds and %lu mutations ran clean\n", seeds.size(), runs);
    return 0;
}
