// Looks at a process from outside through /proc, waits for what it shows, and drives one end
// of a TCP connection: what the end-to-end tests and the benchmark both need.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Checks condition every `every` until it holds; false if timeout passed first. Polling
// keeps the caller free of any signal from what it watches, which is often another process.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(every);
    }
    return true;
}

inline std::string proc_path(pid_t pid, std::string_view name) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

// CPU seconds used so far by all of the process's threads; 0 for a process that has gone.
inline double cpu_seconds_of(pid_t pid) {
    std::ifstream stat(proc_path(pid, "stat"));
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    // After the name come state (3) and fields 4 to 13; utime and stime are 14 and 15.
    for (int i = 3; i <= 13; ++i) {
        fields >> field;
    }
    double user = 0;
    double system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One row of /proc/net/tcp as the process sees it: addresses as hex "ADDR:PORT", the
// state as two hex digits.
struct tcp_socket {
    std::string local;
    std::string remote;
    std::string state;
    std::size_t unread = 0;  // the receive queue
    std::string inode;
};

inline std::vector<tcp_socket> tcp_sockets_of(pid_t pid) {
    std::ifstream table(proc_path(pid, "net/tcp"));
    std::vector<tcp_socket> sockets;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        tcp_socket socket;
        std::string slot, queues, timer, retransmits, uid, timeout;
        fields >> slot >> socket.local >> socket.remote >> socket.state >> queues >> timer >> retransmits >>
            uid >> timeout >> socket.inode;
        socket.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

constexpr std::string_view port_8001 = ":1F41";

// Whether the process itself holds a socket listening on port 8001 of every interface
// (local 00000000:1F41, state 0A). Its inode must be one of the process's descriptors:
// another program may hold the port. Looking there sends no connection to count.
inline bool listening_on_8001(pid_t pid) {
    std::vector<std::string> listeners;
    for (const tcp_socket& socket : tcp_sockets_of(pid)) {
        if (socket.local == "00000000:1F41" && socket.state == "0A") {
            listeners.push_back("socket:[" + socket.inode + "]");
        }
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc_path(pid, "fd"), error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (std::find(listeners.begin(), listeners.end(), target) != listeners.end()) {
            return true;
        }
    }
    return false;
}

// Sends all of bytes on a blocking socket; false if the connection failed.
inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Ends a connection with RST, so that it leaves no TIME_WAIT behind.
inline void reset_connection(int fd) {
    const linger abort_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    close(fd);
}

// Port 8001 at host, an IPv4 address in host byte order (INADDR_LOOPBACK, INADDR_ANY).
inline sockaddr_in port_8001_at(in_addr_t host) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8001);
    address.sin_addr.s_addr = htonl(host);
    return address;
}

// Sends each write at once instead of holding small ones back for more; false on failure.
inline bool set_no_delay(int fd) {
    const int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}
