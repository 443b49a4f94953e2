// The Linux layer's process functions: who holds a port, and the wait for a
// process to end. A forked child holds the sockets; only 127.0.0.1 is used.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform.hpp"

namespace {

using namespace dorvel;

// A listener on 127.0.0.1 with a port the system picks, and a connection to
// it that the listener accepted; -1 for the descriptors that failed.
struct loopbackPair {
    int listener = -1, client = -1, accepted = -1;
    std::uint16_t port = 0;
    loopbackPair() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(listener, 4) != 0)
            return;
        port = ntohs(a.sin_port);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        accepted = ::accept(listener, nullptr, nullptr);
    }
};

// A child that keeps the descriptors it was forked with until it is killed.
pid_t holdInChild() {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) ::pause();
    }
    return pid;
}

TEST(LinuxProcess, PortOwnerIsTheOtherProcessAndSaysWhetherItListens) {
    struct ownerCase {
        const char* what;
        bool keepListener;  // the child keeps the listener open
        bool listening;
    };
    const std::vector<ownerCase> cases = {
        {"a listener and its connection", true, true},
        {"only the accepted connection (a listener closed before)", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loopbackPair p;
        ASSERT_GE(p.accepted, 0);
        // This process alone holds them: no other owner.
        EXPECT_EQ(portOwner(p.port).pid, 0u);
        pid_t child = holdInChild();
        ASSERT_GT(child, 0);
        // The parent lets go of its copies, the client's included: only the
        // child holds the port's sockets now.
        if (!c.keepListener) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ::close(p.listener);
            p.listener = -1;
            child = holdInChild();
            ASSERT_GT(child, 0);
        }
        if (p.listener >= 0) ::close(p.listener);
        ::close(p.accepted);
        ::close(p.client);
        portHolder got = portOwner(p.port);
        EXPECT_EQ(got.pid, static_cast<std::uint32_t>(child));
        EXPECT_EQ(got.listening, c.listening);

        EXPECT_FALSE(waitProcessEnd(static_cast<std::uint32_t>(child), std::chrono::milliseconds(50)));
        ::kill(child, SIGKILL);
        // Ended but not yet reaped still counts as ended.
        EXPECT_TRUE(waitProcessEnd(static_cast<std::uint32_t>(child), std::chrono::seconds(30)));
        ::waitpid(child, nullptr, 0);
    }
}

}  // namespace
