// The resident mode's sockets: the --fastcgi address, the listening socket it names or that the
// starter handed over, and which peers may talk to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

struct sockaddr;

// Mode of a socket file that serve_resident makes: the web server's group may connect, other
// accounts may not.
inline constexpr unsigned k_socket_file_mode = 0660;

// An address to listen on, as --fastcgi names it.
struct ListenAddress {
    enum class Family { unix_path, ipv4, ipv6 };
    Family family = Family::unix_path;
    std::string path;                      // unix_path: the socket file
    std::array<std::uint8_t, 16> ip = {};  // ipv4: the first 4 bytes; ipv6: all 16
    std::uint16_t port = 0;
};

// `text` as an address to listen on: "unix:PATH" (PATH not empty, at most 107 bytes) or
// "HOST:PORT" where HOST is a loopback address (127.x.y.z, [::1] or ::1, localhost as 127.0.0.1)
// and PORT a decimal port (0: any free one). Nothing otherwise, with `error` saying why.
std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string& error);

// True when systemd handed this process its sockets (LISTEN_PID is this process, LISTEN_FDS at
// least 1) or descriptor 0 is a listening socket (a web server that spawns its FastCGI programs).
bool resident_socket_inherited();

// A listening socket, non-blocking and close-on-exec; a socket file it made is removed when it
// goes, while the file there is still that socket.
class ListeningSocket {
public:
    ListeningSocket() = default;
    ~ListeningSocket();
    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;

    int get() const { return socket_.get(); }
    // The address served, as --fastcgi would name it (a TCP port 0 as the port taken).
    const std::string& description() const { return description_; }
    // True for a TCP socket, whose peers PeerFilter checks.
    bool is_tcp() const { return is_tcp_; }
    // Closes the socket and removes the socket file it made.
    void close();

    // The socket `address` names, or without one the inherited socket (systemd's first, else
    // descriptor 0, replaced by /dev/null there). Nothing, with `error` saying why, when it
    // cannot be had: a file at a unix PATH that is not a socket, a socket another process serves,
    // or no socket handed over.
    static std::optional<ListeningSocket> open(const std::optional<std::string>& address, std::string& error);

private:
    FileDescriptor socket_;
    std::string description_;
    bool is_tcp_ = false;
    // The socket file made, and its identity, so a file put there later is not removed.
    std::string made_path_;
    std::uint64_t made_device_ = 0;
    std::uint64_t made_inode_ = 0;
};

// Which TCP peers may send requests: the addresses of FCGI_WEB_SERVER_ADDRS, else loopback only.
class PeerFilter {
public:
    // The peers `list` names (comma-separated IPv4 or IPv6 addresses, spaces around them
    // ignored); loopback peers only when `list` is nullptr or empty. Nothing, with `error`
    // naming the entry, when an entry is no IP address.
    static std::optional<PeerFilter> from_list(const char* list, std::string& error);
    // True when the peer at `address` (an IPv4-mapped IPv6 address counts as its IPv4 address)
    // may send requests.
    bool allows(const sockaddr* address) const;

private:
    // Every address as 16 bytes, IPv4 in its mapped IPv6 form.
    std::vector<std::array<std::uint8_t, 16>> allowed_;
    bool loopback_only_ = true;
};
