// Runs the server binary with its standard output on a pipe, and connects TCP clients to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utf8_check.h"

using namespace std::chrono_literals;

class test_client;

// The server as a child process; its standard output and error stream are read here.
class server_process {
public:
    // Starts the server; open_files, if set, is the child's open-files limit (soft and
    // hard), and closed, if set, a standard descriptor the child starts without.
    explicit server_process(std::optional<unsigned> open_files = std::nullopt,
                            std::optional<int> closed = std::nullopt);
    // Starts the server through a launcher: the program and arguments of launcher, then
    // the server's path as the last argument.
    explicit server_process(const std::vector<std::string>& launcher);
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    pid_t pid() const { return pid_; }

    // Everything read from standard output so far.
    const std::string& output() const { return output_; }
    // The same, complete lines only, with their time stamps replaced as without_stamps does.
    const std::string& plain() const { return plain_; }
    const std::string& errors() const { return errors_; }

    // Reads output until condition holds on plain() or the time is up; returns whether it held.
    bool wait_for(const std::function<bool(const std::string&)>& condition,
                  std::chrono::milliseconds timeout = 10s);
    // Waits for text in plain().
    bool wait_for_text(std::string_view text, std::chrono::milliseconds timeout = 10s);
    // Waits for text in errors(), reading the output meanwhile.
    bool wait_for_error(std::string_view text, std::chrono::milliseconds timeout = 10s);

    // Waits until the server accepts connections.
    bool wait_until_listening(std::chrono::milliseconds timeout = 10s);

    // Waits for the process to end on its own, reading its output meanwhile unless
    // read_output is false; returns its wait status.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = 10s, bool read_output = true);

    // Closes this end of the server's standard output, as a reader that has gone would.
    void close_output();

    // Reads what is available now, waiting at most timeout for the first bytes.
    void read_available(std::chrono::milliseconds timeout);
    // Reads at most bytes of the output that are there now, as a slow reader would.
    void read_at_most(std::size_t bytes);

    // CPU seconds used so far by all of the server's threads.
    double cpu_seconds() const;
    // Resident memory in bytes.
    long resident_bytes() const;
    // Number of open descriptors.
    int open_descriptors() const;
    // Bytes that the server has written to its standard output and that were not read here.
    std::size_t output_unread() const;
    // Waits, without reading, until the output pipe is full: it holds at least half its
    // capacity (writes may leave pages partly filled) and has taken nothing for 100 ms. A
    // server with text to write is held up by its output from then on.
    bool wait_until_output_full(std::chrono::milliseconds timeout = 10s) const;
    // For each client, the bytes that the server's kernel holds from it and the server has
    // not read yet. One look at the kernel's table serves all of them, as each look is slow.
    std::vector<std::size_t> unread_from(const std::vector<test_client>& clients) const;

    // Stops the server with SIGTERM, reading its output until it has ended.
    void stop();

private:
    void start(const std::vector<std::string>& launcher, std::optional<unsigned> open_files,
               std::optional<int> closed);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    void drain_output();

    std::string output_;
    std::string plain_;
    std::size_t plain_upto_ = 0;  // bytes of output_ that plain_ covers
    std::string errors_;
};

// A TCP client of the server on loopback.
class test_client {
public:
    // Connects from source_host (any port) to 127.0.0.1:8001.
    explicit test_client(const char* source_host = "127.0.0.1");
    ~test_client();
    test_client(test_client&& other) noexcept;
    test_client& operator=(test_client&&) = delete;
    test_client(const test_client&) = delete;

    int descriptor() const { return fd_; }
    // "HOST:PORT" of this end, as the server names the client.
    const std::string& address() const { return address_; }
    void send(std::string_view bytes) const;
    // Bytes sent that are still in this end's send queue: the server's kernel has not taken them.
    std::size_t unsent() const;
    // Ends the stream with FIN.
    void close();
    // Ends the connection with RST.
    void reset();

private:
    int fd_ = -1;
    std::string address_;
};

// Waits, without reading any output, until condition holds or the time is up; returns
// whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// Waits, without reading any output, until sample() has given the same value for `held`,
// and returns that value; nothing if the time was up first. What the server leaves
// unchanged for that long, it has stopped changing: the bytes left unread in its sockets
// tell that it stopped reading, whatever its threads are doing.
template <typename Sample>
auto settled(const Sample& sample, std::chrono::milliseconds held, std::chrono::milliseconds timeout = 10s)
    -> std::optional<decltype(sample())> {
    using clock = std::chrono::steady_clock;
    auto last = sample();
    auto since = clock::now();
    const bool held_still = eventually(
        [&] {
            auto now = sample();
            if (now != last) {
                last = std::move(now);
                since = clock::now();
                return false;
            }
            return clock::now() - since >= held;
        },
        timeout);
    return held_still ? std::optional(std::move(last)) : std::nullopt;
}

// Replaces "[ YYYY-MM-DD HH:MM:SS ] [ INFO ]: " at the start of every line with "@ ", so
// that lines can be compared exactly.
std::string without_stamps(const std::string& output);

// Whether line begins with "[ YYYY-MM-DD HH:MM:SS ] [ INFO ]: ".
bool starts_with_stamp(std::string_view line);

// "@ 用户 HOST:PORT 发送信息至服务器: ", how a message line of the client at address starts
// once its stamp is replaced.
std::string message_prefix(const std::string& address);

// The arrival, message and departure lines of one client, as they would be expected.
std::string arrival(const std::string& address);
std::string message(const std::string& address, std::string_view piece);
std::string departure(const std::string& address);

// One client's lines, as output without stamps shows them.
struct client_lines {
    std::vector<std::string> pieces;  // of its message lines, in order
    bool arrived = false;
    bool departed = false;
    // Each line in its place: one arrival first, one departure last, the messages between.
    bool in_order = true;
    // The pieces joined without bars, since the end of a read cuts a piece as a bar does.
    std::string joined() const;
};

// Every client's lines by address, from one pass over output without stamps. Only sound
// for pieces without line breaks.
std::unordered_map<std::string, client_lines> lines_by_client(std::string_view plain);

// The pieces of one client's message lines, in order, as lines_by_client finds them.
std::vector<std::string> pieces_of(const std::string& plain, const std::string& address);
