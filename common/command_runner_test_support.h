// What the command runner's test files share.
#pragma once

#include <cstddef>
#include <string>

#include "command_runner.h"

// Everything `stream` delivers, read `chunk` bytes at a time.
inline std::string read_all(CommandStream& stream, std::size_t chunk = 4096) {
    std::string out;
    std::string buffer(chunk, '\0');
    while (std::size_t n = stream.read(buffer.data(), buffer.size())) {
        out.append(buffer.data(), n);
    }
    return out;
}
