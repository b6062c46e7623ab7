#include "cgi_io.h"

#include <cstdio>
#include <memory>
#include <new>

#include "platform.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

void write_bytes(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace

void cgi_start() {
    // POSIX streams are binary already: every byte written reaches the server unchanged.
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

std::optional<std::string> load_whole_file(const char* path) {
    // A directory opens for reading on POSIX; it is no file to load.
    if (is_existing_directory(path)) {
        return std::nullopt;
    }
    FilePtr file(std::fopen(path, "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) {
        return std::nullopt;
    }
    long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    std::string content;
    try {
        content.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    content.resize(std::fread(content.data(), 1, content.size(), file.get()));
    return content;
}
