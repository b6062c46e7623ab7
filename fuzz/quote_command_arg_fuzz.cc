// quote_command_arg: a value quoted and put between double quotes reaches a child as exactly
// that one argument, by the argument rules of the old msvcrt.dll and of the newer C runtimes alike.
#include "command_text.h"
#include "fuzz_support.h"
#include "windows_command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A command line cannot carry a zero byte.
    std::string value = fuzz::up_to_nul(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string line = "prog \"" + quote_command_arg(value) + "\" next";
    for (auto rules : {test_support::ArgumentRules::msvcrt, test_support::ArgumentRules::ucrt}) {
        std::vector<std::string> args = test_support::split_command_line(line, rules);
        fuzz::check(args.size() == 3, "the quoted value is exactly one argument");
        fuzz::check(args.size() == 3 && args[1] == value, "the child receives the value byte for byte");
        fuzz::check(args.size() == 3 && args[2] == "next", "the following argument is untouched");
    }
    return 0;
}
