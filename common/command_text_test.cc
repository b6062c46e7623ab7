/*
 * Checks the command text rules with tables of inputs and expected texts, without starting a
 * process. Quoted arguments make a round trip: they are placed in a command line and split again
 * under the rules of two C runtimes, and must come back unchanged. A separate test pins where
 * those two rule sets differ, since the round trip relies on the splitter telling them apart.
 * Windows tool paths go through windows_tool_command and then translate_command_text, because a
 * path has to survive both steps.
 */
#include "command_text.h"

#include <gtest/gtest.h>

#include "windows_command_line.h"

namespace {

struct TextCase {
    std::string text;
    std::string expected;
};

TEST(TranslateCommandText, FollowsTheInterpreterRules) {
    // A text that comes out starting with a quote gets one more pair around the whole, so 'prog' x
    // becomes ""prog" x". Two cases go without it: "" x already starts with two quotes, and A=1
    // puts set in front. In "env -u" no space follows -u, so it is not taken as the option and
    // stays as the program.
    const TextCase cases[] = {
        {"env -u A -u B prog x", "set \"A=\" && set \"B=\" && prog x"},
        {"A=1 B=2 prog", "set \"A=1\" && set \"B=2\" && prog"},
        {"env prog", "prog"},
        {"env -u A  -x prog", "set \"A=\" && -x prog"},
        {"env -u", "-u"},
        {"prog 'a b' 2>/dev/null", "prog \"a b\" 2>NUL"},
        {"'prog' x", "\"\"prog\" x\""},
        {"prog x/dev/nullx", "prog xNULx"},
        {"\"C:\\tools\\kaelix-config.exe\" --get KEY 2>NUL", "\"\"C:\\tools\\kaelix-config.exe\" --get KEY 2>NUL\""},
        // An apostrophe inside the quoted program path is the path's own; after it, a quote.
        {"\"C:\\Users\\O'Brien\\kaelix-tmux.exe\" 'a b' 2>/dev/null",
         "\"\"C:\\Users\\O'Brien\\kaelix-tmux.exe\" \"a b\" 2>NUL\""},
        {"\"it's&calc&\\t.exe\" x", "\"\"it's&calc&\\t.exe\" x\""},
        {"A=1 \"O'B\\t.exe\" 'x'", "set \"A=1\" && \"O'B\\t.exe\" \"x\""},
        {"\"O'B", "\"\"O'B\""},
        {"\"\" x", "\"\" x"},
        {"A=", "set \"A=\" && "},
        {"A", "A"},
        {"=x", "=x"},
        {"", ""},
        {"/usr/bin/kaelix-tmux --list --output-json 2>/dev/null", "/usr/bin/kaelix-tmux --list --output-json 2>NUL"},
    };
    for (const TextCase& c : cases) {
        // The optional equals a plain string only when it holds one, so a refusal fails even the
        // case that expects an empty text.
        EXPECT_EQ(translate_command_text(c.text), c.expected) << c.text;
    }
}

TEST(TranslateCommandText, RefusesWhatWouldOverflowTheBuffer) {
    std::string text;
    // Each "A= " is 3 bytes and becomes the 12 bytes of set "A=" && with its final space. A
    // hundred of them make 1200 bytes from 300, over the limit of 3 x 300 + 128 = 1028; the limit
    // is first passed at 43.
    for (int i = 0; i < 100; ++i) {
        text += "A= ";
    }
    EXPECT_FALSE(translate_command_text(text));
}

TEST(QuoteCommandArg, KeepsEveryByteForTheChildUnderEveryRuntime) {
    const TextCase cases[] = {
        {"plain", "plain"},
        {"a b", "a b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"x\" --uid other", "x\\\" --uid other"},
        {"\"\"", "\\\"\\\""},
        {"trail\\", "trail\\\\"},
        {"mid\\dle", "mid\\dle"},
        {"q\\\"", "q\\\\\\\""},
        {"%PATH% ^ & |", "%PATH% ^ & |"},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(quote_command_arg(c.text), c.expected) << c.text;
        // quote_command_arg leaves out the enclosing quotes, so they are added here. The word
        // after them shows that the closing quote really closes: a value running past it would
        // swallow "next".
        const std::string line = "prog \"" + quote_command_arg(c.text) + "\" next";
        for (auto rules : {test_support::ArgumentRules::msvcrt, test_support::ArgumentRules::ucrt}) {
            EXPECT_EQ(test_support::split_command_line(line, rules), (std::vector<std::string>{"prog", c.text, "next"}))
                << line;
        }
    }
}

TEST(SplitCommandLine, OldRuntimeEndsTheQuotedRunAtADoubledQuote) {
    // The doubling that only newer runtimes read as one quote: msvcrt.dll makes four arguments.
    const std::string line = "prog \"x\"\" --uid other\"";
    EXPECT_EQ(test_support::split_command_line(line, test_support::ArgumentRules::ucrt),
              (std::vector<std::string>{"prog", "x\" --uid other"}));
    // Here the doubled quote gives a literal quote and also ends the quoted run, so the spaces
    // after it separate arguments.
    EXPECT_EQ(test_support::split_command_line(line, test_support::ArgumentRules::msvcrt),
              (std::vector<std::string>{"prog", "x\"", "--uid", "other"}));
}

TEST(ToolCommand, PosixPathIsOneShellWord) {
    // The apostrophe closes the single quotes, stands escaped on its own and opens them again; the
    // arguments are appended unquoted so that the redirection still works.
    EXPECT_EQ(posix_tool_command("/opt/it's here/kaelix-tmux", "--list 2>/dev/null"),
              "exec '/opt/it'\\''s here/kaelix-tmux' --list 2>/dev/null");
}

struct ToolPathCase {
    std::string path;
    std::optional<std::string> translated;
};

TEST(ToolCommand, WindowsPathGoesInDoubleQuotesAsItStandsOrNotAtAll) {
    // The literals are split after \x01 and \x7f because a hex escape takes in every hex digit
    // that follows, and the b is one.
    const ToolPathCase cases[] = {
        {"C:\\Users\\O'Brien\\AppData\\Local\\kaelix\\kaelix-tmux.exe",
         "\"\"C:\\Users\\O'Brien\\AppData\\Local\\kaelix\\kaelix-tmux.exe\" --list 2>NUL\""},
        {"C:\\tools\\it's&calc&\\kaelix-tmux.exe", "\"\"C:\\tools\\it's&calc&\\kaelix-tmux.exe\" --list 2>NUL\""},
        {"C:\\Program Files (x86)\\k ^!\\t.exe", "\"\"C:\\Program Files (x86)\\k ^!\\t.exe\" --list 2>NUL\""},
        {"C:\\a\"&calc&\"\\t.exe", std::nullopt},
        {"C:\\%USERNAME%\\t.exe", std::nullopt},
        {"C:\\a\nb\\t.exe", std::nullopt},
        {"C:\\a\rb\\t.exe", std::nullopt},
        {std::string("C:\\a\x01" "b\\t.exe"), std::nullopt},
        {"C:\\a\x7f" "b\\t.exe", std::nullopt},
        {"C:/dev/null/t.exe", std::nullopt},
    };
    for (const ToolPathCase& c : cases) {
        std::optional<std::string> text = windows_tool_command(c.path, "--list 2>/dev/null");
        // A path refused by the first step stays empty here, so it is never translated.
        std::optional<std::string> translated = text ? translate_command_text(*text) : std::nullopt;
        EXPECT_EQ(translated, c.translated) << c.path;
    }
}

}  // namespace
