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

namespace {

void flush(std::string& out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno != EINTR) {
            std::perror("floor: write");
            std::_Exit(1);
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    out.clear();
}

}  // namespace

int main() {
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);  // as the server does, when it is a pipe
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int reuse = 1;  // as the server does
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8001);
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 120) != 0) {
        std::perror("floor: bind/listen");
        return 1;
    }
    const int ready_set = epoll_create1(0);
    epoll_event event{EPOLLIN, {.fd = listener}};
    epoll_ctl(ready_set, EPOLL_CTL_ADD, listener, &event);
    epoll_event events[1024];
    std::string out;
    char buffer[1024];
    std::vector<std::string> addresses;  // by descriptor
    for (;;) {
        const int ready = epoll_wait(ready_set, events, 1024, out.empty() ? -1 : 0);
        if (ready == 0) {
            flush(out);
        }
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                sockaddr_in peer{};
                socklen_t size = sizeof peer;
                for (int client; (client = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size,
                                                   SOCK_NONBLOCK)) >= 0;
                     size = sizeof peer) {
                    char host[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
                    if (addresses.size() <= static_cast<std::size_t>(client)) {
                        addresses.resize(static_cast<std::size_t>(client) + 1);
                    }
                    std::string& address = addresses[static_cast<std::size_t>(client)];
                    address = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
                    out += "用户" + address + "进入\n";
                    epoll_event added{EPOLLIN, {.fd = client}};
                    epoll_ctl(ready_set, EPOLL_CTL_ADD, client, &added);
                }
                continue;
            }
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) {
                out.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EAGAIN) {
                out += "用户" + addresses[static_cast<std::size_t>(fd)] + "离开了...\n";
                close(fd);
            }
        }
        if (out.size() >= std::size_t{256} * 1024) {
            flush(out);
        }
    }
}
