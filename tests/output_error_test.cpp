// Standard output that fails: an error that may pass (a full file system, a file size
// limit, a full device) is waited out and loses nothing, any other ends the server with
// status 1 and the error, and a stop at a file size limit counts what it could not write.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "process_probe.h"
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

// Write errors that never pass, each on an output of its own: the server ends with status 1.
TEST(ServerOutputTest, EachLastingWriteErrorEndsTheServer) {
    const struct {
        const char* output;
        std::function<output_ends()> make;
        bool ignore_sigpipe;
        int error;
    } cases[] = {
        {"a datagram socket", datagram_socket, false, EMSGSIZE},
        {"a pipe without reader, SIGPIPE ignored", pipe_without_reader, true, EPIPE},
        {"a terminal that has hung up", hung_up_terminal, false, EIO},
        {"a read-only descriptor", read_only_descriptor, false, EBADF},
        {"a sealed file", sealed_file, false, EPERM},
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
        ASSERT_NO_FATAL_FAILURE(expect_ended_by(server, c.output, c.error));
    }
}

std::string file_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A new directory in /tmp, for one test's files.
std::string make_directory() {
    char directory[] = "/tmp/server-output-XXXXXX";
    return mkdtemp(directory) != nullptr ? directory : throw std::runtime_error("mkdtemp failed");
}

// The launcher's program and arguments, then path, which the launcher finds as $0.
std::vector<std::string> with_path(std::vector<std::string> launcher, const std::string& path) {
    launcher.push_back(path);
    return launcher;
}

// Starts the server with its standard output on the file at $0.
const std::vector<std::string> output_on_the_file = {"sh", "-c", R"(exec "$1" >"$0")"};

// A server whose standard output is a file in a directory of its own, which goes when it
// does. The launcher, given the file's path, puts the output there.
struct file_output {
    explicit file_output(const std::vector<std::string>& launcher = output_on_the_file)
        : server(with_path(launcher, path)) {}
    file_output(const file_output&) = delete;
    file_output& operator=(const file_output&) = delete;
    ~file_output() {
        server.stop();
        unlink(path.c_str());
        rmdir(directory.c_str());
    }

    const std::string directory = make_directory();
    const std::string path = directory + "/out";
    server_process server;
};

// Enough short messages to fill a small file system or file many times over.
std::string many_messages() {
    std::string sent;
    for (int i = 0; i < 4000; ++i) {
        sent += "msg" + std::to_string(10000 + i) + "|";
    }
    return sent;
}

// Once the client has closed: every line of it is in the file, whole, once, in order,
// and the error stream holds only the line that says the server waits for its output.
void expect_whole_output(server_process& server, const std::string& path, test_client& client,
                         const std::string& sent, const std::string& waiting) {
    client.close();
    ASSERT_TRUE(eventually([&] { return file_text(path).ends_with(departure(client.address())); }, 20s))
        << file_text(path).substr(0, 2000);
    const std::string plain = without_stamps(file_text(path));
    std::string expected = arrival(client.address());
    std::string joined;
    for (const std::string& piece : pieces_of(plain, client.address())) {
        expected += message(client.address(), piece);
        joined += piece;
    }
    expected += departure(client.address());
    EXPECT_EQ(first_difference(plain, expected), "");
    EXPECT_EQ(first_difference(joined, without_bars(sent)), "");
    server.stop();
    std::istringstream errors(server.errors());
    for (std::string line; std::getline(errors, line);) {
        EXPECT_EQ(line, "server: write to standard output (trying again): " + waiting);
    }
}

// Sets the soft limit only, which needs no privilege to raise again.
void set_file_size_limit(pid_t pid, rlim_t bytes) {
    rlimit limit{};
    ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, nullptr, &limit), 0) << error_text(errno);
    limit.rlim_cur = bytes;
    ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0) << error_text(errno);
}

void limit_file_size(file_output& output) {
    set_file_size_limit(output.server.pid(), rlim_t{64} * 1024);
}

void lift_file_size_limit(file_output& output) {
    set_file_size_limit(output.server.pid(), RLIM_INFINITY);
}

void make_file_system_larger(file_output& output) {
    ASSERT_EQ(run({"nsenter", "-t", std::to_string(output.server.pid()), "-m", "mount", "-o",
                   "remount,size=16m", output.directory}),
              0);
}

// An output that fails for a while with an error that may pass.
struct passing_error_case {
    const char* name;
    int error;
    bool needs_root;
    std::vector<std::string> launcher;  // as file_output takes it
    void (*bring_about)(file_output&);  // once the server listens; null if the launcher does it
    void (*lift)(file_output&);         // makes the output take text again; null if nothing does
};

void PrintTo(const passing_error_case& c, std::ostream* out) {
    *out << c.name;
}

class OutputErrorThatPasses : public testing::TestWithParam<passing_error_case> {};

// The server says that it tries again and goes on waiting; once the output takes text
// again, every line of the client comes out whole, once, in order, where the output
// stopped.
TEST_P(OutputErrorThatPasses, IsWaitedOutAndLosesNothing) {
    const passing_error_case& c = GetParam();
    if (c.needs_root && geteuid() != 0) {
        GTEST_SKIP() << "a private mount namespace for a small file system needs root";
    }
    file_output output(c.launcher);
    server_process& server = output.server;
    if (!server.wait_until_listening()) {
        // The server's own message means it started and failed: that is no reason to skip.
        ASSERT_TRUE(c.needs_root && server.errors().find("server: ") == std::string::npos)
            << "not listening: " << server.errors();
        GTEST_SKIP() << "cannot make a small file system in a private mount namespace: " << server.errors();
    }
    const std::string file = proc_path(server.pid(), "root") + output.path;  // in the server's mounts
    if (c.bring_about != nullptr) {
        ASSERT_NO_FATAL_FAILURE(c.bring_about(output));
    }
    test_client client;
    const std::string sent = many_messages();
    client.send(sent);
    const std::string waiting = error_text(c.error);
    EXPECT_TRUE(server.wait_for_error("server: write to standard output (trying again): " + waiting))
        << server.errors();
    ASSERT_FALSE(server.wait_for_exit(300ms, false).has_value())
        << "should be waited out: " << server.errors();
    if (c.lift == nullptr) {
        kill(server.pid(), SIGKILL);
        server.wait_for_exit(10s, false);
        return;
    }
    ASSERT_NO_FATAL_FAILURE(c.lift(output));
    expect_whole_output(server, file, client, sent, waiting);
}

INSTANTIATE_TEST_SUITE_P(
    , OutputErrorThatPasses,
    testing::Values(
        // A file system that fills up, and is then made larger.
        passing_error_case{"AFullFileSystem",
                           ENOSPC,
                           true,
                           {"unshare", "-m", "--propagation", "private", "sh", "-c",
                            R"(mount -t tmpfs -o size=256k tmpfs "${0%/*}" && exec "$1" >"$0")"},
                           nullptr,
                           make_file_system_larger},
        // A file under a size limit (ulimit -f, LimitFSIZE=), which is then lifted.
        passing_error_case{"AFileSizeLimit", EFBIG, false, output_on_the_file, limit_file_size,
                           lift_file_size_limit},
        // A device that is always full, and stays so.
        passing_error_case{
            "DevFull", ENOSPC, false, {"sh", "-c", R"(exec "$1" >/dev/full)"}, nullptr, nullptr}),
    [](const testing::TestParamInfo<passing_error_case>& info) { return info.param.name; });

// Sends sent from client into a listening server whose file output is given a size limit
// of 64 KiB, and waits until the server says that the file takes no more.
void send_to_size_limit(file_output& output, const test_client& client, const std::string& sent) {
    limit_file_size(output);
    client.send(sent);
    EXPECT_TRUE(output.server.wait_for_error("File too large")) << output.server.errors();
}

// A stop while the output is a file at its size limit, which takes nothing more: it ends
// by its signal within its time, and its figure counts exactly the text that is not in a
// whole line of the file, the line that the limit cut short included.
TEST(ServerOutputTest, AStopAtAFileSizeLimitCountsTheLineCutShort) {
    file_output output;
    server_process& server = output.server;
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();
    test_client client;
    const std::string sent(std::size_t{200} * 1024, 'z');
    ASSERT_NO_FATAL_FAILURE(send_to_size_limit(output, client, sent));
    // A stop takes no more data: all of it must be in the server's machine before.
    ASSERT_TRUE(eventually([&] { return client.unsent() == 0; }));
    ASSERT_NO_FATAL_FAILURE(expect_ends_by_signal_within(server, SIGTERM, 6s));
    std::string text = file_text(output.path);
    text.resize(text.rfind('\n') + 1);  // whole lines only
    std::size_t written = 0;
    for (const std::string& piece : pieces_of(without_stamps(text), client.address())) {
        written += piece.size();
    }
    const std::size_t figure = stop_figure_in(server.errors());
    EXPECT_GE(figure, sent.size() - written) << server.errors();
    EXPECT_LE(figure, sent.size() - written + sent.size() / 512) << server.errors();
}

}  // namespace
