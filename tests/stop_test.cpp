// A stop at the server's limits: a signal ignored at start, a listen queue that waits for
// descriptors, and the count of text that a stop could not write.
#include <signal.h>
#include <sys/socket.h>

#include <numeric>
#include <sstream>

#include "process_probe.h"
#include "server_fixture.h"

namespace {

// Under nohup, or started in the background by a script, a signal is ignored from the
// start; it stays so, and the server goes on serving.
TEST(ServerStopTest, ASignalIgnoredAtStartStaysIgnored) {
    server_process server({"bash", "-c", R"(trap '' HUP; exec "$0")"});
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();
    ASSERT_GT(server.pid(), 0);
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    // A server that took it would have stopped and ended within milliseconds.
    EXPECT_FALSE(server.wait_for_exit(500ms).has_value()) << "SIGHUP stopped the server";
    ASSERT_GT(server.pid(), 0);
    test_client client;
    client.send("after SIGHUP");
    EXPECT_TRUE(server.wait_for_text(message(client.address(), "after SIGHUP")));
    expect_ends_by_signal_within(server, SIGTERM, 10s);
    EXPECT_TRUE(server.plain().ends_with(departure(client.address())));
}

// "E100", "E101" and on: the text of each client.
std::string text_of(std::size_t client) {
    std::string text = "E";  // built in two steps: "E" + a temporary trips g++ 12's -Wrestrict
    text += std::to_string(100 + client);
    return text;
}

// Out of descriptors, the server leaves new clients in its listen queue. A stop takes
// them in all the same, so that what they sent is written, then lets every client leave.
TEST(ServerStopTest, AStopTakesInTheListenQueueOutOfDescriptors) {
    server_process server(64);
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();
    std::vector<test_client> clients(100);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i].send(text_of(i));
    }
    ASSERT_TRUE(server.wait_for_error("Too many open files")) << server.errors();
    expect_ends_by_signal_within(server, SIGTERM, 10s);
    const std::string& plain = server.plain();
    const std::size_t first_departure = plain.find("离开了...\n");
    std::size_t served = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string& address = clients[i].address();
        const std::size_t said = plain.find(message(address, text_of(i)));
        const std::size_t arrived = plain.find(arrival(address));
        const bool left = plain.find(departure(address)) != std::string::npos;
        served += arrived < said && said < first_departure && left ? 1 : 0;
    }
    EXPECT_EQ(served, clients.size()) << "clients with arrival, message and departure in order";
#ifndef SANITIZED_BUILD
    // Not under the sanitizers: their runtime needs descriptors of its own to look at
    // memory, and out of them it reports objects it could not check.
    std::istringstream errors(server.errors());
    for (std::string line; std::getline(errors, line);) {
        EXPECT_EQ(line, "server: accept (retrying while clients leave): Too many open files");
    }
#endif
}

// Sends text from each client without waiting; returns how much of it each send put.
std::vector<std::size_t> send_what_fits(const std::vector<test_client>& clients, const std::string& text) {
    std::vector<std::size_t> sent(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const ssize_t put =
            ::send(clients[i].descriptor(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        sent[i] = put > 0 ? static_cast<std::size_t>(put) : 0;
    }
    return sent;
}

// The bytes of the clients' message lines in the server's output.
std::size_t written_for(const server_process& server, const std::vector<test_client>& clients) {
    const auto lines = lines_by_client(server.plain());
    std::size_t written = 0;
    for (const test_client& client : clients) {
        if (const auto found = lines.find(client.address()); found != lines.end()) {
            written += found->second.joined().size();
        }
    }
    return written;
}

// With an output that takes nothing, a stop that runs out of time says how many bytes of
// received text were not written: at least all that the server's kernel took from the
// clients and did not come out, also what was left in the clients' sockets.
TEST(ServerStopTest, AStopCountsAllTextNotWritten) {
    raise_open_files();
    for (const int signals : {1, 2}) {
        server_process server;
        ASSERT_TRUE(server.wait_until_listening()) << server.errors();
        std::vector<test_client> clients(800);
        const std::vector<std::size_t> sent =
            send_what_fits(clients, std::string(std::size_t{128} * 1024, 'x'));
        std::size_t taken = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            taken += sent[i] - clients[i].unsent();  // what the server's kernel took
        }
        ASSERT_GT(server.pid(), 0);
        ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
        if (signals == 2) {
            const pid_t pid = server.pid();
            ASSERT_TRUE(eventually([&] { return !listening_on_8001(pid); })) << "the stop should have begun";
            ASSERT_EQ(kill(pid, SIGTERM), 0);
        }
        ASSERT_TRUE(server.wait_for_exit(10s, false).has_value()) << signals;
        server.read_available(0ms);
        const std::size_t written = written_for(server, clients);
        const std::size_t all_sent = std::accumulate(sent.begin(), sent.end(), std::size_t{0});
        ASSERT_GT(taken, written + (std::size_t{32} << 20))
            << "more than the server holds should be in its sockets";
        const std::size_t figure = stop_figure_in(server.errors());
        EXPECT_GE(figure, taken - written) << signals << ": " << server.errors();
        // Over by the bars that join reads, at most one for every 512 bytes.
        EXPECT_LE(figure, all_sent - written + all_sent / 512) << signals;
    }
}

// Every client's text is in the server, none left in the clients' send queues, and the
// output is full: a stop then counts exactly what did not come out, however much of its
// last batch the output took, within the bars that join reads.
TEST(ServerStopTest, AStopCountsExactlyWhatALastBatchTakenInPartLeft) {
    server_process server;
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();
    std::vector<test_client> clients(64);
    const std::string text(std::size_t{32} * 1024, 'y');  // fits in the server's socket
    for (const test_client& client : clients) {
        client.send(text);
    }
    ASSERT_TRUE(server.wait_until_output_full());
    ASSERT_TRUE(eventually([&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const test_client& c) { return c.unsent() == 0; });
    })) << "the clients' text should all be in the server";
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(server.wait_for_exit(10s, false).has_value());
    server.read_available(0ms);
    const std::size_t all_sent = text.size() * clients.size();
    const std::size_t written = written_for(server, clients);
    ASSERT_LT(written, all_sent) << "the output should not have taken everything";
    const std::size_t figure = stop_figure_in(server.errors());
    EXPECT_GE(figure, all_sent - written) << server.errors();
    EXPECT_LE(figure, all_sent - written + all_sent / 512) << server.errors();
}

// A reader that takes 16 KiB every 100 ms, too slow for a stop to write everything in
// its time: the stop ends by its signal at the limit, and what the output took ends with
// a whole line.
TEST(ServerStopTest, AStopAtItsLimitLeavesNoLineTorn) {
    server_process server;
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();
    std::vector<test_client> clients(8);
    // Shut down before they are joined, so that a test that ends early does not wait for them.
    struct sending_threads {
        std::vector<test_client>& clients;
        std::vector<std::jthread> threads;
        ~sending_threads() {
            for (const test_client& client : clients) {
                shutdown(client.descriptor(), SHUT_RDWR);
            }
        }
    } senders{clients, {}};
    for (std::size_t i = 0; i < clients.size(); ++i) {
        senders.threads.emplace_back([&clients, i] {
            const std::string text = text_of_client(i, 2000000);
            send_all(clients[i].descriptor(), text);  // ends, sent or not, when the server has gone
        });
    }
    ASSERT_TRUE(server.wait_until_output_full(20s));
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    std::optional<int> status;
    for (int turn = 0; turn < 100 && !status; ++turn) {
        server.read_at_most(std::size_t{16} * 1024);
        status = server.wait_for_exit(100ms, false);
    }
    ASSERT_TRUE(status.has_value()) << "the stop did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    server.read_available(0ms);
    EXPECT_NE(server.errors().find("bytes of received text not written"), std::string::npos)
        << "the stop should have run out of time: " << server.errors();
    ASSERT_FALSE(server.output().empty());
    EXPECT_EQ(server.output().back(), '\n')
        << "the output ends in a torn line: ..."
        << server.output().substr(server.output().size() -
                                  std::min<std::size_t>(200, server.output().size()));
}

}  // namespace
