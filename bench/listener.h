// The listening socket that the benchmark's peers open on port 8001, as the server does.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// A non-blocking listener on port 8001 of every address, with SO_REUSEADDR and the
// server's backlog; -1 with errno set if any step fails.
inline int listen_on_8001() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return -1;
    }
    const int reuse = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8001);
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 120) != 0) {
        const int error = errno;  // for the caller's message, not close's
        close(listener);
        errno = error;
        return -1;
    }
    return listener;
}
