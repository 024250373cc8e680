// Runs the server binary with its standard output on a pipe, and connects TCP clients to it.
#include "harness.h"

#include "console_log.h"
#include "process_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

[[noreturn]] void throw_system_error(const std::string& what) {
    throw std::runtime_error(what + ": " + error_text(errno));
}

using deadline_clock = std::chrono::steady_clock;

// Brings the loopback interface of this network namespace up; whether it is up.
bool loopback_up() {
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = probe >= 0 && ioctl(probe, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(probe, SIOCSIFFLAGS, &request) == 0);
    if (probe >= 0) {
        close(probe);
    }
    return up;
}

// Where it may (as root), each test process runs in a network namespace of its own with
// only loopback, as do the servers it starts: a test then takes no port of the machine,
// and finds nothing that an earlier test left in the kernel, neither connections nor the
// metrics that TCP keeps for an address and hands on to the next connections.
const bool network_of_its_own = [] {
    if (unshare(CLONE_NEWNET) != 0) {
        return false;  // not root: the machine's namespace, and its port 8001, it is
    }
    if (!loopback_up()) {
        std::fprintf(stderr, "harness: cannot bring loopback up: %s\n", error_text(errno).c_str());
        std::_Exit(1);
    }
    return true;
}();

int remaining_ms(deadline_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - deadline_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Appends what fd has to text; returns false at end of file, or when nothing more can
// be read.
bool drain(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return got < 0 && errno == EAGAIN;
        }
    }
}

}  // namespace

bool starts_with_stamp(std::string_view line) {
    constexpr std::string_view pattern = "[ dddd-dd-dd dd:dd:dd ] [ INFO ]: ";
    if (line.size() < pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

namespace {

constexpr std::size_t stamp_size = 34;

void append_without_stamps(std::string_view text, std::string& out) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
        std::string_view line = text.substr(0, end);
        if (starts_with_stamp(line)) {
            out += "@ ";
            line.remove_prefix(stamp_size);
        }
        out += line;
        text.remove_prefix(end);
    }
}

}  // namespace

server_process::server_process(std::optional<unsigned> open_files, std::optional<int> closed) {
    start({}, open_files, closed);
}

server_process::server_process(const std::vector<std::string>& launcher) {
    start(launcher, std::nullopt, std::nullopt);
}

namespace {

// In the child: the server starts with the signal dispositions and mask of a process
// started from an interactive shell, whatever this test runner inherited.
void reset_signals() {
    for (const int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
        signal(number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// In the child: the open-files limit, standard output and error on the given pipes, the
// signals reset and the descriptor to start without closed, then the command.
[[noreturn]] void exec_server(char* const* argv, int out, int err, std::optional<unsigned> open_files,
                              std::optional<int> closed) {
    if (open_files) {
        const rlimit limit{*open_files, *open_files};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(126);
        }
    }
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
        _exit(126);
    }
    reset_signals();
    if (closed) {
        close(*closed);
    }
    execvp(argv[0], argv);
    _exit(127);
}

}  // namespace

void server_process::start(const std::vector<std::string>& launcher, std::optional<unsigned> open_files,
                           std::optional<int> closed) {
    std::vector<std::string> command = launcher;
    command.emplace_back(SERVER_BINARY);
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw_system_error("pipe2");
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw_system_error("fork");
    }
    if (pid_ == 0) {
        exec_server(argv.data(), out[1], err[1], open_files, closed);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
}

server_process::~server_process() {
    stop();
    close_output();
    close(err_);
}

void server_process::close_output() {
    if (out_ >= 0) {
        close(std::exchange(out_, -1));
    }
}

void server_process::stop() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    if (!wait_for_exit(20s, out_ >= 0)) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        drain(err_, errors_);
    }
}

void server_process::read_available(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(timeout.count())) < 0 && errno != EINTR) {
        throw_system_error("poll");
    }
    drain_output();
    drain(err_, errors_);
}

void server_process::read_at_most(std::size_t bytes) {
    std::string part(bytes, '\0');
    const ssize_t got = read(out_, part.data(), part.size());
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
        throw_system_error("read from the output pipe");
    }
    output_.append(part.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    drain(err_, errors_);
}

void server_process::drain_output() {
    drain(out_, output_);
    const std::size_t complete = output_.rfind('\n') + 1;  // 0 if there is no line break
    if (complete > plain_upto_) {
        append_without_stamps(std::string_view(output_).substr(plain_upto_, complete - plain_upto_), plain_);
        plain_upto_ = complete;
    }
}

bool server_process::wait_for(const std::function<bool(const std::string&)>& condition,
                              std::chrono::milliseconds timeout) {
    const auto deadline = deadline_clock::now() + timeout;
    for (;;) {
        if (condition(plain_)) {
            return true;
        }
        const int left = remaining_ms(deadline);
        if (left == 0) {
            return false;
        }
        read_available(std::chrono::milliseconds(std::min(left, 50)));
    }
}

bool server_process::wait_for_error(std::string_view text, std::chrono::milliseconds timeout) {
    return wait_for([&](const std::string&) { return errors_.find(text) != std::string::npos; }, timeout);
}

bool server_process::wait_for_text(std::string_view text, std::chrono::milliseconds timeout) {
    std::size_t from = 0;  // plain_ only grows, so what was searched need not be again
    return wait_for(
        [&](const std::string& plain) {
            if (plain.find(text, from) != std::string::npos) {
                return true;
            }
            from = plain.size() < text.size() ? 0 : plain.size() - text.size() + 1;
            return false;
        },
        timeout);
}

bool server_process::wait_until_listening(std::chrono::milliseconds timeout) {
    const auto deadline = deadline_clock::now() + timeout;
    while (remaining_ms(deadline) > 0) {
        if (listening_on_8001(pid_)) {
            return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // ended without listening, and errors() says why
            drain_output();
            drain(err_, errors_);
            return false;
        }
        read_available(10ms);
    }
    return false;
}

std::optional<int> server_process::wait_for_exit(std::chrono::milliseconds timeout, bool read_output) {
    const auto deadline = deadline_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            pid_ = -1;
            if (read_output) {
                drain_output();
            }
            drain(err_, errors_);
            return status;
        }
        if (remaining_ms(deadline) == 0) {
            return std::nullopt;
        }
        if (read_output) {
            read_available(20ms);
        } else {
            drain(err_, errors_);
            std::this_thread::sleep_for(5ms);
        }
    }
}

double server_process::cpu_seconds() const {
    return cpu_seconds_of(pid_);
}

long server_process::resident_bytes() const {
    std::ifstream statm(proc_path(pid_, "statm"));
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

int server_process::open_descriptors() const {
    const std::filesystem::directory_iterator entries(proc_path(pid_, "fd"));
    return static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
}

std::size_t server_process::output_unread() const {
    int unread = 0;
    if (ioctl(out_, FIONREAD, &unread) != 0) {
        throw_system_error("FIONREAD on the output pipe");
    }
    return static_cast<std::size_t>(unread);
}

bool server_process::wait_until_output_full(std::chrono::milliseconds timeout) const {
    const auto deadline = deadline_clock::now() + timeout;
    while (remaining_ms(deadline) > 0) {
        const auto left = std::chrono::milliseconds(remaining_ms(deadline));
        const std::optional<std::size_t> level = settled([&] { return output_unread(); }, 100ms, left);
        const int capacity = fcntl(out_, F_GETPIPE_SZ);
        if (capacity < 0) {
            throw_system_error("F_GETPIPE_SZ on the output pipe");
        }
        if (level && *level >= static_cast<std::size_t>(capacity) / 2) {
            return true;
        }
    }
    return false;
}

std::vector<std::size_t> server_process::unread_from(const std::vector<test_client>& clients) const {
    const std::vector<tcp_socket> sockets = tcp_sockets_of(pid_);
    std::vector<std::size_t> unread;
    for (const test_client& client : clients) {
        const std::string& address = client.address();
        char remote_port[16];
        std::snprintf(remote_port, sizeof remote_port, ":%04X",
                      static_cast<unsigned>(std::stoul(address.substr(address.rfind(':') + 1))));
        const auto found = std::find_if(sockets.begin(), sockets.end(), [&](const tcp_socket& socket) {
            return socket.local.ends_with(port_8001) && socket.remote.ends_with(remote_port);
        });
        unread.push_back(found == sockets.end() ? 0 : found->unread);
    }
    return unread;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return wait_until(condition, timeout, 5ms);
}

test_client::test_client(const char* source_host) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw_system_error("socket");
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, source_host, &source.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        throw_system_error("bind client");
    }
    const sockaddr_in server = port_8001_at(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        throw_system_error("connect");
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, host, sizeof host);
    address_ = std::string(host) + ":" + std::to_string(ntohs(local.sin_port));
}

test_client::test_client(test_client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}

test_client::~test_client() {
    // A client the test did not end is reset, so that stopping the server leaves no
    // TIME_WAIT on port 8001.
    reset();
}

void test_client::send(std::string_view bytes) const {
    if (!send_all(fd_, bytes)) {
        throw_system_error("send");
    }
}

std::size_t test_client::unsent() const {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
        throw_system_error("ioctl (TIOCOUTQ)");
    }
    return static_cast<std::size_t>(queued);
}

void test_client::close() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

void test_client::reset() {
    if (fd_ >= 0) {
        reset_connection(std::exchange(fd_, -1));
    }
}

std::string without_stamps(const std::string& output) {
    std::string out;
    append_without_stamps(output, out);
    return out;
}

std::string arrival(const std::string& address) {
    return "@ 用户" + address + "进入\n";
}

std::string message_prefix(const std::string& address) {
    return "@ 用户 " + address + " 发送信息至服务器: ";
}

std::string message(const std::string& address, std::string_view piece) {
    return message_prefix(address) + std::string(piece) + "\n";
}

std::string departure(const std::string& address) {
    return "用户" + address + "离开了...\n";
}

std::string client_lines::joined() const {
    std::string text;
    for (const std::string& piece : pieces) {
        text += piece;
    }
    return text;
}

namespace {

// The address of a row that is start + ADDRESS + end, or nothing.
std::optional<std::string_view> address_of(std::string_view row, std::string_view start,
                                           std::string_view end) {
    if (row.size() < start.size() + end.size() || !row.starts_with(start) || !row.ends_with(end)) {
        return std::nullopt;
    }
    return row.substr(start.size(), row.size() - start.size() - end.size());
}

void note_row(std::unordered_map<std::string, client_lines>& clients, std::string_view row) {
    constexpr std::string_view message_start = "@ 用户 ";
    constexpr std::string_view verb = " 发送信息至服务器: ";
    if (const std::size_t verb_at = row.find(verb); row.starts_with(message_start) && verb_at != row.npos) {
        client_lines& lines =
            clients[std::string(row.substr(message_start.size(), verb_at - message_start.size()))];
        lines.in_order = lines.in_order && lines.arrived && !lines.departed;
        lines.pieces.emplace_back(row.substr(verb_at + verb.size()));
    } else if (const auto arrived = address_of(row, "@ 用户", "进入")) {
        client_lines& lines = clients[std::string(*arrived)];
        lines.in_order = lines.in_order && !lines.arrived;
        lines.arrived = true;
    } else if (const auto left = address_of(row, "用户", "离开了...")) {
        client_lines& lines = clients[std::string(*left)];
        lines.in_order = lines.in_order && lines.arrived && !lines.departed;
        lines.departed = true;
    }
}

}  // namespace

std::unordered_map<std::string, client_lines> lines_by_client(std::string_view plain) {
    std::unordered_map<std::string, client_lines> clients;
    while (!plain.empty()) {
        const std::size_t end = std::min(plain.find('\n'), plain.size());
        note_row(clients, plain.substr(0, end));
        plain.remove_prefix(std::min(end + 1, plain.size()));
    }
    return clients;
}

std::vector<std::string> pieces_of(const std::string& plain, const std::string& address) {
    std::unordered_map<std::string, client_lines> clients = lines_by_client(plain);
    const auto found = clients.find(address);
    return found == clients.end() ? std::vector<std::string>{} : std::move(found->second.pieces);
}
