// End-to-end tests: the real server on port 8001, real clients on loopback, its standard
// output read through a pipe.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "process_probe.h"
#include "server_fixture.h"

namespace {

TEST_F(ServerTest, TwoClientsFromOneHostAreToldApartByPort) {
    test_client first;
    test_client second;
    ASSERT_NE(first.address(), second.address());
    ASSERT_TRUE(wait_for_line(arrival(first.address())));
    ASSERT_TRUE(wait_for_line(arrival(second.address())));
    second.send("from second");
    first.send("from first");
    ASSERT_TRUE(wait_for_line(message(first.address(), "from first")));
    ASSERT_TRUE(wait_for_line(message(second.address(), "from second")));
    finish(first);
    finish(second);
}

// What one send gives, as the whole output of one client: its arrival, one message line
// per piece, its departure.
TEST_F(ServerTest, ExactLinesOfOneClient) {
    const struct {
        std::string sent;
        std::vector<std::string> pieces;
    } cases[] = {
        {"hello, server", {"hello, server"}},
        {"", {}},  // connects and closes: no message line
        {"a|b", {"a", "b"}},
        {"a|", {"a", ""}},
        {"|", {"", ""}},
        {"No Info", {"No Info"}},
        {"first line\nsecond|\tafter tab\r", {"first line\nsecond", "\tafter tab\r"}},
    };
    std::string expected;
    for (const auto& c : cases) {
        test_client client;
        ASSERT_TRUE(wait_for_line(arrival(client.address())));
        if (!c.sent.empty()) {
            client.send(c.sent);
        }
        expected += arrival(client.address());
        for (const std::string& piece : c.pieces) {
            expected += message(client.address(), piece);
        }
        expected += departure(client.address());
        finish(client);
        EXPECT_EQ(first_difference(plain(), expected), "") << "sent \"" << c.sent << "\"";
    }
    EXPECT_TRUE(starts_with_stamp(server.output())) << server.output();
}

// Numbers and commas, "0,1,2,3,", cut to size: text in which a piece lost, repeated or
// moved shows.
std::string counting(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += std::to_string(i) + ",";
    }
    text.resize(size);
    return text;
}

// What waits at once is read in one call but cut as reads of 1024 bytes would cut it: a
// long message arrives whole, in pieces of 1024 bytes but the last.
TEST_F(ServerTest, TextWaitingAtOnceIsCutEvery1024Bytes) {
    const auto a = [](std::size_t n) { return std::string(n, 'a'); };
    const auto b = [](std::size_t n) { return std::string(n, 'b'); };
    const std::string long_text = counting(5000);
    const struct {
        std::string sent;
        std::vector<std::string> pieces;
    } cases[] = {
        {a(1023), {a(1023)}},
        {a(1024), {a(1024)}},
        {a(1025), {a(1024), "a"}},
        {a(2048), {a(1024), a(1024)}},
        {a(3000), {a(1024), a(1024), a(952)}},
        {a(1023) + "中" + b(10), {a(1023), "中" + b(10)}},  // a character across byte 1024
        {a(1022) + "中" + b(10), {a(1022), "中" + b(10)}},
        {a(1024) + b(1023) + "中c", {a(1024), b(1023), "中c"}},  // across byte 2048
        {a(1023) + "|" + b(5), {a(1023), "", b(5)}},             // a bar ending the first message
        {a(1024) + "|b", {a(1024), "", "b"}},                    // a bar starting the second
        {long_text,
         {long_text.substr(0, 1024), long_text.substr(1024, 1024), long_text.substr(2048, 1024),
          long_text.substr(3072, 1024), long_text.substr(4096)}},
    };
    for (const auto& c : cases) {
        test_client client;
        ASSERT_TRUE(set_no_delay(client.descriptor()));
        ASSERT_TRUE(wait_for_line(arrival(client.address())));
        client.send(c.sent);  // one segment on loopback: it arrives whole
        finish(client);
        EXPECT_EQ(pieces_of(plain(), client.address()), c.pieces) << "sent " << c.sent.size() << " bytes";
    }
}

// Sends 8 MiB from filler on a thread of its own, giving up when the thread is asked to
// stop first (as the test ends); then sets filled.
std::jthread send_8_mib(const test_client& filler, std::atomic<bool>& filled) {
    return std::jthread([&filler, &filled](const std::stop_token& stop) {
        const std::string chunk(65536, 'f');
        for (std::size_t left = std::size_t{8} << 20; left > 0 && !stop.stop_requested();) {
            const ssize_t sent = ::send(filler.descriptor(), chunk.data(), std::min(left, chunk.size()),
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                left -= static_cast<std::size_t>(sent);
            } else {
                pollfd writable{filler.descriptor(), POLLOUT, 0};
                poll(&writable, 1, 50);
            }
        }
        filled = true;
    });
}

// More clients than fit in one bounded take: with the output stalled, each of 300 clients
// sends one text, the last admitted first; their lines come in the order of admission.
TEST_F(ServerTest, WaitingTextsComeInAdmissionOrderHoweverMany) {
    std::vector<test_client> clients(300);
    ASSERT_TRUE(wait_for_line(arrival(clients.back().address())));
    test_client filler;
    std::atomic<bool> filled = false;
    const std::jthread sender = send_8_mib(filler, filled);
    ASSERT_TRUE(server.wait_until_output_full(30s));
    for (std::size_t i = clients.size(); i-- > 0;) {
        clients[i].send("text " + std::to_string(i));
    }
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::size_t> unread = server.unread_from(clients);
        return std::all_of(unread.begin(), unread.end(), [](std::size_t bytes) { return bytes == 0; });
    }));
    ASSERT_TRUE(wait_for_line(message(clients.back().address(), "text 299"), 30s));
    ASSERT_TRUE(wait_for_line(message(clients.front().address(), "text 0"), 30s));
    std::size_t previous = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::size_t at = plain().find(message(clients[i].address(), "text " + std::to_string(i)));
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_GT(at, previous) << "client " << i << " of 300 came out of admission order";
        previous = at;
    }
    ASSERT_TRUE(server.wait_for([&](const std::string&) { return filled.load(); }, 60s));
    finish(filler);
    for (test_client& client : clients) {
        finish(client);
    }
}

// The stamp of a message line that follows a departure line in one write is the time of
// that write, not of an earlier one.
TEST_F(ServerTest, MessageAfterADepartureIsStampedWithTheTimeOfWriting) {
    std::vector<test_client> leaving(30);
    std::vector<test_client> staying(30);
    ASSERT_TRUE(wait_for_line(arrival(staying.back().address())));
    // The arrival lines are stamped with this second or an earlier one. Once the clock has
    // left it, a stamp left over from their write is older than any stamp taken now.
    const std::time_t arrived = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    ASSERT_TRUE(eventually([&] { return std::time(nullptr) > arrived; }, 2s));
    const std::time_t sent = std::time(nullptr);
    for (std::size_t i = 0; i < leaving.size(); ++i) {
        leaving[i].close();
        staying[i].send("late");
    }
    for (const test_client& client : staying) {
        ASSERT_TRUE(wait_for_line(message(client.address(), "late")));
    }
    std::tm local{};
    localtime_r(&sent, &local);
    const std::string earliest = format_time_stamp(local);
    const std::string& output = server.output();
    for (const test_client& client : staying) {
        const std::size_t at = output.find("用户 " + client.address() + " 发送信息至服务器: late\n");
        ASSERT_NE(at, std::string::npos);
        const std::size_t start = output.rfind('\n', at) + 1;  // 0 if it is the first line
        const std::string_view line = std::string_view(output).substr(start, at - start);
        ASSERT_TRUE(starts_with_stamp(line)) << line;
        EXPECT_GE(line.substr(2, earliest.size()), earliest) << client.address();
    }
    for (const test_client& client : leaving) {
        ASSERT_TRUE(wait_for_line(departure(client.address())));
    }
    for (test_client& client : staying) {
        finish(client);
    }
}

TEST_F(ServerTest, ClientsFromOtherLoopbackAddressesAreNamedByThem) {
    test_client client("127.0.0.7");
    ASSERT_EQ(client.address().rfind("127.0.0.7:", 0), 0u);
    client.send("hi");
    ASSERT_TRUE(wait_for_line(message(client.address(), "hi")));
    finish(client);
}

// CPU time over a second of idleness, alone and with a hundred idle clients: a worker
// that polled would use most of a core.
TEST_F(ServerTest, IdleServerUsesNoCpu) {
    const auto idle_cpu = [&] {
        const double before = server.cpu_seconds();
        std::this_thread::sleep_for(1s);
        return server.cpu_seconds() - before;
    };
    EXPECT_LT(idle_cpu(), 0.05);
    std::vector<test_client> clients;
    for (int i = 0; i < 100; ++i) {
        clients.emplace_back();
    }
    ASSERT_TRUE(wait_for_line(arrival(clients.back().address())));
    EXPECT_LT(idle_cpu(), 0.05);
    for (test_client& client : clients) {
        finish(client);
    }
}

std::size_t arrivals(const server_process& server) {
    return count_of(server.plain(), "进入\n");
}

// Once accept fails for want of descriptors: the failures cost no CPU, most of the clients
// but not all are admitted, and the error stream says so in a few lines.
void expect_descriptors_run_out_quietly(server_process& server, std::size_t clients) {
    ASSERT_TRUE(server.wait_for_error("Too many open files")) << server.errors();
    const double cpu_before = server.cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(server.cpu_seconds() - cpu_before, 0.05) << "accept failures must not spin";
    server.read_available(0ms);
    const std::size_t admitted = arrivals(server);
    EXPECT_GE(admitted, 50u);
    EXPECT_LT(admitted, clients);
    EXPECT_NE(server.errors().find("Too many open files"), std::string::npos) << server.errors();
    EXPECT_LE(count_of(server.errors(), "\n"), 3u) << server.errors();
}

// With 64 descriptors the server holds about sixty clients; the rest wait in the backlog
// while accept fails, and are admitted as others leave.
TEST(ServerLimitTest, OutOfDescriptorsKeepsServingAndAdmitsLater) {
    server_process server(64);
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();
    std::vector<test_client> clients;
    for (int i = 0; i < 80; ++i) {
        clients.emplace_back();
    }
    ASSERT_NO_FATAL_FAILURE(expect_descriptors_run_out_quietly(server, clients.size()));

    for (test_client& client : clients) {
        client.send("hello from " + client.address());
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (server.plain().find(arrival(clients[i].address())) != std::string::npos) {
            ASSERT_TRUE(
                server.wait_for_text(message(clients[i].address(), "hello from " + clients[i].address())));
            clients[i].close();
            ASSERT_TRUE(server.wait_for_text(departure(clients[i].address())));
        }
    }
    // Every client waiting in the backlog is admitted and its text printed.
    for (test_client& client : clients) {
        ASSERT_TRUE(server.wait_for_text(message(client.address(), "hello from " + client.address())))
            << server.plain();
        client.close();
        ASSERT_TRUE(server.wait_for_text(departure(client.address())));
    }
    EXPECT_EQ(arrivals(server), clients.size());
    server.stop();
    EXPECT_EQ(server.errors().find("Sanitizer"), std::string::npos) << server.errors();
    EXPECT_EQ(server.errors().find("runtime error"), std::string::npos) << server.errors();
}

}  // namespace
