#include "cgi_io.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "platform.h"
#include "request_scope.h"
#include "text_util.h"

void cgi_start() {
    // Every byte written must reach the server unchanged (no newline translation on Windows).
    set_binary_stdio();
}

void write_cgi_answer(std::string_view status, std::string_view content_type, std::string_view body,
                      std::string_view extra_headers) {
    std::string headers;
    if (!status.empty()) {
        headers.append("Status: ").append(status).append("\r\n");
    }
    headers.append("Content-Type: ").append(content_type).append("\r\n");
    headers.append(extra_headers).append("\r\n");
    if (write_standard_output(headers)) {
        write_standard_output(body);
    }
}

void write_json_error(std::string_view status, std::string_view message, std::string_view content_type) {
    std::string body = "{\"error\":\"";
    body.append(message).append("\"}\n");
    write_cgi_answer(status, content_type, body);
}

std::optional<std::string_view> env_value(const char* name) {
    const char* value = request_variable(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string_view(value);
}

std::optional<std::string_view> bearer_credential(std::string_view header) {
    constexpr std::string_view k_scheme = "bearer ";
    header.remove_prefix(std::min(header.find_first_not_of(' '), header.size()));
    if (header.size() < k_scheme.size() ||
        !std::equal(k_scheme.begin(), k_scheme.end(), header.begin(),
                    [](char scheme, char c) { return scheme == ascii_lower(c); })) {
        return std::nullopt;
    }
    header.remove_prefix(k_scheme.size());
    header.remove_prefix(std::min(header.find_first_not_of(' '), header.size()));
    return header;
}

namespace {

// `head`, then up to `count` bytes of a file already opened and checked to be regular, read up
// to the size its status gave, in a buffer with room for `spare` more bytes.
std::optional<std::string> read_opened(const RegularFile& opened, std::size_t count, std::string_view head,
                                       std::size_t spare) {
    // Sized by the status, so a small file costs one read and no read to find its end.
    const std::size_t wanted = std::min(static_cast<std::size_t>(opened.status.size), count);
    std::string content;
    try {
        content.reserve(head.size() + wanted + spare);
        content.append(head);
        content.resize(head.size() + wanted);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::size_t used = head.size();
    while (used < content.size()) {
        const long n = read_fd(opened.file, content.data() + used, content.size() - used);
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;  // the file shrank since its status was taken
        }
        used += static_cast<std::size_t>(n);
    }
    content.resize(used);
    return content;
}

bool within_size(const RegularFile& opened, std::size_t max_size) {
    return opened.status.size >= 0 && static_cast<std::uint64_t>(opened.status.size) <= max_size;
}

// `head`, then up to `count` bytes of the regular file at `path` when its size is at most
// `max_size`, in a buffer with room for `spare` more bytes.
std::optional<std::string> read_regular_file(const char* path, std::size_t max_size, std::size_t count,
                                             LastLink last_link, std::string_view head = {},
                                             std::size_t spare = 0) {
    const std::optional<RegularFile> opened = open_regular_file(path, last_link);
    if (!opened || !within_size(*opened, max_size)) {
        return std::nullopt;
    }
    return read_opened(*opened, count, head, spare);
}

}  // namespace

std::optional<std::string> read_opened_start(const RegularFile& opened, std::size_t count) {
    return read_opened(opened, count, {}, 0);
}

std::optional<std::string> read_file_bytes(const char* path, std::size_t max_size, LastLink last_link) {
    return read_regular_file(path, max_size, SIZE_MAX, last_link);
}

std::optional<std::string> read_file_start(const char* path, std::size_t count) {
    return read_regular_file(path, SIZE_MAX, count, LastLink::refused);
}

std::optional<std::string> read_opened_after(const RegularFile& opened,
                                             std::size_t max_size,
                                             std::string_view head,
                                             std::size_t spare) {
    if (!within_size(opened, max_size)) {
        return std::nullopt;
    }
    return read_opened(opened, SIZE_MAX, head, spare);
}
