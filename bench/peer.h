// What the benchmark's one-thread peers share: their listener on port 8001, opened as the
// server opens its own, their end on an error, and their writes of a batch.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

[[noreturn]] inline void fail(const char* what) {
    std::perror(what);
    std::_Exit(1);
}

// Writes the whole batch (a string or console_log's output_buffer) to standard output and
// empties it; any error but EINTR ends the peer.
template <typename Batch>
void flush(Batch& out, const char* what) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno != EINTR) {
            fail(what);
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    out.clear();
}
