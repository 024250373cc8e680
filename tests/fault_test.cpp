// Fault tests on the real server: clients that reset or are killed while sending, many
// that send and close at once, churn and hostile bytes. Each checks that what
// the server read comes out once, in order, as valid UTF-8, and that the server goes on
// serving.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "process_probe.h"
#include "server_fixture.h"

namespace {

// A stream that is the same for every client: digits, letters and a bar every 37 bytes.
std::string pattern(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += i % 37 == 36 ? '|' : static_cast<char>('0' + i % 43);
    }
    return text;
}

// Every client's stream starts with first_part bytes, which the server surely prints
// before the client ends: surely_printed bytes of its message lines, the bars taken out.
constexpr std::size_t first_part = 1000;
const std::size_t surely_printed = without_bars(pattern(first_part)).size();

// Waits until the server has printed at least `bytes` of text of every client at the
// addresses; whether it did. Counts only what each read adds, as a flood makes the
// output long.
bool printed_at_least(server_process& server, const std::vector<std::string>& addresses, std::size_t bytes) {
    std::unordered_map<std::string, std::size_t> printed;
    std::size_t counted_upto = 0;
    return server.wait_for([&](const std::string& plain) {
        for (const auto& [address, lines] : lines_by_client(std::string_view(plain).substr(counted_upto))) {
            printed[address] += lines.joined().size();
        }
        counted_upto = plain.size();
        return std::all_of(addresses.begin(), addresses.end(),
                           [&](const std::string& address) { return printed[address] >= bytes; });
    });
}

// Twenty clients in this process send the start of one stream; once the server has
// printed it, each sends on from a thread of its own, 5,000 to 138,000 bytes more, and
// resets its connection at once.
void reset_mid_send(server_process& server, std::vector<std::string>& addresses) {
    const std::string stream = pattern(200000);
    std::vector<test_client> clients(20);
    for (const test_client& client : clients) {
        client.send(std::string_view(stream).substr(0, first_part));
        addresses.push_back(client.address());
    }
    ASSERT_TRUE(printed_at_least(server, addresses, surely_printed));
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        senders.emplace_back([&, i] {
            clients[i].send(std::string_view(stream).substr(first_part, 5000 + i * 7000));
            clients[i].reset();
        });
    }
}

// The child of kill_mid_send: opens 10 clients, writes their addresses a line each into
// the pipe and floods the server from all of them until it is killed.
[[noreturn]] void flood_until_killed(const int (&addresses)[2]) {
    // The child must never return into the test framework, whatever happens.
    try {
        close(addresses[0]);
        std::vector<test_client> clients(10);
        for (const test_client& client : clients) {
            const std::string line = client.address() + "\n";
            if (write(addresses[1], line.data(), line.size()) < 0) {
                _exit(1);
            }
        }
        close(addresses[1]);
        const std::string stream = pattern(1 << 20);
        // A bounded flood, 2 MiB a client, so that what the server has to write after
        // the kill does not depend on how long this machine takes to reach it.
        for (int round = 0; round < 512; ++round) {
            for (const test_client& client : clients) {
                client.send(std::string_view(stream).substr(0, 4096));
            }
        }
        for (;;) {
            pause();
        }
    } catch (...) {
        _exit(1);
    }
}

// The lines read from fd until its end, which it then closes.
std::vector<std::string> lines_until_end(int fd) {
    std::string names;
    char buffer[1024];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        names.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(names.substr(at, end - at));
    }
    return lines;
}

// A process with 10 clients that send the same 4096 bytes again and again is killed while
// they send, once the server has printed the start of each.
void kill_mid_send(server_process& server, std::vector<std::string>& addresses) {
    int names[2];
    ASSERT_EQ(pipe(names), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        flood_until_killed(names);
    }
    close(names[1]);
    addresses = lines_until_end(names[0]);
    const bool printed = addresses.size() == 10 && printed_at_least(server, addresses, surely_printed);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(addresses.size(), 10u);
    ASSERT_TRUE(printed);
}

// How many bytes of content are unit repeated.
std::size_t repeated_prefix(const std::string& content, const std::string& unit) {
    std::size_t differs = 0;
    while (differs < content.size() && content[differs] == unit[differs % unit.size()]) {
        ++differs;
    }
    return differs;
}

// A way for clients to end in the middle of sending.
struct mid_send_case {
    const char* name;
    std::size_t unit;  // each client's stream is pattern(unit), again and again
    void (*send_and_end)(server_process& server, std::vector<std::string>& addresses);
};

void PrintTo(const mid_send_case& c, std::ostream* out) {
    *out << c.name;
}

class ClientsEndingMidSend : public ServerTest, public testing::WithParamInterface<mid_send_case> {};

// Clients that end in the middle of sending: each still gets its departure line, and what
// the server read of it comes out once and in order, beginning with the part that the
// server had surely read before the end.
TEST_P(ClientsEndingMidSend, DepartWithWhatWasReadInOrder) {
    std::vector<std::string> addresses;
    ASSERT_NO_FATAL_FAILURE(GetParam().send_and_end(server, addresses));
    for (const std::string& address : addresses) {
        ASSERT_TRUE(wait_for_line(departure(address))) << address;
    }
    const std::string unit = without_bars(pattern(GetParam().unit));
    for (const std::string& address : addresses) {
        const std::string content = content_of(address);
        EXPECT_GE(content.size(), surely_printed) << address;
        EXPECT_EQ(repeated_prefix(content, unit), content.size()) << address;
    }
    EXPECT_TRUE(valid_utf8(server.output()));
    expect_still_serving();
}

INSTANTIATE_TEST_SUITE_P(, ClientsEndingMidSend,
                         testing::Values(mid_send_case{"ThatReset", 200000, reset_mid_send},
                                         mid_send_case{"WhoseProcessIsKilled", 4096, kill_mid_send}),
                         [](const testing::TestParamInfo<mid_send_case>& info) { return info.param.name; });

// Clients that connect, send one text and close: on threads of their own, each thread in
// rounds, and in each round a batch of clients connect before any of them sends.
struct send_and_close_case {
    const char* name;
    int threads;
    int rounds;
    int batch;
};

// The text of the client numbered so: two pieces, whose order shows.
std::string text_numbered(int number) {
    return "client " + std::to_string(number) + "|end";
}

// Runs the rounds of one thread; returns its clients' addresses, in the order of their numbers.
std::vector<std::string> send_and_close_rounds(const send_and_close_case& c, int thread) {
    std::vector<std::string> addresses;
    for (int round = 0; round < c.rounds; ++round) {
        std::vector<test_client> clients;
        for (int i = 0; i < c.batch; ++i) {
            clients.emplace_back(thread % 2 == 0 ? "127.0.0.1" : "127.0.0.3");
        }
        const int first = (thread * c.rounds + round) * c.batch;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            clients[i].send(text_numbered(first + static_cast<int>(i)));
            clients[i].close();
            addresses.push_back(clients[i].address());
        }
    }
    return addresses;
}

void PrintTo(const send_and_close_case& c, std::ostream* out) {
    *out << c.name;
}

class ClientsThatSendAndClose : public ServerTest, public testing::WithParamInterface<send_and_close_case> {};

// Every message comes out, each client's lines in the order arrival, message, departure,
// and afterwards the server holds no descriptor for any of the clients.
TEST_P(ClientsThatSendAndClose, LoseNothingAndLeaveNoDescriptorBehind) {
    const send_and_close_case& c = GetParam();
    const int descriptors_before = server.open_descriptors();
    std::vector<std::vector<std::string>> addresses(static_cast<std::size_t>(c.threads));
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < c.threads; ++t) {
            workers.emplace_back(
                [&, t] { addresses[static_cast<std::size_t>(t)] = send_and_close_rounds(c, t); });
        }
    }
    ASSERT_NO_FATAL_FAILURE(
        wait_for_departures(server, static_cast<std::size_t>(c.threads * c.rounds * c.batch), 30s));
    const auto lines = lines_by_client(plain());
    int number = 0;
    for (const std::vector<std::string>& of_thread : addresses) {
        for (const std::string& address : of_thread) {
            const auto found = lines.find(address);
            ASSERT_NE(found, lines.end()) << address;
            EXPECT_TRUE(found->second.arrived && found->second.departed && found->second.in_order) << address;
            EXPECT_EQ(found->second.joined(), without_bars(text_numbered(number++))) << address;
        }
    }
    // A departure line may be written before the receiver has closed that client's socket.
    EXPECT_TRUE(eventually([&] { return server.open_descriptors() == descriptors_before; }))
        << server.open_descriptors() << " descriptors open, " << descriptors_before << " before";
    expect_still_serving();
}

INSTANTIATE_TEST_SUITE_P(, ClientsThatSendAndClose,
                         testing::Values(
                             // Fifty clients connected at once send and close one after another.
                             send_and_close_case{"FiftyAtOnce", 1, 1, 50},
                             // Thousands of connect-send-close cycles on many threads.
                             send_and_close_case{"ChurningOnEightThreads", 8, 250, 1}),
                         [](const testing::TestParamInfo<send_and_close_case>& info) {
                             return info.param.name;
                         });

// Holds copies of the server's client sockets, taken from outside with pidfd_getfd, as
// anything else may hold a socket for a moment: another thread inside a system call on
// it, or a process the socket was passed to. The server's own close of such a socket then
// leaves the socket itself open.
class socket_holder {
public:
    explicit socket_holder(pid_t server)
        : server_(server), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, server, 0))) {
        for (const tcp_socket& socket : tcp_sockets_of(server_)) {
            if (socket.state == "0A") {
                listeners_.push_back("socket:[" + socket.inode + "]");
            }
        }
    }
    ~socket_holder() {
        let_go();
        if (pidfd_ >= 0) {
            close(pidfd_);
        }
    }
    socket_holder(const socket_holder&) = delete;
    socket_holder& operator=(const socket_holder&) = delete;

    // Whether a socket can be taken here: needs ptrace rights over the server (root).
    bool can_hold() const {
        const int copy = pidfd_ < 0 ? -1 : copy_of(STDERR_FILENO);
        if (copy < 0) {
            return false;
        }
        close(copy);
        return true;
    }

    // Takes a copy of every socket of a client that the server has now, including those
    // already reset, which the kernel's table of connections no longer lists; returns how many.
    std::size_t hold_client_sockets() {
        std::size_t taken = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(proc_path(server_, "fd"), error)) {
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (!target.starts_with("socket:[") ||
                std::find(listeners_.begin(), listeners_.end(), target) != listeners_.end()) {
                continue;
            }
            const int copy = copy_of(std::stoi(entry.path().filename().string()));
            if (copy >= 0) {  // the client may have left since the listing
                held_.push_back(copy);
                ++taken;
            }
        }
        return taken;
    }

    void let_go() {
        for (const int copy : held_) {
            close(copy);
        }
        held_.clear();
    }

private:
    // glibc 2.36 declares pidfd_getfd without C linkage for C++: called directly.
    int copy_of(int fd) const { return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd_, fd, 0)); }

    pid_t server_;
    int pidfd_;
    std::vector<std::string> listeners_;
    std::vector<int> held_;
};

// The socket of a client that has left is still open elsewhere: it must not be reported
// to the server again under its number, which the next client is given.
TEST_F(ServerTest, ALeftClientsSocketHeldElsewhereIsNotReadAgain) {
    socket_holder holder(server.pid());
    if (!holder.can_hold()) {
        GTEST_SKIP() << "pidfd_getfd on the server is not allowed here (needs root)";
    }
    test_client leaving;
    ASSERT_TRUE(wait_for_line(arrival(leaving.address())));
    ASSERT_EQ(holder.hold_client_sockets(), 1u);
    leaving.reset();
    ASSERT_TRUE(wait_for_line(departure(leaving.address())));
    for (int i = 0; i < 3; ++i) {
        test_client next;
        next.send("next " + std::to_string(i));
        ASSERT_TRUE(wait_for_line(message(next.address(), "next " + std::to_string(i)))) << server.errors();
        finish(next);
    }
}

// Clients that connect and reset at once, as fast as four threads can, while their
// sockets are now and then held open elsewhere for a moment: the server keeps running,
// every arrival has its departure, and no descriptor is left behind.
TEST_F(ServerTest, ConnectionsResetAtOnceAllDepart) {
    const int descriptors_before = server.open_descriptors();
    socket_holder holder(server.pid());
    const bool holding = holder.can_hold();
    std::atomic<bool> churning = true;
    std::atomic<std::size_t> connected = 0;
    {
        const auto until = std::chrono::steady_clock::now() + 5s;
        std::vector<std::jthread> churners;
        for (int t = 0; t < 4; ++t) {
            churners.emplace_back(
                [&, t] { connected += connect_and_reset(256 * (t + 1), 3000, until, churning); });
        }
        std::jthread holder_thread([&] {
            while (holding && churning) {
                holder.hold_client_sockets();
                std::this_thread::sleep_for(1ms);
                holder.let_go();
            }
        });
        churners.clear();
        churning = false;
    }
    ASSERT_GT(connected, 0u);
    const auto every_arrival_departed = [&](const std::string& plain) {
        return count_of(plain, "进入\n") == count_of(plain, "离开了...\n") &&
               server.open_descriptors() == descriptors_before;
    };
    EXPECT_TRUE(server.wait_for(every_arrival_departed, 30s))
        << count_of(plain(), "进入\n") << " arrivals, " << count_of(plain(), "离开了...\n")
        << " departures of " << connected << " connections; " << server.errors();
    EXPECT_LE(count_of(plain(), "进入\n"), connected.load());
    expect_still_serving();
    // The last client's departure line may come out just before its socket is closed.
    EXPECT_TRUE(server.wait_for(every_arrival_departed, 5s));
}

// Sends the parts one after another, each once the server has read all of the client's
// earlier parts: the client's send queue is empty and the server's socket holds nothing
// unread. Each part then comes in a read of its own, and a character cut between two parts
// has to be held over from one read to the next.
void send_in_parts(const server_process& server, const std::vector<test_client>& clients, std::size_t client,
                   const std::vector<std::string>& parts) {
    for (std::size_t part = 0; part < parts.size(); ++part) {
        if (part > 0) {
            ASSERT_TRUE(eventually([&] {
                return clients[client].unsent() == 0 && server.unread_from(clients)[client] == 0;
            })) << "the server did not read part "
                << part - 1 << " of client " << client;
        }
        clients[client].send(parts[part]);
    }
}

// The ASCII bytes of text, in order: they pass through decoding unchanged, as no
// ill-formed sequence takes one in.
std::string ascii_of(std::string_view text) {
    std::string ascii;
    std::copy_if(text.begin(), text.end(), std::back_inserter(ascii),
                 [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '|'; });
    return ascii;
}

// Random bytes, the same on every run, with no line break.
std::string random_noise(std::size_t size) {
    std::mt19937 random(20261224);
    std::string noise;
    while (noise.size() < size) {
        const auto byte = static_cast<char>(random() & 0xFF);
        noise += byte == '\n' ? ' ' : byte;  // a line break would make lines ambiguous here
    }
    return noise;
}

struct hostile_case {
    std::string name;
    std::vector<std::string> parts;  // each comes in a read of its own (send_in_parts)
    std::string expected;            // the client's pieces joined, without bars
    std::size_t least_lines;         // its message lines at least: a read ends a piece as a bar does
};

// 6000 bytes of Chinese text, three bytes a character: reads of 1024 bytes cut characters.
std::string chinese_text() {
    std::string text;
    while (text.size() < 6000) {
        text += "你好，世界。中文消息";
    }
    return text;
}

// Ill-formed sequences, NUL bytes, long text, bars alone, a character cut off at the end,
// characters cut by the 1024-byte reads and characters split between two reads.
std::vector<hostile_case> hostile_cases() {
    const std::string chinese = chinese_text();
    std::vector<hostile_case> cases = {
        {"lone continuation bytes, in two reads",
         {"\x80\x80"
          "abc\xBF",
          "\xBF\xBF"},
         fffds(2) + "abc" + fffds(3),
         2},
        {"overlong forms, a surrogate, bytes never used",
         {"\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF\xED\xA0\x80\xF5\xFF"},
         fffds(14),
         1},
        {"NUL bytes", {std::string("nul\0in\0the middle", 17)}, std::string("nul\0in\0the middle", 17), 1},
        {"100000 bytes",
         {std::string(100000, 'x')},
         std::string(100000, 'x'),
         98},  // messages of 1024 bytes at most
        {"800 bars", {std::string(800, '|')}, "", 801},
        {"half a character at the end",
         {"ends in half a character \xF0\x9F"},
         "ends in half a character " + fffd,
         1},
        // Six messages of whole characters, then "尾", then the U+FFFD that the close leaves
        // of the half character after it.
        {"Chinese text cut by the reads, then half a character",
         {chinese, "尾\xE4\xB8"},
         chinese + "尾" + fffd,
         8},
    };
    for (const std::string character : {"é", "中", "😀"}) {
        for (std::size_t cut = 1; cut < character.size(); ++cut) {
            cases.push_back({character + " split after byte " + std::to_string(cut),
                             {std::string("<").append(character, 0, cut), character.substr(cut) + ">"},
                             "<" + character + ">",
                             2});
        }
    }
    return cases;
}

TEST_F(ServerTest, HostileBytesComeOutAsValidUtf8) {
    const std::string noise = random_noise(20000);
    const std::vector<hostile_case> cases = hostile_cases();
    std::vector<test_client> clients(cases.size() + 1);
    test_client& noisy = clients.back();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(set_no_delay(clients[i].descriptor()));
        ASSERT_NO_FATAL_FAILURE(send_in_parts(
            server, clients, i, i < cases.size() ? cases[i].parts : std::vector<std::string>{noise}));
        clients[i].close();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(wait_for_line(departure(clients[i].address()), 30s)) << cases[i].name;
        EXPECT_EQ(first_difference(content_of(clients[i].address()), cases[i].expected), "") << cases[i].name;
        EXPECT_GE(pieces_of(plain(), clients[i].address()).size(), cases[i].least_lines) << cases[i].name;
    }
    ASSERT_TRUE(wait_for_line(departure(noisy.address()), 30s));
    EXPECT_EQ(first_difference(ascii_of(content_of(noisy.address())), ascii_of(noise)), "");
    EXPECT_TRUE(valid_utf8(server.output()));
    expect_still_serving();
}

}  // namespace
