// What both programs give back to the web server: start-up of standard streams, the one
// writer of whole CGI answers and of JSON error answers, the settings they read, and the
// reader of whole files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

inline constexpr std::string_view k_json_type = "application/json";
inline constexpr std::string_view k_json_utf8_type = "application/json; charset=utf-8";

// Puts standard input and output into binary mode before anything else is written.
void cgi_start();

// Writes one whole answer to standard output as write_standard_output does: "Status: <status>" when
// `status` is not empty (a number, optionally with its reason phrase), the content type,
// `extra_headers` (whole header lines, each ending in CR LF), the empty line, then `body`
// byte for byte. Every header line ends with CR LF; the header block is written in one piece.
void write_cgi_answer(std::string_view status, std::string_view content_type, std::string_view body,
                      std::string_view extra_headers = {});

// Writes the answer {"error":"<message>"} and a line feed with `status` and `content_type`
// (the access gate answers with k_json_type, everything else with k_json_utf8_type).
// `message` is written as it stands: it must need no JSON escaping.
void write_json_error(std::string_view status, std::string_view message,
                      std::string_view content_type = k_json_utf8_type);

// The value of CGI or configuration variable `name`; nothing when it is unset or empty.
std::optional<std::string_view> env_value(const char* name);

// The credential of an Authorization header with the bearer scheme: leading spaces skipped,
// "Bearer " in any letter case (a space, not a tab, after it), further spaces skipped; the rest
// to the end. Nothing for another scheme.
std::optional<std::string_view> bearer_credential(std::string_view header);

// The one way to read a file. It is opened without following a link in its last path
// component and without waiting (a FIFO never blocks), must be a regular file by the status of
// the opened file, and is read up to the size that status gave, so a device never grows it.
// Yields every byte; nothing when the file cannot be opened or read, is no regular file (a
// link, FIFO, device or directory), or is larger than `max_size`. Files that configuration names
// (not files found in session stores and checkouts) may be reached through a link: `last_link`.
std::optional<std::string> read_file_bytes(const char* path, std::size_t max_size = SIZE_MAX,
                                           LastLink last_link = LastLink::refused);
// The first `count` bytes of a file read as read_file_bytes reads it (all of a shorter one).
std::optional<std::string> read_file_start(const char* path, std::size_t count);
// `head` followed by the bytes of a file already opened and checked to be regular, read up to
// the size its status gave, in one buffer with room for `spare` more bytes, so a caller can frame
// a large file without a second copy of it. Nothing when the file is larger than `max_size`, on a
// read error, or when memory for the buffer cannot be had.
std::optional<std::string> read_opened_after(const RegularFile& opened,
                                             std::size_t max_size,
                                             std::string_view head,
                                             std::size_t spare);
// The first `count` bytes of a file already opened and checked to be regular, read up to the
// size its status gave; nothing on a read error.
std::optional<std::string> read_opened_start(const RegularFile& opened, std::size_t count);
