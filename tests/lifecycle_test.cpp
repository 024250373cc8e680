// The server at the edges of its life and of its output: a stop by signal, a start again
// at once, and many clients writing into a stalled output.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <numeric>
#include <span>
#include <unordered_map>

#include "process_probe.h"
#include "server_fixture.h"

namespace {

using steady = std::chrono::steady_clock;

std::vector<std::size_t> positions_of(const std::string& text, const std::vector<std::string>& parts) {
    std::vector<std::size_t> positions;
    for (const std::string& part : parts) {
        positions.push_back(text.find(part));
    }
    return positions;
}

// A stop under a stalled output: what the clients sent and the server's kernel holds
// comes out whole, then one departure per client in admission order, and the server
// ends by the signal.
TEST_F(ServerTest, AStopWritesEverythingReceivedThenEveryDeparture) {
    // More text than the pipe and the server's bounds take, and little enough for each
    // client that the rest fits in its socket's receive window.
    std::vector<test_client> clients(64);
    ASSERT_TRUE(wait_for_line(arrival(clients.back().address())));
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        sent.push_back(text_of_client(i, 56000));
        clients[i].send(sent.back());
    }
    ASSERT_TRUE(server.wait_until_output_full());
    ASSERT_TRUE(eventually([&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const test_client& c) { return c.unsent() == 0; });
    }));
    const std::vector<std::size_t> unread = server.unread_from(clients);
    EXPECT_GT(std::accumulate(unread.begin(), unread.end(), std::size_t{0}), 0u)
        << "some text should still wait in the server's sockets";

    ASSERT_NO_FATAL_FAILURE(expect_ends_by_signal_within(server, SIGTERM, 5s));
    std::vector<std::string> departures;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(first_difference(content_of(clients[i].address()), without_bars(sent[i])), "") << i;
        departures.push_back(departure(clients[i].address()));
    }
    const std::vector<std::size_t> at = positions_of(plain(), departures);
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << "departures out of admission order";
    EXPECT_GT(at.front(), plain().rfind(" 发送信息至服务器: ")) << "a departure before text";
}

// Stops a server that has `count` idle clients by signal `number`: a departure for every
// client in admission order, within 2 s, and the server ends by that signal.
void expect_stop_lets_every_client_leave(int number, std::size_t count) {
    server_process server;
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();
    std::vector<test_client> clients(count);
    ASSERT_TRUE(server.wait_for_text(arrival(clients.back().address()), 30s));
    ASSERT_NO_FATAL_FAILURE(expect_ends_by_signal_within(server, number, 2s));
    std::vector<std::string> departures;
    for (const test_client& client : clients) {
        departures.push_back(departure(client.address()));
    }
    const std::vector<std::size_t> at = positions_of(server.plain(), departures);
    EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0);
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    EXPECT_EQ(server.errors(), "");
}

TEST(ServerStopTest, EachStopSignalLetsEveryClientLeave) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(number));
        expect_stop_lets_every_client_leave(number, 100);
    }
}

// Thousands of idle clients do not make a stop slow.
TEST(ServerStopTest, AStopWithThousandsOfClientsLetsEveryOneLeaveSoon) {
    raise_open_files();
    expect_stop_lets_every_client_leave(SIGINT, 2000);
}

// Each client sends 200 kB at once, more than the server's bounds and the pipe take; the
// output then stops taking any.
void fill_the_output(server_process& server, const std::vector<test_client>& clients) {
    const std::string text = text_of_client(0, 200000);
    for (const test_client& client : clients) {
        ASSERT_GT(::send(client.descriptor(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL), 0);
    }
    ASSERT_TRUE(server.wait_until_output_full());
}

bool port_8001_refuses() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = port_8001_at(INADDR_LOOPBACK);
    const bool refused = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    reset_connection(probe);
    return refused;
}

// With an output that takes nothing, a stop ends after its time limit and says how much
// was not written; a second signal ends it at once. Meanwhile no client is admitted. The
// same holds when the error stream is that output too (2>&1, the journal's one stream),
// which then takes nothing either.
TEST(ServerStopTest, AStopIsBoundedInTime) {
    // A stop takes at most 5 s, its last 0.65 s to call the printer away and give its
    // figure. It ends no sooner, since the output takes nothing; the margins cover the
    // rounding of the server's timer below, and above the end itself and this test's
    // polling, under a sanitizer too.
    constexpr auto limit = 5000ms;
    const std::vector<std::string> errors_on_output = {"sh", "-c", "exec \"$0\" 2>&1"};
    const struct {
        bool errors_apart;
        int signals;
        std::chrono::milliseconds second_after, at_least, at_most;
    } cases[] = {
        {true, 1, 0ms, limit - 1000ms, limit + 1000ms},
        {true, 2, 0ms, 0ms, 2000ms},
        {false, 1, 0ms, limit - 1000ms, limit + 1000ms},
        {false, 2, 1000ms, 1000ms, 2500ms},
    };
    for (const auto& c : cases) {
        server_process server = c.errors_apart ? server_process() : server_process(errors_on_output);
        ASSERT_TRUE(server.wait_until_listening()) << server.errors();
        const std::vector<test_client> clients(16);
        ASSERT_NO_FATAL_FAILURE(fill_the_output(server, clients));
        const auto stopped = steady::now();
        ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
        ASSERT_TRUE(eventually(port_8001_refuses, 2s)) << "still admitting while stopping";
        if (c.signals == 2) {
            std::this_thread::sleep_until(stopped + c.second_after);
            ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
        }
        const std::optional<int> status = server.wait_for_exit(10s, false);
        ASSERT_TRUE(status.has_value()) << c.signals << " signals, errors apart: " << c.errors_apart;
        const auto took = steady::now() - stopped;
        const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        EXPECT_GE(took, c.at_least) << c.signals << " signals, took " << took_ms << " ms";
        EXPECT_LE(took, c.at_most) << c.signals << " signals, took " << took_ms << " ms";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
        if (c.errors_apart) {
            EXPECT_NE(server.errors().find("bytes of received text not written"), std::string::npos)
                << server.errors();
        }
    }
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

// count clients, from the source addresses in turn.
std::vector<test_client> clients_from(std::span<const char* const> sources, std::size_t count) {
    std::vector<test_client> clients;
    clients.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        clients.emplace_back(sources[i % sources.size()]);
    }
    return clients;
}

// Each client sends 8000 bytes of its own text, numbered from first, and closes; the texts
// are added to sent.
void send_and_close(std::vector<test_client>& clients, std::size_t first, std::vector<std::string>& sent) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
        sent.push_back(text_of_client(first + i, 8000));
        clients[i].send(sent.back());
        clients[i].close();
    }
}

// The bytes that the server's sockets on port 8001 hold unread.
std::size_t unread_on_8001(pid_t server) {
    std::size_t bytes = 0;
    for (const tcp_socket& socket : tcp_sockets_of(server)) {
        bytes += socket.local.ends_with(port_8001) ? socket.unread : 0;
    }
    return bytes;
}

// The text of each client, sent[i] that of the i-th of clients and then latecomers, came
// out whole and in order.
void expect_every_text(const server_process& server, const std::vector<test_client>& clients,
                       const std::vector<test_client>& latecomers, const std::vector<std::string>& sent) {
    const std::unordered_map<std::string, client_lines> lines = lines_by_client(server.plain());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const test_client& client = i < clients.size() ? clients[i] : latecomers[i - clients.size()];
        const auto found = lines.find(client.address());
        ASSERT_NE(found, lines.end()) << i;
        EXPECT_TRUE(found->second.in_order) << i;
        EXPECT_EQ(first_difference(found->second.joined(), without_bars(sent[i])), "") << i;
    }
}

// The resident memory of the server with thousands of clients: idle at the start, stalled
// when it stopped reading, and now after the output was read.
void expect_memory_within_the_global_bound(server_process& server, long idle, long stalled) {
#ifndef SANITIZED_BUILD
    // Promised: all clients together have at most 32 MiB of text not yet written before the
    // server stops reading. Allowed beside it: 16 MiB for the clients' state and the text on
    // its way out (measured with 20,000 clients, 44 MiB resident while stalled from 3 MiB at
    // start leave 9 MiB beside the 32). Afterwards the memory is given back: measured, 12 to
    // 17 MiB from those 3, and 12 MiB above idle here.
    constexpr long promised = 32L << 20;
    constexpr long allowance = 16L << 20;
    EXPECT_LT(stalled - idle, promised + allowance)
        << "resident memory while stalled, above idle: " << stalled - idle;
    EXPECT_TRUE(eventually([&] { return server.resident_bytes() - idle < 12L << 20; }))
        << "resident memory after the output was read: " << (server.resident_bytes() - idle);
#else
    (void)server;
    (void)stalled;
    (void)idle;
#endif
}

// Thousands of small clients, each under the per-client bound, write into a stalled
// output: the server stops reading and admitting at its global bound, leaves the rest in
// the clients' sockets and the listen queue, and after the output is read again
// everything comes out and the memory is given back.
TEST(ServerMemoryTest, ManySmallClientsIntoAStalledOutputStayWithinTheGlobalBound) {
    raise_open_files();
    server_process server;
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();
    const long idle = server.resident_bytes();
    const int descriptors = server.open_descriptors();
    // Each client that closes keeps its port in TIME_WAIT for a minute: spread over four
    // addresses, they leave ports enough for this test to run again at once.
    constexpr std::array sources = {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"};
    std::vector<test_client> clients = clients_from(sources, 8000);
    ASSERT_TRUE(eventually([&] { return server.open_descriptors() >= descriptors + 8000; }, 30s));
    std::vector<std::string> sent;
    send_and_close(clients, 0, sent);
    ASSERT_TRUE(server.wait_until_output_full(30s));
    const std::optional<std::size_t> unread =
        settled([&] { return unread_on_8001(server.pid()); }, 300ms, 30s);
    ASSERT_TRUE(unread.has_value()) << "the server never stopped reading";
    const long stalled = server.resident_bytes();
    EXPECT_GT(*unread, std::size_t{8} << 20) << "the server should have left text in its sockets";
    // Clients that come now wait in the listen queue, which holds them all, until the
    // output has taken enough. They come from another address, so that none reuses the
    // port of a client that has left.
    const int before_latecomers = server.open_descriptors();
    constexpr std::array latecomer_source = {"127.0.0.2"};
    std::vector<test_client> latecomers = clients_from(latecomer_source, 100);
    EXPECT_EQ(settled([&] { return server.open_descriptors(); }, 300ms), before_latecomers)
        << "clients that connect while the server is at its bound should wait in the listen queue";
    send_and_close(latecomers, clients.size(), sent);
    ASSERT_NO_FATAL_FAILURE(wait_for_departures(server, clients.size() + latecomers.size()));
    ASSERT_NO_FATAL_FAILURE(expect_every_text(server, clients, latecomers, sent));
    expect_memory_within_the_global_bound(server, idle, stalled);
}

}  // namespace
