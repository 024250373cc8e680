// The equal-work peer: one thread and epoll, reads of at most 1024 bytes, and the server's
// own lines for them, written in large batches. Each read is cut at every bar into pieces
// of a line each; an arrival line comes before a client's first message and a departure
// line after its last, as the server writes them. Text that is not whole UTF-8 is decoded
// read by read as the server does; a read that decodes to nothing (the start of a character
// that the next read completes) writes no line, where the server may write an empty one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console_log.h"
#include "peer.h"

namespace {

constexpr std::size_t read_size = 1024;
// Reads of one client in a turn; a short read ends its turn sooner.
constexpr unsigned reads_per_turn = 16;
constexpr std::size_t batch = std::size_t{256} * 1024;
constexpr int events_per_wait = 1024;

struct client {
    std::string address;
    std::string message_prefix;  // "用户 HOST:PORT 发送信息至服务器: "
    utf8_carry carry;
};

class formatter {
public:
    explicit formatter(int listener);
    [[noreturn]] void run();

private:
    void accept_clients();
    void serve(int fd);
    void add_pieces(const client& from, std::string_view text);
    void depart(int fd);
    void stamp();

    int listener_;
    int ready_set_;
    std::vector<client> clients_;  // by descriptor
    output_buffer out_;
    time_stamp_clock clock_;
    std::string stamp_text_;
    std::string stamp_prefix_;  // "[ TIME ] [ INFO ]: "
    std::string repaired_;
    std::array<char, read_size> buffer_{};
};

formatter::formatter(int listener) : listener_(listener), ready_set_(epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event event{EPOLLIN, {.fd = listener}};
    if (ready_set_ < 0 || epoll_ctl(ready_set_, EPOLL_CTL_ADD, listener, &event) != 0) {
        fail("formatter: epoll");
    }
    out_.room(batch + batch / 4);
}

// Writes what one wait's clients brought before the next wait, in pieces of about batch
// bytes: large writes under load, and no line kept waiting for more to come.
void formatter::run() {
    std::array<epoll_event, events_per_wait> events{};
    for (;;) {
        const int ready = epoll_wait(ready_set_, events.data(), events_per_wait, -1);
        if (ready < 0 && errno != EINTR) {
            fail("formatter: epoll_wait");
        }
        stamp();
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == listener_) {
                accept_clients();
            } else {
                serve(fd);
            }
            if (out_.size() >= batch) {
                flush(out_, "formatter: write");
            }
        }
        flush(out_, "formatter: write");
    }
}

void formatter::accept_clients() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd =
            accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // EAGAIN, or no descriptor left: the rest wait in the queue
        }
        std::array<char, INET_ADDRSTRLEN> host{};
        inet_ntop(AF_INET, &peer.sin_addr, host.data(), host.size());
        if (clients_.size() <= static_cast<std::size_t>(fd)) {
            clients_.resize(static_cast<std::size_t>(fd) + 1);
        }
        client& added = clients_[static_cast<std::size_t>(fd)];
        added.address = std::string(host.data()) + ":" + std::to_string(ntohs(peer.sin_port));
        added.message_prefix = "用户 " + added.address + " 发送信息至服务器: ";
        added.carry = {};
        out_.append(stamp_prefix_ + "用户" + added.address + "进入\n");
        epoll_event event{EPOLLIN, {.fd = fd}};
        if (epoll_ctl(ready_set_, EPOLL_CTL_ADD, fd, &event) != 0) {
            fail("formatter: epoll_ctl");
        }
    }
}

void formatter::serve(int fd) {
    client& from = clients_[static_cast<std::size_t>(fd)];
    for (unsigned turn = 0; turn < reads_per_turn; ++turn) {
        const ssize_t got = read(fd, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return;
        }
        if (got <= 0) {
            depart(fd);
            return;
        }
        const std::string_view text(buffer_.data(), static_cast<std::size_t>(got));
        if (from.carry.size == 0 && is_whole_utf8(text)) {
            add_pieces(from, text);
        } else {
            repaired_.clear();
            decode_utf8(from.carry, text, repaired_);
            if (!repaired_.empty()) {
                add_pieces(from, repaired_);
            }
        }
        if (static_cast<std::size_t>(got) < buffer_.size()) {
            return;  // the socket held no more
        }
    }
}

void formatter::add_pieces(const client& from, std::string_view text) {
    for (;;) {
        const std::size_t bar = text.find('|');
        append_log_line(out_, stamp_prefix_, {from.message_prefix, text.substr(0, bar)});
        if (bar == std::string_view::npos) {
            return;
        }
        text.remove_prefix(bar + 1);
    }
}

void formatter::depart(int fd) {
    client& gone = clients_[static_cast<std::size_t>(fd)];
    repaired_.clear();
    finish_utf8(gone.carry, repaired_);  // a character cut off by the end
    if (!repaired_.empty()) {
        add_pieces(gone, repaired_);
    }
    out_.append("用户" + gone.address + "离开了...\n");
    if (close(fd) != 0) {
        fail("formatter: close");
    }
}

// The clock formats its text anew only when the second changes.
void formatter::stamp() {
    const std::string_view now = clock_.now();
    if (now != stamp_text_) {
        stamp_text_ = now;
        stamp_prefix_ = log_line_start(stamp_text_, "INFO");
    }
}

}  // namespace

int main() {
    if (fcntl(STDOUT_FILENO, F_GETPIPE_SZ) >= 0) {
        fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);  // as the server does
    }
    const int listener = listen_on_8001();
    if (listener < 0) {
        fail("formatter: listen on port 8001");
    }
    formatter(listener).run();
}
