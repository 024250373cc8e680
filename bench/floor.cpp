// The throughput floor: one thread and epoll, reads of at most 1024 bytes, written raw to
// standard output in large batches; what 1024-byte reads allow with no formatting at all.
// It writes a bare arrival and departure line per client, so that admission is measured
// alike.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peer.h"

namespace {

constexpr int events_per_wait = 1024;
constexpr std::size_t batch = std::size_t{256} * 1024;

struct floor_peer {
    int listener = -1;
    int ready_set = -1;
    std::string out;
    std::vector<std::string> addresses;  // by descriptor
    char buffer[1024];
};

// Adds each waiting client to the ready set, with a bare arrival line.
void accept_clients(floor_peer& peer_state) {
    sockaddr_in client_address{};
    socklen_t size = sizeof client_address;
    for (int client; (client = accept4(peer_state.listener, reinterpret_cast<sockaddr*>(&client_address),
                                       &size, SOCK_NONBLOCK)) >= 0;
         size = sizeof client_address) {
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &client_address.sin_addr, host, sizeof host);
        std::vector<std::string>& addresses = peer_state.addresses;
        if (addresses.size() <= static_cast<std::size_t>(client)) {
            addresses.resize(static_cast<std::size_t>(client) + 1);
        }
        std::string& address = addresses[static_cast<std::size_t>(client)];
        address = std::string(host) + ":" + std::to_string(ntohs(client_address.sin_port));
        peer_state.out += "用户" + address + "进入\n";
        epoll_event added{EPOLLIN, {.fd = client}};
        if (epoll_ctl(peer_state.ready_set, EPOLL_CTL_ADD, client, &added) != 0) {
            fail("floor: epoll_ctl");
        }
    }
}

// One read of a ready client, copied raw; its end writes a bare departure line.
void serve(floor_peer& peer_state, int fd) {
    const ssize_t got = read(fd, peer_state.buffer, sizeof peer_state.buffer);
    if (got > 0) {
        peer_state.out.append(peer_state.buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EAGAIN) {
        peer_state.out += "用户" + peer_state.addresses[static_cast<std::size_t>(fd)] + "离开了...\n";
        close(fd);
    }
}

}  // namespace

int main() {
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);  // as the server does, when it is a pipe
    floor_peer peer_state;
    peer_state.listener = listen_on_8001();
    if (peer_state.listener < 0) {
        std::perror("floor: bind/listen");
        return 1;
    }
    peer_state.ready_set = epoll_create1(0);
    epoll_event event{EPOLLIN, {.fd = peer_state.listener}};
    if (peer_state.ready_set < 0 ||
        epoll_ctl(peer_state.ready_set, EPOLL_CTL_ADD, peer_state.listener, &event) != 0) {
        fail("floor: epoll");
    }
    epoll_event events[events_per_wait];
    for (;;) {
        const int ready =
            epoll_wait(peer_state.ready_set, events, events_per_wait, peer_state.out.empty() ? -1 : 0);
        if (ready < 0 && errno != EINTR) {
            fail("floor: epoll_wait");
        }
        if (ready == 0) {
            flush(peer_state.out, "floor: write");
        }
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == peer_state.listener) {
                accept_clients(peer_state);
            } else {
                serve(peer_state, fd);
            }
        }
        if (peer_state.out.size() >= batch) {
            flush(peer_state.out, "floor: write");
        }
    }
}
