#include "command_text.h"

#include <algorithm>
#include <array>

#include "text_util.h"

namespace {

constexpr std::string_view k_mask = "***";
// Header lines whose value is a credential, in lower case.
constexpr std::array<std::string_view, 3> k_credential_headers = {"authorization:", "x-bot-password:", "cookie:"};

bool starts_with_case_blind(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                      [](char wanted, char c) { return wanted == ascii_lower(c); });
}

// True when `arg` can stand on a shell command line without quotes.
bool is_plain_word(std::string_view arg) {
    return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_./:=,@%+").find(c) != std::string_view::npos;
    });
}

// A plain word as it stands, anything else as the shell word that names it exactly.
std::string display_word(std::string_view arg) {
    return is_plain_word(arg) ? std::string(arg) : shell_word(arg);
}

constexpr std::string_view k_posix_null_device = "/dev/null";

// True for a path that cmd.exe cannot take literally between double quotes: a quote ends them,
// '%' expands a variable even there, a line end ends the command, and the translation turns
// /dev/null into NUL wherever it stands.
bool breaks_cmd_quotes(std::string_view path) {
    const bool has_special = std::any_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || c == '%' || byte < 0x20 || byte == 0x7f;
    });
    return has_special || path.find(k_posix_null_device) != std::string_view::npos;
}

}  // namespace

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
    // A program path in double quotes is the path's own text: an apostrophe in it (O'Brien) is
    // no POSIX quote, and turned into '"' it would end the quotes and leave the path's rest to cmd.
    const std::size_t kept_until = at("\"") ? std::min(text.find('"', pos + 1), text.size()) : pos;
    while (pos < text.size()) {
        if (at(k_posix_null_device)) {
            out += "NUL";
            pos += k_posix_null_device.size();
        } else {
            out += text[pos] == '\'' && pos >= kept_until ? '"' : text[pos];
            ++pos;
        }
    }
    if (!out.empty() && out[0] == '"' && (out.size() < 2 || out[1] != '"')) {
        out = '"' + out + '"';
    }
    // The command interpreter takes this text in a buffer of that size; refuse what would not fit.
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
        // Backslashes before a quote are doubled, and the quote itself escaped with one more:
        // \" is read as a literal quote by every C runtime, old and new, while "" ends the quoted
        // run in msvcrt.dll and would let the rest of the value become arguments of its own.
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes at the end are doubled so the closing quote is not taken as escaped.
    out.append(2 * backslashes, '\\');
    return out;
}

std::string shell_word(std::string_view text) {
    std::string word = "'";
    for (char c : text) {
        word += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
    }
    word += '\'';
    return word;
}

std::string posix_tool_command(std::string_view tool_path, std::string_view arguments) {
    return std::string(k_exec_prefix) + shell_word(tool_path) + " " + std::string(arguments);
}

std::optional<std::string> windows_tool_command(std::string_view tool_path, std::string_view arguments) {
    if (breaks_cmd_quotes(tool_path)) {
        return std::nullopt;
    }
    return "\"" + std::string(tool_path) + "\" " + std::string(arguments);
}

std::string mask_credential_arg(std::string_view arg) {
    for (std::string_view header : k_credential_headers) {
        if (starts_with_case_blind(arg, header)) {
            std::string masked(arg.substr(0, header.size()));
            // The scheme of an Authorization value says which credential went; only the credential is masked.
            std::string_view value = arg.substr(header.size());
            value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
            if (header == "authorization:" && starts_with_case_blind(value, "bearer ")) {
                masked += " Bearer";
            }
            return masked + " " + std::string(k_mask);
        }
    }
    return std::string(arg);
}

std::string display_command(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) {
            line += ' ';
        }
        line += display_word(mask_credential_arg(arg));
    }
    return line;
}
