// quote_command_arg: a value quoted and put between double quotes reaches a child as exactly
// that one argument, by the argument rules of the Microsoft C runtime (2008 and later).
#include <vector>

#include "command_runner.h"
#include "fuzz_support.h"

namespace {

// The arguments that the C runtime makes of a command line.
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i == line.size()) {
            return args;
        }
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
                    arg += line[i++];
                }
            }
        }
        args.push_back(arg);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A command line cannot carry a zero byte.
    std::string value = fuzz::up_to_nul(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string line = "prog \"" + quote_command_arg(value) + "\" next";
    std::vector<std::string> args = split_command_line(line);
    fuzz::check(args.size() == 3, "the quoted value is exactly one argument");
    fuzz::check(args.size() == 3 && args[1] == value, "the child receives the value byte for byte");
    fuzz::check(args.size() == 3 && args[2] == "next", "the following argument is untouched");
    return 0;
}
