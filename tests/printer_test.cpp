// End-to-end tests of the printer and the pause of clients over their share: clients that
// fail while paused, and the order and exactness of what a flood leaves behind.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
