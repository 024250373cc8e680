// Start-up and its edges: the port taken, a start again at once, the reader of the
// output gone, and closed standard descriptors.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "process_probe.h"
#include "server_fixture.h"

namespace {

// Closes the socket that holds port 8001 for a test when the test ends, however it ends.
struct port_holder {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_holder() = default;
    port_holder(const port_holder&) = delete;
    port_holder& operator=(const port_holder&) = delete;
    ~port_holder() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// When another program holds port 8001 already, the test's own bind fails as the server's
// will, and the port is taken all the same.
TEST(ServerStartTest, PortAlreadyTakenEndsTheServerWithAnError) {
    const port_holder taken;
    ASSERT_GE(taken.fd, 0) << "socket: " << error_text(errno);
    const sockaddr_in address = port_8001_at(INADDR_ANY);
    // As the server does, so that connections of earlier tests in TIME_WAIT do not count.
    const int reuse = 1;
    ASSERT_EQ(setsockopt(taken.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    if (bind(taken.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        ASSERT_EQ(listen(taken.fd, 1), 0) << "listen: " << error_text(errno);
    } else {
        ASSERT_EQ(errno, EADDRINUSE) << "bind to port 8001: " << error_text(errno);
    }
    server_process server;
    const std::optional<int> status = server.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_NE(server.errors().find("8001"), std::string::npos) << server.errors();
    EXPECT_NE(server.errors().find("Address already in use"), std::string::npos) << server.errors();
    EXPECT_EQ(server.output(), "");
}

bool time_wait_on_8001() {
    const std::vector<tcp_socket> sockets = tcp_sockets_of(getpid());
    return std::any_of(sockets.begin(), sockets.end(), [](const tcp_socket& socket) {
        return socket.local.ends_with(port_8001) && socket.state == "06";
    });
}

// Stopped with clients connected, the server leaves its side of each connection in
// TIME_WAIT; a new server binds at once all the same. A second server beside a running
// one is still refused.
TEST(ServerStartTest, StartsAgainAtOnceButNotTwice) {
    {
        server_process first;
        ASSERT_TRUE(first.wait_until_listening()) << first.errors();
        std::vector<test_client> clients(5);
        for (const test_client& client : clients) {
            client.send("before the stop");
            ASSERT_TRUE(first.wait_for_text(message(client.address(), "before the stop")));
        }
        first.stop();
        for (test_client& client : clients) {
            client.close();
        }
    }
    ASSERT_TRUE(eventually(time_wait_on_8001)) << "the first server's connections should be in TIME_WAIT";
    server_process second;
    ASSERT_TRUE(second.wait_until_listening()) << second.errors();
    server_process beside;
    const std::optional<int> status = beside.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(beside.errors().find("bind: Address already in use"), std::string::npos) << beside.errors();
}

// A pipeline such as `server | head -n 3`: once the reader has gone, the server ends as
// its next write would end it, without waiting for that write.
TEST(ServerStartTest, EndsSoonAfterTheReaderOfItsOutputHasGone) {
    server_process server;
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();
    server.close_output();
    const std::optional<int> status = server.wait_for_exit(2s);
    ASSERT_TRUE(status.has_value()) << "still running with no reader";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << *status;
}

// Started without standard input or error stream, the server puts /dev/null in their place
// and serves; without standard output it does not start.
TEST(ServerStartTest, ClosedStandardDescriptors) {
    for (const int closed : {STDIN_FILENO, STDERR_FILENO}) {
        server_process server(std::nullopt, closed);
        // Without its error stream the server's own reason goes to /dev/null.
        ASSERT_TRUE(server.wait_until_listening())
            << "started without descriptor " << closed << ": " << server.errors();
        const std::string link = "/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(closed);
        EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/null") << closed;
        test_client client;
        client.send("served");
        EXPECT_TRUE(server.wait_for_text(message(client.address(), "served"))) << closed;
        client.close();
        EXPECT_TRUE(server.wait_for_text(departure(client.address()))) << closed;
    }
    server_process server(std::nullopt, STDOUT_FILENO);
    const std::optional<int> status = server.wait_for_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(server.errors(), "server: cannot start: standard output: Bad file descriptor\n");
}

}  // namespace
