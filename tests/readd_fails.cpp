// Preloaded into the server by a test: adding a socket again to an epoll set it was taken
// out of fails, once, as it does when the per-user limit of epoll watches is reached.
#include <dlfcn.h>
#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

std::array<std::atomic<bool>, 65536> taken_out{};

using epoll_ctl_call = int (*)(int, int, int, epoll_event*);

}  // namespace

// The system header names the parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int epoll_ctl(int set, int operation, int socket, epoll_event* event) {
    static const auto next = reinterpret_cast<epoll_ctl_call>(dlsym(RTLD_NEXT, "epoll_ctl"));
    const bool tracked = socket >= 0 && static_cast<std::size_t>(socket) < taken_out.size();
    if (tracked && operation == EPOLL_CTL_ADD &&
        taken_out[static_cast<std::size_t>(socket)].exchange(false)) {
        errno = ENOSPC;
        return -1;
    }
    const int result = next(set, operation, socket, event);
    if (tracked && operation == EPOLL_CTL_DEL && result == 0) {
        taken_out[static_cast<std::size_t>(socket)] = true;
    }
    return result;
}
