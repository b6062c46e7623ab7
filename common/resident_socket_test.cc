#include "resident_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "posix_owners.h"
#include "test_support.h"

namespace {

TEST(ParseListenAddress, TakesUnixPathsAndLoopbackAddressesOnly) {
    struct Case {
        std::string text;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"unix:/run/kaelix/node-metrics.sock", true},
        {"unix:relative.sock", true},
        {"unix:", false},
        {"unix:/" + std::string(106, 'p'), true},
        {"unix:/" + std::string(107, 'p'), false},
        {"127.0.0.1:9000", true},
        {"127.8.9.10:9000", true},
        {"localhost:9000", true},
        {"[::1]:9000", true},
        {"::1:9000", true},
        {"127.0.0.1:0", true},
        {"0.0.0.0:9000", false},
        {"10.0.0.1:9000", false},
        {"192.168.1.2:80", false},
        {"[::]:9000", false},
        {"[::ffff:127.0.0.1]:9000", false},
        {"example.com:9000", false},
        {"127.0.0.1", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:-1", false},
        {"127.0.0.1:90x", false},
        {":9000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(parse_listen_address(c.text, error).has_value(), c.taken);
        EXPECT_EQ(error.empty(), c.taken);
    }
}

sockaddr_storage peer(const char* ip) {
    sockaddr_storage storage{};
    if (std::string_view(ip).find(':') == std::string_view::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &in->sin_addr);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, ip, &in6->sin6_addr);
    }
    return storage;
}

TEST(PeerFilter, AllowsTheListedWebServersOrElseLoopbackOnly) {
    struct Case {
        const char* list;
        const char* peer;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {nullptr, "127.0.0.1", true},
        {nullptr, "127.3.2.1", true},
        {nullptr, "::1", true},
        {nullptr, "::ffff:127.0.0.1", true},
        {nullptr, "10.0.0.1", false},
        {nullptr, "::ffff:10.0.0.1", false},
        {"", "127.0.0.1", true},
        {"", "10.0.0.1", false},
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "::ffff:10.0.0.1", true},
        {"10.0.0.1", "127.0.0.1", false},
        {" 10.0.0.2 , fd00::5", "fd00::5", true},
        {" 10.0.0.2 , fd00::5", "10.0.0.2", true},
        {" 10.0.0.2 , fd00::5", "10.0.0.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list ? c.list : "(unset)") + " " + c.peer);
        std::string error;
        const std::optional<PeerFilter> filter = PeerFilter::from_list(c.list, error);
        ASSERT_TRUE(filter);
        const sockaddr_storage address = peer(c.peer);
        EXPECT_EQ(filter->allows(reinterpret_cast<const sockaddr*>(&address)), c.allowed);
    }
    for (const char* bad : {"10.0.0.1,web", "10.0.0.1,,10.0.0.2", "10.0.0.0/8"}) {
        SCOPED_TRACE(bad);
        std::string error;
        EXPECT_FALSE(PeerFilter::from_list(bad, error));
        EXPECT_NE(error.find("FCGI_WEB_SERVER_ADDRS"), std::string::npos);
    }
}

class UnixSocketFile : public ::testing::Test {
protected:
    std::optional<ListeningSocket> open(std::string& error) { return ListeningSocket::open("unix:" + path_, error); }
    test_support::ScopedTempDir dir_;
    const std::string path_ = dir_ / "fcgi.sock";
};

TEST_F(UnixSocketFile, IsMadeWithItsModeAndRemovedWhenItGoes) {
    std::string error;
    {
        std::optional<ListeningSocket> listening = open(error);
        ASSERT_TRUE(listening) << error;
        struct stat status {};
        ASSERT_EQ(::lstat(path_.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, k_socket_file_mode);
        EXPECT_EQ(listening->description(), "unix:" + path_);
        EXPECT_FALSE(listening->is_tcp());
        // Another process's start finds it served.
        std::string second_error;
        EXPECT_FALSE(open(second_error));
        EXPECT_NE(second_error.find("served by another process"), std::string::npos);
    }
    EXPECT_FALSE(test_support::file_exists(path_));
}

TEST_F(UnixSocketFile, ReplacesAStaleSocketButNoOtherFile) {
    std::string error;
    {
        // A socket left behind by a process that ended without removing it.
        const test_support::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    EXPECT_TRUE(open(error)) << error;

    test_support::write_file(path_, "not a socket");
    EXPECT_FALSE(open(error));
    EXPECT_NE(error.find("not a socket"), std::string::npos);
    EXPECT_EQ(test_support::read_file(path_), "not a socket");
}

// A socket file replaced while the server ran is not the server's to remove.
TEST_F(UnixSocketFile, LeavesAFilePutInItsPlace) {
    std::string error;
    {
        std::optional<ListeningSocket> listening = open(error);
        ASSERT_TRUE(listening) << error;
        ASSERT_EQ(::unlink(path_.c_str()), 0);
        test_support::write_file(path_, "someone else's");
    }
    EXPECT_EQ(test_support::read_file(path_), "someone else's");
}

TEST(ListeningSocket, ListensOnALoopbackPortAndNamesThePortTaken) {
    std::string error;
    const std::optional<ListeningSocket> listening = ListeningSocket::open("127.0.0.1:0", error);
    ASSERT_TRUE(listening) << error;
    EXPECT_TRUE(listening->is_tcp());
    EXPECT_TRUE(listening->description().starts_with("127.0.0.1:"));
    EXPECT_NE(listening->description(), "127.0.0.1:0");
    EXPECT_FALSE(ListeningSocket::open("10.1.2.3:9000", error));
    EXPECT_NE(error.find("not a loopback address"), std::string::npos);
}

// A listening unix socket put at descriptor `fd` for one test, and what was there put back after.
class HandedOverSocket {
public:
    HandedOverSocket(const std::string& path, int fd) : fd_(fd), saved_(::dup(fd)) {
        // Moved above the descriptors handed over, so it never lands on `fd` itself.
        test_support::UniqueFd made(::socket(AF_UNIX, SOCK_STREAM, 0));
        const test_support::UniqueFd socket(::fcntl(made.get(), F_DUPFD_CLOEXEC, 10));
        made.reset();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket.get(), 4) != 0 || ::dup2(socket.get(), fd) != fd) {
            throw std::runtime_error("cannot hand over a socket at " + path);
        }
    }
    ~HandedOverSocket() {
        if (saved_.get() >= 0) {
            ::dup2(saved_.get(), fd_);
        } else {
            ::close(fd_);
        }
    }
    HandedOverSocket(const HandedOverSocket&) = delete;
    HandedOverSocket& operator=(const HandedOverSocket&) = delete;

private:
    int fd_;
    test_support::UniqueFd saved_;
};

bool is_socket(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

TEST(InheritedSocket, ServesASocketOnDescriptorZeroAndGivesChildrenNullInstead) {
    test_support::ScopedTempDir dir;
    test_support::ScopedEnv env;
    env.unset("LISTEN_PID");
    env.unset("LISTEN_FDS");
    EXPECT_FALSE(resident_socket_inherited());
    const HandedOverSocket handed(dir / "spawned.sock", 0);
    EXPECT_TRUE(resident_socket_inherited());
    std::string error;
    const std::optional<ListeningSocket> listening = ListeningSocket::open(std::nullopt, error);
    ASSERT_TRUE(listening) << error;
    EXPECT_EQ(listening->description(), "unix:" + dir / "spawned.sock");
    EXPECT_FALSE(is_socket(0));
}

TEST(InheritedSocket, ServesSystemdsFirstSocketOnlyWhenItIsForThisProcess) {
    test_support::ScopedTempDir dir;
    test_support::ScopedEnv env;
    const HandedOverSocket handed(dir / "systemd.sock", 3);
    env.set("LISTEN_FDS", "1");
    env.set("LISTEN_PID", std::to_string(::getpid() + 1));
    std::string error;
    EXPECT_FALSE(ListeningSocket::open(std::nullopt, error));
    env.set("LISTEN_PID", std::to_string(::getpid()));
    EXPECT_TRUE(resident_socket_inherited());
    std::optional<ListeningSocket> listening = ListeningSocket::open(std::nullopt, error);
    ASSERT_TRUE(listening) << error;
    EXPECT_EQ(listening->description(), "unix:" + dir / "systemd.sock");
    // Its children do not take the sockets for theirs.
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
}

}  // namespace
