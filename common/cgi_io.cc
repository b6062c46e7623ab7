#include "cgi_io.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform.h"
#include "text_util.h"

namespace {

constexpr std::size_t k_read_chunk = 16384;

// Closes the descriptor it holds, if any.
struct FdOwner {
    int fd;
    ~FdOwner() {
        if (fd >= 0) {
            close_fd(fd);
        }
    }
};

void write_bytes(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace

void cgi_start() {
    set_binary_stdio();
}

void write_cgi_answer(std::string_view status, std::string_view content_type, std::string_view body) {
    if (!status.empty()) {
        write_bytes("Status: ");
        write_bytes(status);
        write_bytes("\r\n");
    }
    write_bytes("Content-Type: ");
    write_bytes(content_type);
    write_bytes("\r\n\r\n");
    write_bytes(body);
    std::fflush(stdout);
}

std::optional<std::string_view> env_value(const char* name) {
    const char* value = std::getenv(name);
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

std::optional<std::string> load_whole_file(const char* path) {
    // Read to the end rather than sized first: four system calls for a small file, which
    // is what a scan over thousands of meta.json files costs.
    const FdOwner file{open_for_reading(path)};
    if (file.fd < 0) {
        return std::nullopt;
    }
    char chunk[k_read_chunk];
    std::string content;
    try {
        for (long count; (count = read_fd(file.fd, chunk, sizeof chunk)) != 0;) {
            // A directory opens on POSIX but fails here: it is no file to load.
            if (count < 0) {
                return std::nullopt;
            }
            content.append(chunk, static_cast<std::size_t>(count));
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return content;
}
