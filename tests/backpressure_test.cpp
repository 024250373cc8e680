// Backpressure on the real server: a stalled output bounds what the server holds, for a
// few heavy senders, for thousands of small ones and for clients that come and go; clients
// paused over their share that fail; and everything comes out once the output is read.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "process_probe.h"
#include "server_fixture.h"

namespace {

// Sends each client's text without waiting on any one client, until all is sent or the
// kernel has taken no more of any for a while; returns how much of each it took. Each
// round gives every client at most 16 KiB, so that all of them have text waiting before
// any has sent much: however the server's threads and this one share the cores, no
// client's whole text is read while few others have any, when its share is large.
std::vector<std::size_t> send_until_held_back(const std::vector<test_client>& clients,
                                              const std::vector<std::string>& texts) {
    constexpr std::size_t round_size = std::size_t{16} * 1024;
    std::vector<std::size_t> sent(clients.size());
    std::vector<pollfd> writable(clients.size());
    for (int round = 0; round < 10000; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const std::string_view rest = std::string_view(texts[i]).substr(sent[i], round_size);
            const ssize_t got =
                ::send(clients[i].descriptor(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            sent[i] += got > 0 ? static_cast<std::size_t>(got) : 0;
            writable[i] = {clients[i].descriptor(),
                           static_cast<short>(sent[i] < texts[i].size() ? POLLOUT : 0), 0};
        }
        if (poll(writable.data(), writable.size(), 300) == 0) {
            break;
        }
    }
    return sent;
}

// Whether the server reads none of the clients: each socket holds text the server has
// not read, the same amount for 300 ms.
bool none_read(const server_process& server, const std::vector<test_client>& clients) {
    const auto unread = settled([&] { return server.unread_from(clients); }, 300ms, 1s);
    return unread && std::find(unread->begin(), unread->end(), 0) == unread->end();
}

// Clients paused over their share while the output is not read, then reset: epoll
// reports a hang-up even for a socket it is told to report nothing of, so a server that
// does not set such a socket aside would wake for it again and again. Once the output is
// read, each client's text comes out as far as the server received it, and then its
// departure, once.
TEST_F(ServerTest, PausedClientsThatResetUseNoCpuAndAllDepart) {
    std::vector<test_client> clients(64);
    for (const test_client& client : clients) {
        ASSERT_TRUE(wait_for_line(arrival(client.address())));
    }
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        sent.push_back(text_of_client(i, std::size_t{256} * 1024));
    }
    const std::vector<std::size_t> taken = send_until_held_back(clients, sent);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        sent[i].resize(taken[i]);
    }
    ASSERT_TRUE(eventually([&] { return none_read(server, clients); }, 20s))
        << "with the output not read, the server went on reading its clients";
    for (test_client& client : clients) {
        client.reset();
    }
    const double before = server.cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(server.cpu_seconds() - before, 0.05) << "the server spun on clients that reset while paused";
    ASSERT_NO_FATAL_FAILURE(wait_for_departures(server, clients.size()));
    const auto by_client = lines_by_client(plain());  // once: the output is tens of megabytes
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string& address = clients[i].address();
        const client_lines& lines = by_client.at(address);
        EXPECT_TRUE(lines.arrived && lines.departed && lines.in_order)
            << "lines missing, repeated or out of order for " << address;
        const std::string content = lines.joined();
        // Each was read beyond its share, at least 8 KiB, before it was held back.
        EXPECT_GT(content.size(), std::size_t{8} * 1024) << address;
        EXPECT_EQ(without_bars(sent[i]).compare(0, content.size(), content), 0) << address;
    }
    expect_still_serving();
}

// Each client sends its own text on a thread of its own; done counts the sends finished.
std::vector<std::jthread> send_on_threads(const std::vector<test_client>& clients,
                                          const std::vector<std::string>& texts,
                                          std::atomic<std::size_t>& done) {
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        senders.emplace_back([&clients, &texts, &done, i] {
            clients[i].send(texts[i]);
            ++done;
        });
    }
    return senders;
}

// How much the resident memory of a server with 8 clients may grow while its output stalls.
void expect_stalled_growth_within_bound(long grown) {
#ifndef SANITIZED_BUILD
    // Promised: the clients with text not yet written share 512 KiB of it, each at least
    // 8 KiB, so 512 KiB for these 8. Allowed beside that text: 4 MiB for the text on its
    // way out, the buffers it goes through and the allocator's slack. A server that read
    // on would hold all 16 MB.
    constexpr long promised = 512L << 10;
    constexpr long allowance = 4L << 20;
    EXPECT_LT(grown, promised + allowance)
        << "resident memory grew by " << grown << " bytes while the output stalled";
#else
    (void)grown;
#endif
}

// The output pipe is full and nobody reads it while 8 clients send 2 MB each: the server
// holds its bounded share of each client's text and leaves the rest in its socket.
TEST_F(ServerTest, StalledOutputBoundsMemoryAndLosesNothing) {
    std::vector<test_client> clients(8);
    for (const test_client& client : clients) {
        ASSERT_TRUE(wait_for_line(arrival(client.address())));
    }
    const long before = server.resident_bytes();
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        sent.push_back(text_of_client(i, 2000000));
    }
    std::atomic<std::size_t> senders_done = 0;
    const std::vector<std::jthread> senders = send_on_threads(clients, sent, senders_done);
    ASSERT_TRUE(server.wait_until_output_full(20s));
    // Once the server stops reading, what its sockets hold stops changing.
    const std::optional<std::vector<std::size_t>> unread =
        settled([&] { return server.unread_from(clients); }, 200ms, 20s);
    ASSERT_TRUE(unread.has_value()) << "the server's sockets never settled";
    EXPECT_TRUE(std::all_of(unread->begin(), unread->end(), [](std::size_t bytes) { return bytes > 0; }))
        << "with the output stalled, the server went on reading its clients";
    expect_stalled_growth_within_bound(server.resident_bytes() - before);
    ASSERT_TRUE(server.wait_for([&](const std::string&) { return senders_done == clients.size(); }, 60s));
    for (test_client& client : clients) {
        client.close();
        ASSERT_TRUE(wait_for_line(departure(client.address()), 60s));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(first_difference(content_of(clients[i].address()), without_bars(sent[i])), "");
    }
    expect_still_serving();
}

// Clients that connect and reset at once into an output that nobody reads: their arrival
// and departure lines are held within the server's bound, and then the server admits no
// one, so that the newcomers wait in the listen queue. Once the output is read, every
// arrival comes out with its departure.
TEST(ServerMemoryTest, ClientsComingAndGoingIntoAStalledOutputStayWithinTheBound) {
    server_process server;
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();
    [[maybe_unused]] const long idle = server.resident_bytes();
    std::atomic<std::size_t> connected = 0;
    {
        const auto until = std::chrono::steady_clock::now() + 60s;
        std::atomic<bool> admitting = true;
        std::vector<std::jthread> churners;
        for (int t = 0; t < 4; ++t) {
            churners.emplace_back(
                [&, t] { connected += connect_and_reset(256 * (t + 1), INT_MAX, until, admitting); });
        }
        // A burst fills the listen queue for a moment; a server that admits no one leaves it full.
        std::optional<std::chrono::steady_clock::time_point> full_since;
        EXPECT_TRUE(eventually(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                if (listen_queue_of(server.pid()) <= 100) {
                    full_since.reset();
                } else if (!full_since) {
                    full_since = now;
                }
                return full_since && now - *full_since >= 1s;
            },
            60s))
            << "the server went on admitting after " << connected << " connections";
        admitting = false;
    }
#ifndef SANITIZED_BUILD
    // Promised: 32 MiB for all that is held for the output; allowed beside it, 16 MiB.
    EXPECT_LT(server.resident_bytes() - idle, 48L << 20) << "after " << connected << " connections";
#endif
    const auto every_arrival_departed = [&](const std::string& plain) {
        return count_of(plain, "进入\n") == count_of(plain, "离开了...\n") &&
               listen_queue_of(server.pid()) == 0;
    };
    EXPECT_TRUE(server.wait_for(every_arrival_departed, 60s))
        << count_of(server.plain(), "进入\n") << " arrivals, " << count_of(server.plain(), "离开了...\n")
        << " departures of " << connected << " connections";
    server.stop();
    EXPECT_EQ(server.errors(), "");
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
