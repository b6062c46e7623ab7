#include "resident_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "text_util.h"

namespace {

// systemd's first socket; the ones after it are not served.
constexpr int k_systemd_first_fd = 3;

constexpr std::array<std::uint8_t, 12> k_v4_mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// `host` as a loopback address; nothing for any other host.
std::optional<ListenAddress> loopback_host(std::string_view host) {
    ListenAddress address;
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string text(host);
    if (::inet_pton(AF_INET, text.c_str(), address.ip.data()) == 1) {
        address.family = ListenAddress::Family::ipv4;
        return address.ip[0] == 127 ? std::optional(address) : std::nullopt;
    }
    if (::inet_pton(AF_INET6, text.c_str(), address.ip.data()) == 1) {
        address.family = ListenAddress::Family::ipv6;
        return IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(address.ip.data())) ? std::optional(address)
                                                                                          : std::nullopt;
    }
    return std::nullopt;
}

bool is_listening_socket(int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

// The descriptor systemd handed to this process, or -1.
int systemd_socket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (pid == nullptr || count == nullptr || std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid()) ||
        std::strtol(count, nullptr, 10) < 1) {
        return -1;
    }
    return k_systemd_first_fd;
}

// `address` (an IPv4 one as its mapped IPv6 form) as 16 bytes; nothing for another family.
std::optional<std::array<std::uint8_t, 16>> peer_bytes(const sockaddr* address) {
    std::array<std::uint8_t, 16> bytes = {};
    if (address->sa_family == AF_INET) {
        std::copy(k_v4_mapped_prefix.begin(), k_v4_mapped_prefix.end(), bytes.begin());
        std::memcpy(bytes.data() + 12, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return bytes;
    }
    if (address->sa_family == AF_INET6) {
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        return bytes;
    }
    return std::nullopt;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& bytes) {
    return std::equal(k_v4_mapped_prefix.begin(), k_v4_mapped_prefix.end(), bytes.begin());
}

// The address `socket` is bound to, as --fastcgi names it.
std::string bound_address(int socket) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
        return "an unnamed socket";
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    const auto* un = reinterpret_cast<const sockaddr_un*>(&storage);
    return "unix:" + std::string(un->sun_path, strnlen(un->sun_path, sizeof un->sun_path));
}

bool is_tcp_socket(int socket) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    return ::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &size) == 0 &&
           (storage.ss_family == AF_INET || storage.ss_family == AF_INET6);
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Makes room for a new socket at `path`: nothing there, or a socket nobody serves any more
// (removed). False, with `error`, for any other file or a socket that still answers.
bool clear_stale_socket(const std::string& path, std::string& error) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = errno_text(path);
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        error = path + " exists and is not a socket";
        return false;
    }
    const FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unix_address(path);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        error = path + " is served by another process";
        return false;
    }
    if (errno != ECONNREFUSED) {
        error = errno_text(path);
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

bool bind_and_listen(const FileDescriptor& socket,
                     const sockaddr* address,
                     socklen_t size,
                     std::string& error,
                     const std::string& name) {
    if (!socket.is_open()) {
        error = errno_text("socket");
        return false;
    }
    if (::bind(socket.get(), address, size) != 0) {
        error = errno_text(name);
        return false;
    }
    if (::listen(socket.get(), SOMAXCONN) != 0) {
        error = errno_text(name);
        return false;
    }
    return true;
}

bool make_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string& error) {
    if (text.starts_with("unix:")) {
        ListenAddress address;
        address.path = std::string(text.substr(5));
        if (address.path.empty() || address.path.size() >= sizeof(sockaddr_un::sun_path) ||
            address.path.find('\0') != std::string::npos) {
            error = "a unix socket path must be 1 to 107 bytes long";
            return std::nullopt;
        }
        return address;
    }
    const std::size_t colon = text.rfind(':');
    const std::optional<std::uint16_t> port =
        colon == std::string_view::npos ? std::nullopt : parse_port(text.substr(colon + 1));
    if (!port) {
        error = "'" + std::string(text) + "' is neither unix:PATH nor HOST:PORT";
        return std::nullopt;
    }
    std::optional<ListenAddress> address = loopback_host(text.substr(0, colon));
    if (!address) {
        error = "'" + std::string(text.substr(0, colon)) +
                "' is not a loopback address (127.0.0.0/8, ::1, localhost); use a unix socket or a web server on this "
                "machine";
        return std::nullopt;
    }
    address->port = *port;
    return address;
}

bool resident_socket_inherited() {
    return systemd_socket() >= 0 || is_listening_socket(0);
}

ListeningSocket::~ListeningSocket() {
    close();
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : socket_(std::move(other.socket_)),
      description_(std::move(other.description_)),
      is_tcp_(other.is_tcp_),
      made_path_(std::exchange(other.made_path_, {})),
      made_device_(other.made_device_),
      made_inode_(other.made_inode_) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = std::move(other.socket_);
        description_ = std::move(other.description_);
        is_tcp_ = other.is_tcp_;
        made_path_ = std::exchange(other.made_path_, {});
        made_device_ = other.made_device_;
        made_inode_ = other.made_inode_;
    }
    return *this;
}

void ListeningSocket::close() {
    socket_.close();
    if (made_path_.empty()) {
        return;
    }
    struct stat status {};
    if (::lstat(made_path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == made_device_ &&
        status.st_ino == made_inode_) {
        ::unlink(made_path_.c_str());
    }
    made_path_.clear();
}

std::optional<ListeningSocket> ListeningSocket::open(const std::optional<std::string>& address, std::string& error) {
    ListeningSocket listening;
    if (!address) {
        const int systemd = systemd_socket();
        if (systemd >= 0) {
            // Children must not think the sockets are theirs.
            ::unsetenv("LISTEN_PID");
            ::unsetenv("LISTEN_FDS");
            ::unsetenv("LISTEN_FDNAMES");
            listening.socket_ = FileDescriptor(systemd);
        } else if (is_listening_socket(0)) {
            // Children get /dev/null as descriptor 0, never the socket.
            listening.socket_ = FileDescriptor(::fcntl(0, F_DUPFD_CLOEXEC, 3));
            const FileDescriptor null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            ::dup2(null_input.get(), 0);
        }
        if (!listening.socket_.is_open() || !is_listening_socket(listening.socket_.get()) ||
            !make_non_blocking(listening.socket_.get())) {
            error = "no --fastcgi ADDRESS and no listening socket handed over (systemd or descriptor 0)";
            return std::nullopt;
        }
    } else {
        const std::optional<ListenAddress> parsed = parse_listen_address(*address, error);
        if (!parsed) {
            return std::nullopt;
        }
        if (parsed->family == ListenAddress::Family::unix_path) {
            if (!clear_stale_socket(parsed->path, error)) {
                return std::nullopt;
            }
            listening.socket_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            const sockaddr_un un = unix_address(parsed->path);
            // The file is made with its mode, so no other account can connect in between.
            const mode_t previous = ::umask(0777 & ~k_socket_file_mode);
            const bool bound = bind_and_listen(listening.socket_, reinterpret_cast<const sockaddr*>(&un), sizeof un,
                                               error, parsed->path);
            ::umask(previous);
            if (!bound) {
                return std::nullopt;
            }
            struct stat status {};
            if (::lstat(parsed->path.c_str(), &status) == 0) {
                listening.made_path_ = parsed->path;
                listening.made_device_ = status.st_dev;
                listening.made_inode_ = status.st_ino;
            }
        } else {
            const bool v4 = parsed->family == ListenAddress::Family::ipv4;
            listening.socket_ =
                FileDescriptor(::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            const int on = 1;
            ::setsockopt(listening.socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_storage storage{};
            socklen_t size = 0;
            if (v4) {
                auto* in = reinterpret_cast<sockaddr_in*>(&storage);
                in->sin_family = AF_INET;
                in->sin_port = htons(parsed->port);
                std::memcpy(&in->sin_addr, parsed->ip.data(), 4);
                size = sizeof *in;
            } else {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(parsed->port);
                std::memcpy(&in6->sin6_addr, parsed->ip.data(), 16);
                size = sizeof *in6;
            }
            if (!bind_and_listen(listening.socket_, reinterpret_cast<const sockaddr*>(&storage), size, error,
                                 *address)) {
                return std::nullopt;
            }
        }
    }
    listening.description_ = bound_address(listening.socket_.get());
    listening.is_tcp_ = is_tcp_socket(listening.socket_.get());
    return listening;
}

std::optional<PeerFilter> PeerFilter::from_list(const char* list, std::string& error) {
    PeerFilter filter;
    if (list == nullptr || *list == '\0') {
        return filter;
    }
    filter.loopback_only_ = false;
    bool valid = true;
    for_each_list_piece(list, ",", [&](std::string_view piece) {
        const std::size_t first = piece.find_first_not_of(' ');
        piece = first == std::string_view::npos ? std::string_view() : piece.substr(first);
        const std::string entry(piece.substr(0, piece.find_last_not_of(' ') + 1));
        std::array<std::uint8_t, 16> bytes = {};
        std::copy(k_v4_mapped_prefix.begin(), k_v4_mapped_prefix.end(), bytes.begin());
        valid = ::inet_pton(AF_INET, entry.c_str(), bytes.data() + 12) == 1 ||
                ::inet_pton(AF_INET6, entry.c_str(), bytes.data()) == 1;
        if (!valid) {
            error = "FCGI_WEB_SERVER_ADDRS: '" + entry + "' is not an IP address";
            return false;
        }
        filter.allowed_.push_back(bytes);
        return true;
    });
    if (!valid) {
        return std::nullopt;
    }
    return filter;
}

bool PeerFilter::allows(const sockaddr* address) const {
    const std::optional<std::array<std::uint8_t, 16>> bytes = peer_bytes(address);
    if (!bytes) {
        return false;
    }
    if (loopback_only_) {
        return is_v4_mapped(*bytes) ? (*bytes)[12] == 127
                                    : IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(bytes->data()));
    }
    return std::find(allowed_.begin(), allowed_.end(), *bytes) != allowed_.end();
}
