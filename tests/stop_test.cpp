// The stop by signal: every client leaves, everything acknowledged is written, in bounded
// time on any stream, a signal ignored at start stays ignored, the listen queue is taken
// in, and the count of text that a stop could not write is true.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <numeric>
#include <sstream>
#include <thread>
#include <unordered_map>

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

// --- every acknowledged byte at a stop ---

// Text that the server must keep whole across reads: numbered pieces of ASCII, Chinese
// and four-byte characters, without bars, so that each client's message lines joined give
// back exactly the bytes it sent.
std::string numbered_text(std::size_t client, std::size_t size) {
    static constexpr std::array<std::string_view, 4> fillers = {"alpha-bravo.", "中文字符", "emoji😀x", "z"};
    std::string text;
    for (std::size_t piece = 0; text.size() < size; ++piece) {
        text += 'K';  // appended one by one: "K" + a temporary trips g++ 12's -Wrestrict
        text += std::to_string(client);
        text += 'P';
        text += std::to_string(piece);
        text += ':';
        for (std::size_t i = 0; i < 1 + piece % 7; ++i) {
            text += fillers[(client + piece + i) % fillers.size()];
        }
    }
    return text;
}

// Clients that go on sending, each from its own text, without waiting: every 4 ms a send
// of 1 to 900 bytes from every `every`-th client, or as much as fits when flooding. Sends
// to a connection until it fails, and stops by itself after 15 s at most.
class steady_senders {
public:
    steady_senders(const std::vector<test_client>& clients, const std::vector<std::string>& texts,
                   std::vector<std::atomic<std::size_t>>& sent, bool flood, std::size_t every)
        : thread_([&clients, &texts, &sent, flood, every](const std::stop_token& stop) {
              const auto until = std::chrono::steady_clock::now() + 15s;
              std::vector<bool> failed(clients.size());
              for (std::size_t i = 0; i < clients.size(); ++i) {
                  failed[i] = i % every != 0;
              }
              for (std::size_t round = 0; !stop.stop_requested() && std::chrono::steady_clock::now() < until;
                   ++round) {
                  for (std::size_t i = 0; i < clients.size(); ++i) {
                      const std::size_t from = sent[i].load();
                      const std::size_t size =
                          std::min(flood ? std::size_t{65536} : 1 + (round * 131 + i * 17) % 900,
                                   texts[i].size() - from);
                      if (failed[i] || size == 0) {
                          continue;
                      }
                      const ssize_t put = ::send(clients[i].descriptor(), texts[i].data() + from, size,
                                                 MSG_DONTWAIT | MSG_NOSIGNAL);
                      if (put > 0) {
                          sent[i] += static_cast<std::size_t>(put);
                      }
                      failed[i] = put < 0 && errno != EAGAIN && errno != EINTR;
                  }
                  if (std::all_of(failed.begin(), failed.end(), [](bool f) { return f; })) {
                      return;
                  }
                  std::this_thread::sleep_for(4ms);
              }
          }) {}

private:
    std::jthread thread_;
};

// How one stop case lays out its clients and output when the signal comes.
enum class layout {
    // The output full, most clients paused at their share with more in their sockets
    // than one read call takes; the output is read once the signal has come.
    paused_at_share,
    // A few clients, read as they send; the output lagging, read once the signal has come.
    read_as_they_send,
    // Clients flooding through the stop, the output read all along.
    flooding,
    // Clients flooding through the stop, the output read all along but too slowly for the
    // stop to write everything in its time.
    read_too_slowly,
};

struct acknowledged_case {
    const char* name;
    int signal;
    layout clients;
};

class AStopWritesEveryAcknowledgedByte : public testing::TestWithParam<acknowledged_case> {};

// Bytes of a client that its machine knows the server's machine acknowledged.
std::size_t acknowledged(const test_client& client, const std::atomic<std::size_t>& sent) {
    const std::size_t before = sent.load();  // read first: what is sent later only lowers the count
    return before - client.unsent();
}

// Sends bytes [from, upto) of text, waiting as long as needed; false if the connection failed.
bool send_range(const test_client& client, const std::string& text, std::atomic<std::size_t>& sent,
                std::size_t upto) {
    const bool whole = send_all(client.descriptor(), std::string_view(text).substr(sent, upto - sent));
    sent = upto;
    return whole;
}

// Sets the clients up as the layout says, with the output not read, except when flooding.
void lay_out(server_process& server, layout kind, std::vector<test_client>& clients,
             const std::vector<std::string>& texts, std::vector<std::atomic<std::size_t>>& sent) {
    if (kind >= layout::flooding) {
        return;
    }
    if (kind == layout::paused_at_share) {
        // The first client fills the output, so that the printer is held up by it, and is
        // paused with text in its socket: the others' texts then stay unprinted.
        ASSERT_TRUE(eventually(
            [&] {
                const std::size_t size = std::min<std::size_t>(65536, texts[0].size() - sent[0]);
                const ssize_t put = ::send(clients[0].descriptor(), texts[0].data() + sent[0], size,
                                           MSG_DONTWAIT | MSG_NOSIGNAL);
                sent[0] += static_cast<std::size_t>(std::max<ssize_t>(put, 0));
                return server.output_unread() >= (std::size_t{1} << 19) &&
                       server.unread_from(clients)[0] >= (std::size_t{64} << 10);
            },
            20s))
            << "the first client should be paused with its text waiting";
        ASSERT_TRUE(server.wait_until_output_full());
    }
    // 12,000 bytes each, read at once: more than the share of each of the later clients,
    // which are paused. Then two read calls' worth and 20 bytes more, which a paused
    // client's socket holds when the signal comes.
    for (const std::size_t upto : {std::size_t{12000}, std::size_t{12000 + 2 * 16384 + 20}}) {
        for (std::size_t i = 1; i < clients.size(); ++i) {
            ASSERT_TRUE(send_range(clients[i], texts[i], sent[i], upto));
        }
        if (upto == 12000) {
            ASSERT_TRUE(eventually([&] {
                const std::vector<std::size_t> unread = server.unread_from(clients);
                return std::all_of(unread.begin() + 1, unread.end(), [](std::size_t n) { return n == 0; });
            })) << "the server should have read each client's first text";
        }
    }
    ASSERT_TRUE(eventually([&] {
        return std::all_of(clients.begin() + 1, clients.end(),
                           [](const test_client& c) { return c.unsent() == 0; });
    })) << "the clients' text should all be in the server's machine";
}

// What the client's message lines carry, joined, without a U+FFFD at the end: the stop may
// end a client's text inside a character whose rest the server's machine never took.
std::string written_by(const std::unordered_map<std::string, client_lines>& lines, const test_client& client,
                       bool& cut_character) {
    const auto found = lines.find(client.address());
    std::string joined = found == lines.end() ? "" : found->second.joined();
    cut_character = joined.ends_with("\xEF\xBF\xBD");
    if (cut_character) {
        joined.resize(joined.size() - 3);
    }
    return joined;
}

std::size_t sum_of(const std::vector<std::atomic<std::size_t>>& counts) {
    return std::accumulate(counts.begin(), counts.end(), std::size_t{0},
                           [](std::size_t sum, const std::atomic<std::size_t>& n) { return sum + n.load(); });
}

// Lets the senders get under way: with a flood the output is read all along (slowly, when
// it is to be too slow for the stop), and otherwise not at all until the signal has come.
void let_senders_run(server_process& server, layout kind, const std::vector<std::atomic<std::size_t>>& sent) {
    const std::size_t at_start = sum_of(sent);
    if (kind == layout::flooding) {
        ASSERT_TRUE(server.wait_for(
            [](const std::string& plain) { return plain.size() > (std::size_t{8} << 20); }, 30s));
    } else if (kind == layout::read_too_slowly) {
        for (int turn = 0; turn < 10; ++turn) {
            server.read_at_most(std::size_t{16} * 1024);
            ASSERT_FALSE(server.wait_for_exit(100ms, false).has_value());
        }
    } else {
        ASSERT_TRUE(eventually([&] { return sum_of(sent) > at_start + 20000; }));
    }
}

// Waits for the stop to end by its signal, reading the output as the layout reads it.
void expect_stop_ends_by(server_process& server, layout kind, int signal) {
    std::optional<int> status;
    if (kind == layout::read_too_slowly) {
        for (int turn = 0; turn < 100 && !status; ++turn) {
            server.read_at_most(std::size_t{16} * 1024);
            status = server.wait_for_exit(100ms, false);
        }
    } else {
        status = server.wait_for_exit(10s);
    }
    ASSERT_TRUE(status.has_value()) << "the stop did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
    server.read_available(0ms);
}

TEST_P(AStopWritesEveryAcknowledgedByte, InWholeLinesInOrderOrCountsIt) {
    const acknowledged_case& c = GetParam();
    const bool time_runs_out = c.clients == layout::read_too_slowly;
    raise_open_files();
    server_process server;
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();
    const std::size_t count = c.clients == layout::paused_at_share     ? 101
                              : c.clients == layout::read_as_they_send ? 8
                                                                       : 50;
    std::vector<test_client> clients(count);
    std::vector<std::string> texts;
    // More than each sends: the first of the paused fills the output, a flood goes on for
    // some 8 MiB of output, and the others send some 50 kB.
    for (std::size_t i = 0; i < count; ++i) {
        const bool filler = i == 0 && c.clients == layout::paused_at_share;
        texts.push_back(numbered_text(i, filler                          ? 4 << 20
                                         : c.clients >= layout::flooding ? 2 << 20
                                                                         : 1 << 20));
    }
    std::vector<std::atomic<std::size_t>> sent(count);
    ASSERT_TRUE(server.wait_for_text(arrival(clients.back().address())));
    ASSERT_NO_FATAL_FAILURE(lay_out(server, c.clients, clients, texts, sent));

    std::vector<std::size_t> before(count);
    {
        // Paused, half the clients send no more, so that their sockets hold exactly what
        // lay_out left there when the signal comes.
        const steady_senders senders(clients, texts, sent, c.clients >= layout::flooding,
                                     c.clients == layout::paused_at_share ? 2 : 1);
        ASSERT_NO_FATAL_FAILURE(let_senders_run(server, c.clients, sent));
        for (std::size_t i = 0; i < count; ++i) {
            before[i] = acknowledged(clients[i], sent[i]);
        }
        ASSERT_EQ(kill(server.pid(), c.signal), 0);
        ASSERT_NO_FATAL_FAILURE(expect_stop_ends_by(server, c.clients, c.signal));
    }
    const auto lines = lines_by_client(server.plain());
    std::size_t lost_at_least = 0;
    std::size_t lost_at_most = 0;
    for (std::size_t i = 0; i < count; ++i) {
        bool cut_character = false;
        const std::string written = written_by(lines, clients[i], cut_character);
        ASSERT_TRUE(std::string_view(texts[i]).starts_with(written))
            << i << ": " << first_difference(written, texts[i].substr(0, written.size()));
        const std::size_t after = acknowledged(clients[i], sent[i]);
        ASSERT_GE(after + 3, written.size()) << i;
        lost_at_most += after - std::min(after, written.size());
        lost_at_least += after - std::min(after, written.size() + (cut_character ? 3 : 0));
        const auto found = lines.find(clients[i].address());
        // Out of time, the stop writes no departures.
        EXPECT_TRUE(found != lines.end() && found->second.arrived &&
                    (found->second.departed || time_runs_out) && found->second.in_order)
            << "client " << i;
        if (!time_runs_out) {
            EXPECT_GE(written.size() + (cut_character ? 3 : 0), before[i])
                << "client " << i << " lost what was acknowledged before the signal";
            EXPECT_LE(after - written.size(), cut_character ? 3u : 0u)
                << "client " << i << ": acknowledged " << after << ", written " << written.size();
        }
    }
    if (!time_runs_out) {
        EXPECT_EQ(server.errors(), "") << "nothing acknowledged should be left unwritten";
        return;
    }
    // What was acknowledged and not written, over by the bars that join reads at most.
    const std::size_t figure = stop_figure_in(server.errors());
    EXPECT_GE(figure, lost_at_least) << server.errors();
    EXPECT_LE(figure, lost_at_most + lost_at_most / 512 + 64) << server.errors();
}

INSTANTIATE_TEST_SUITE_P(
    , AStopWritesEveryAcknowledgedByte,
    testing::Values(acknowledged_case{"PausedSigterm", SIGTERM, layout::paused_at_share},
                    acknowledged_case{"PausedSigint", SIGINT, layout::paused_at_share},
                    acknowledged_case{"PausedSighup", SIGHUP, layout::paused_at_share},
                    acknowledged_case{"ReadAsTheySendSigterm", SIGTERM, layout::read_as_they_send},
                    acknowledged_case{"ReadAsTheySendSigint", SIGINT, layout::read_as_they_send},
                    acknowledged_case{"ReadAsTheySendSighup", SIGHUP, layout::read_as_they_send},
                    acknowledged_case{"FloodingSigterm", SIGTERM, layout::flooding},
                    acknowledged_case{"ReadTooSlowlySigterm", SIGTERM, layout::read_too_slowly}),
    [](const testing::TestParamInfo<acknowledged_case>& info) { return std::string(info.param.name); });

// --- a stop on a stream that nobody reads ---

enum class stream_kind { pipe, named_fifo, terminal, socket };

// A stream for the server's standard output and error stream together, and its other end,
// held here and never read.
struct shared_stream {
    int server_end = -1;
    int reader_end = -1;
    std::string fifo_path;
    shared_stream(const shared_stream&) = delete;
    shared_stream& operator=(const shared_stream&) = delete;
    explicit shared_stream(stream_kind kind) {
        int ends[2] = {-1, -1};
        switch (kind) {
            case stream_kind::pipe:
                if (pipe2(ends, O_CLOEXEC) == 0) {
                    reader_end = ends[0];
                    server_end = ends[1];
                }
                break;
            case stream_kind::named_fifo:
                fifo_path = (std::filesystem::temp_directory_path() /
                             ("server-fifo-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                                .string();
                if (mkfifo(fifo_path.c_str(), 0600) == 0) {
                    reader_end = open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    server_end = open(fifo_path.c_str(), O_WRONLY | O_CLOEXEC);
                }
                break;
            case stream_kind::terminal: {
                reader_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                char name[64] = {};
                if (reader_end >= 0 && grantpt(reader_end) == 0 && unlockpt(reader_end) == 0 &&
                    ptsname_r(reader_end, name, sizeof name) == 0) {
                    server_end = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
                }
                break;
            }
            case stream_kind::socket:
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
                    reader_end = ends[0];
                    server_end = ends[1];
                }
                break;
        }
    }
    ~shared_stream() {
        for (const int fd : {server_end, reader_end}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (!fifo_path.empty()) {
            unlink(fifo_path.c_str());
        }
    }
    // Bytes written into the stream and not read.
    std::size_t unread() const {
        int bytes = 0;
        return ioctl(reader_end, FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
    }

private:
    static inline int counter = 0;
};

// A launcher that puts the server's standard output and error stream both on descriptor
// number, which the child inherits.
std::vector<std::string> onto_descriptor(int number) {
    const std::string n = std::to_string(number);
    return {"bash", "-c", "exec \"$0\" >&" + n + " 2>&" + n + " " + n + ">&-"};
}

struct unread_stream_case {
    const char* name;
    stream_kind kind;
    int signals;
};

class AStopOnAStreamNobodyReads : public testing::TestWithParam<unread_stream_case> {};

// The output full, the stop cannot write what it has, nor its figure on the same stream:
// one signal ends the server by that signal within the stop's limit, a second at once.
TEST_P(AStopOnAStreamNobodyReads, EndsByItsSignalInTime) {
    const unread_stream_case& c = GetParam();
    const shared_stream stream(c.kind);
    ASSERT_GE(stream.server_end, 0) << "cannot make the stream: " << error_text(errno);
    // Inherited by the child under a number of its own, above any it uses.
    const int inherited = fcntl(stream.server_end, F_DUPFD, 100);
    ASSERT_GE(inherited, 0);
    server_process server(onto_descriptor(inherited));
    close(inherited);
    ASSERT_TRUE(server.wait_until_listening());
    const std::vector<test_client> clients(16);
    const std::string text = text_of_client(0, 200000);
    for (const test_client& client : clients) {
        ASSERT_GT(::send(client.descriptor(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL), 0);
    }
    const std::optional<std::size_t> level = settled([&] { return stream.unread(); }, 200ms, 20s);
    ASSERT_TRUE(level.has_value() && *level > 0) << "the stream should have filled";
    auto stopped = std::chrono::steady_clock::now();
    const pid_t pid = server.pid();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    auto limit = 6000ms;
    if (c.signals == 2) {
        // The second signal comes once the stop is under way: the listener is closed.
        ASSERT_TRUE(eventually([&] { return !listening_on_8001(pid); })) << "the stop should have begun";
        stopped = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        limit = 700ms;
    }
    const std::optional<int> status = server.wait_for_exit(10s, false);
    ASSERT_TRUE(status.has_value()) << "the stop did not end";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    EXPECT_LT(took, limit) << took.count() << " ms";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

INSTANTIATE_TEST_SUITE_P(
    , AStopOnAStreamNobodyReads,
    testing::Values(unread_stream_case{"PipeOneSignal", stream_kind::pipe, 1},
                    unread_stream_case{"PipeTwoSignals", stream_kind::pipe, 2},
                    unread_stream_case{"NamedFifoOneSignal", stream_kind::named_fifo, 1},
                    unread_stream_case{"NamedFifoTwoSignals", stream_kind::named_fifo, 2},
                    unread_stream_case{"TerminalOneSignal", stream_kind::terminal, 1},
                    unread_stream_case{"TerminalTwoSignals", stream_kind::terminal, 2},
                    unread_stream_case{"SocketOneSignal", stream_kind::socket, 1},
                    unread_stream_case{"SocketTwoSignals", stream_kind::socket, 2}),
    [](const testing::TestParamInfo<unread_stream_case>& info) { return std::string(info.param.name); });

}  // namespace
