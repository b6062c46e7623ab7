// A program in its resident mode for the FastCGI front of the tests (POSIX only): started on a
// socket of its own with an environment that holds no request, reached with FastcgiConnection.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "fastcgi_client.h"
#include "posix_owners.h"

namespace test_support {

// How long a resident server may take to accept its first connection.
inline constexpr std::chrono::milliseconds k_resident_start_wait = std::chrono::seconds(10);

// `program --fastcgi unix:<private folder>/sock` running in `cwd`. Its environment holds nothing
// of any request and a wrong value for each variable the programs read for one (the search path
// too), so a program that answered from its own environment would be seen. Stopped with SIGTERM
// when it goes.
class ResidentServer {
public:
    ResidentServer(const std::string& program, const std::string& cwd);
    ~ResidentServer() { stop(); }
    ResidentServer(const ResidentServer&) = delete;
    ResidentServer& operator=(const ResidentServer&) = delete;

    // "unix:" and the path of the server's socket.
    std::string address() const { return "unix:" + dir_ / "sock"; }
    // A new connection once the socket takes one; nothing, a failure of the test, when it takes
    // none within `timeout` or the server ends first.
    std::optional<FastcgiConnection> connect(std::chrono::milliseconds timeout = k_resident_start_wait);
    ChildProcess& process() { return started_.process; }
    // Notes that the test has signalled the server, so how it ends is the test's to judge.
    void signalled() { signalled_ = true; }
    // Everything the server has written to its own standard output and standard error so far.
    const std::string& written();
    // Stops the server with SIGTERM unless it has ended, and yields written(). A failure of the
    // test unless it then exits with status 0 within a few seconds, or the test signalled it.
    std::string stop();

private:
    // Holds the socket; private to this account, as mkdtemp makes it.
    ScopedTempDir dir_;
    std::string program_;
    Started started_;
    std::string written_;
    bool signalled_ = false;
    bool stopped_ = false;
};

}  // namespace test_support
