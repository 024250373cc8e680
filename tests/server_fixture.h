// The fixture of the end-to-end tests: a server on port 8001, and checks on its lines.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "console_log.h"
#include "harness.h"

// Where two long texts first differ, with a little context, or empty if they are equal.
inline std::string first_difference(const std::string& got, const std::string& expected) {
    const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    if (g == got.end() && e == expected.end()) {
        return "";
    }
    const std::size_t at = static_cast<std::size_t>(g - got.begin());
    const std::size_t from = at < 40 ? 0 : at - 40;
    return "at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + "/" +
           std::to_string(expected.size()) + ": got \"" + got.substr(from, 80) + "\", expected \"" +
           expected.substr(from, 80) + "\"";
}

// How many times part occurs in text, counting overlapping ones.
inline std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Enough descriptors for thousands of clients in this process.
inline void raise_open_files() {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// Stops the server by the signal: it ends by that signal, within limit of it.
inline void expect_ends_by_signal_within(server_process& server, int number,
                                         std::chrono::steady_clock::duration limit) {
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_GT(server.pid(), 0);
    ASSERT_EQ(kill(server.pid(), number), 0);
    const std::optional<int> status = server.wait_for_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, limit);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == number) << *status;
}

// Runs a program to its end; returns its exit status, or -1.
inline int run(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The bytes of received text not written that a stop's message gives, 0 if none.
inline std::size_t stop_figure_in(const std::string& errors) {
    const std::string before = "server: stopped with ";
    const std::size_t at = errors.find(before);
    return at == std::string::npos ? 0 : std::stoull(errors.substr(at + before.size()));
}

// Waits for count departure lines in all, counting only what each read adds.
inline void wait_for_departures(server_process& server, std::size_t count,
                                std::chrono::milliseconds timeout = 60s) {
    std::size_t departed = 0;
    std::size_t counted_upto = 0;
    ASSERT_TRUE(server.wait_for(
        [&](const std::string& plain) {
            departed += count_of(std::string_view(plain).substr(counted_upto), "离开了...\n");
            counted_upto = plain.size();
            return departed == count;
        },
        timeout))
        << departed << " of " << count << " departed";
}

class ServerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.wait_until_listening()) << server.errors(); }

    void TearDown() override {
        server.stop();
        EXPECT_EQ(server.errors(), "");
    }

    bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        return server.wait_for_text(line, timeout);
    }

    // Closes the client and waits for its departure line.
    void finish(test_client& client) {
        client.close();
        ASSERT_TRUE(wait_for_line(departure(client.address()))) << server.plain().substr(0, 4000);
    }

    const std::string& plain() const { return server.plain(); }

    // The pieces of a client's message lines joined, checking that its lines are in order.
    std::string content_of(const std::string& address) const {
        const auto clients = lines_by_client(plain());
        const auto found = clients.find(address);
        if (found == clients.end()) {
            ADD_FAILURE() << "no line of " << address;
            return "";
        }
        EXPECT_TRUE(found->second.arrived && found->second.departed && found->second.in_order)
            << "lines missing or out of order for " << address;
        return found->second.joined();
    }

    // A new client is still admitted and served.
    void expect_still_serving() {
        test_client client;
        client.send("still serving");
        EXPECT_TRUE(wait_for_line(message(client.address(), "still serving")));
        finish(client);
    }

    server_process server;
};

// Distinct text for each client: pieces of 90 bytes or so joined by bars, each naming the
// client and its own place, so that a piece lost, repeated or misplaced shows.
inline std::string text_of_client(std::size_t client, std::size_t size) {
    std::string text;
    for (std::size_t k = 0; text.size() < size; ++k) {
        text += 'c';
        text += std::to_string(client);
        text += '-';
        text += std::to_string(k);
        text.append(80, static_cast<char>('a' + client % 26));
        text += '|';
    }
    return text;
}

// A client's text as its message lines carry it, pieces joined: the bars taken out.
inline std::string without_bars(std::string text) {
    std::erase(text, '|');
    return text;
}

// Connects and resets at once, again and again, from sources addresses of its own: no
// TIME_WAIT is left and the source ports do not run out. A connect that the listen queue
// leaves unanswered is given up after a moment. Returns how many connected.
inline std::size_t connect_and_reset(int sources_from, int connections,
                                     std::chrono::steady_clock::time_point until,
                                     const std::atomic<bool>& going_on) {
    std::size_t connected = 0;
    for (int i = 0; i < connections && going_on && std::chrono::steady_clock::now() < until; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval connect_patience{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_patience, sizeof connect_patience);
        sockaddr_in source = port_8001_at(INADDR_LOOPBACK + static_cast<in_addr_t>(sources_from + i % 50));
        source.sin_port = 0;
        const sockaddr_in server = port_8001_at(INADDR_LOOPBACK);
        if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
            connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
            ++connected;
        }
        reset_connection(fd);
    }
    return connected;
}

// The listen queue's length, as the kernel's table shows it for the listener.
inline std::size_t listen_queue_of(pid_t server) {
    for (const tcp_socket& socket : tcp_sockets_of(server)) {
        if (socket.local == "00000000:1F41" && socket.state == "0A") {
            return socket.unread;
        }
    }
    return 0;
}
