// Standard output that fails: an error that may pass is waited out, any other ends the
// server with status 1 and the error, and a file size limit loses nothing.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <utility>

#include "server_fixture.h"

namespace {

// A descriptor of this test; closed at the end of its scope.
struct owned_fd {
    int fd = -1;
    owned_fd() = default;
    explicit owned_fd(int value) : fd(value) {}
    owned_fd(owned_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    owned_fd& operator=(owned_fd&&) = delete;
    ~owned_fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The server's standard output, and the other end of it where there is one.
struct output_ends {
    owned_fd server_side;
    owned_fd other_side;
};

// Starts the server with its standard output on out: the descriptor is passed down at a
// high number, which the shell puts on standard output before it runs the server.
std::vector<std::string> launcher_for(const owned_fd& out, bool ignore_sigpipe) {
    std::string script = ignore_sigpipe ? "trap '' PIPE; " : "";
    script += "exec \"$0\" >&" + std::to_string(out.fd);
    return {"bash", "-c", script};  // a shell that takes descriptors above 9
}

owned_fd inherited(int fd) {
    const int high = fcntl(fd, F_DUPFD, 100);  // without close-on-exec: the server takes it
    close(fd);
    return owned_fd(high);
}

output_ends device_full() {
    return {inherited(open("/dev/full", O_WRONLY | O_CLOEXEC)), owned_fd()};
}

// Any batch larger than the small send buffer is too long for one datagram.
output_ends datagram_socket() {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return {};
    }
    output_ends ends{inherited(pair[0]), owned_fd(pair[1])};
    const int small = 2048;
    if (setsockopt(ends.server_side.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0) {
        return {};
    }
    return ends;
}

output_ends pipe_without_reader() {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    close(ends[0]);
    return {inherited(ends[1]), owned_fd()};
}

// The terminal's other side is closed at once, as when a terminal window is closed. The
// terminal is opened without becoming this process's controlling terminal, whose hang-up
// would end the process that runs the tests.
output_ends hung_up_terminal() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return {};
    }
    std::array<char, 64> name{};
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name.data(), name.size()) != 0) {
        close(master);
        return {};
    }
    const int terminal = open(name.data(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    close(master);
    return {inherited(terminal), owned_fd()};
}

output_ends read_only_descriptor() {
    return {inherited(open("/dev/null", O_RDONLY | O_CLOEXEC)), owned_fd()};
}

// A file sealed against writing, as an append-only or immutable file refuses them too.
output_ends sealed_file() {
    owned_fd file(memfd_create("sealed-output", MFD_ALLOW_SEALING | MFD_CLOEXEC));
    if (file.fd < 0 || fcntl(file.fd, F_ADD_SEALS, F_SEAL_WRITE) != 0) {
        return {};
    }
    return {inherited(std::exchange(file.fd, -1)), owned_fd()};
}

// The server ends with status 1, its error stream saying why in one line.
void expect_ended_by(server_process& server, const char* output, int error) {
    const std::optional<int> status = server.wait_for_exit(10s, false);
    ASSERT_TRUE(status.has_value()) << output << " should end the server: " << server.errors();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << output << ": " << *status;
    EXPECT_EQ(server.errors(), "server: write to standard output: " + error_text(error) + "\n") << output;
}

// The server says that it tries again, and goes on waiting; then it is killed.
void expect_waited_out(server_process& server, const char* output, int error) {
    const std::string retrying = "server: write to standard output (trying again): " + error_text(error);
    EXPECT_TRUE(server.wait_for_error(retrying)) << output << ": " << server.errors();
    ASSERT_FALSE(server.wait_for_exit(300ms, false).has_value()) << output << " should be waited out";
    ASSERT_GT(server.pid(), 0);
    kill(server.pid(), SIGKILL);
    server.wait_for_exit(10s, false);
}

TEST(ServerOutputTest, EachWriteErrorRetriesOrEnds) {
    const struct {
        const char* output;
        std::function<output_ends()> make;
        bool ignore_sigpipe;
        int error;
        bool ends;
    } cases[] = {
        {"/dev/full", device_full, false, ENOSPC, false},
        {"a datagram socket", datagram_socket, false, EMSGSIZE, true},
        {"a pipe without reader, SIGPIPE ignored", pipe_without_reader, true, EPIPE, true},
        {"a terminal that has hung up", hung_up_terminal, false, EIO, true},
        {"a read-only descriptor", read_only_descriptor, false, EBADF, true},
        {"a sealed file", sealed_file, false, EPERM, true},
    };
    const std::string text(40000, 'x');
    for (const auto& c : cases) {
        const output_ends out = c.make();
        ASSERT_GE(out.server_side.fd, 0) << c.output;
        server_process server(launcher_for(out.server_side, c.ignore_sigpipe));
        // A pipe without reader ends the server before any client comes.
        if (c.error != EPIPE && server.wait_until_listening()) {
            test_client client;
            client.send(text);
        }
        if (c.ends) {
            ASSERT_NO_FATAL_FAILURE(expect_ended_by(server, c.output, c.error));
        } else {
            ASSERT_NO_FATAL_FAILURE(expect_waited_out(server, c.output, c.error));
        }
    }
}

}  // namespace
