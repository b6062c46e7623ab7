// How a Windows C runtime splits a command line into arguments, by the rules of both the old
// msvcrt.dll (which MinGW programs use) and the newer runtimes. They differ in one place: "" inside
// a quoted run is a literal quote that ends the run in msvcrt.dll, and keeps it open in the newer
// ones. Pure text rules, used by tests and fuzz targets on every OS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

enum class ArgumentRules { msvcrt, ucrt };

// The arguments `rules` make of `line`, the program name included as a plain argument.
inline std::vector<std::string> split_command_line(std::string_view line, ArgumentRules rules) {
    std::vector<std::string> args;
    std::size_t i = 0;
    for (;;) {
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
            if (i == line.size() || line[i] != '"') {
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
                    arg += line[i++];
                }
                continue;
            }
            arg.append(backslashes / 2, '\\');
            if (backslashes % 2 == 1) {
                arg += '"';
            } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                arg += '"';
                ++i;
                quoted = rules == ArgumentRules::ucrt;
            } else {
                quoted = !quoted;
            }
            ++i;
        }
        args.push_back(arg);
    }
}

}  // namespace test_support
