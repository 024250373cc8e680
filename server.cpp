// The message server: listener, client tables and the acceptor, receiver and printer workers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console_log.h"

namespace {

constexpr std::uint16_t listen_port = 8001;
constexpr int listen_backlog = 120;
constexpr std::size_t read_size = 1024;
// Above this much unprinted text a client is not read until the printer takes it, so a
// slow standard output slows the senders through TCP instead of growing the server.
constexpr std::size_t pending_bound = std::size_t{64} * 1024;
// Bounds on what one holding of the lock handles, so that the acceptor, which takes it
// for each admission, never waits long enough for the listen backlog to overflow.
constexpr int events_per_wait = 256;
constexpr std::size_t texts_per_take = 256;
constexpr std::size_t spare_texts_kept = 64;
constexpr std::size_t console_batch = std::size_t{64} * 1024;
constexpr std::string_view info_level = "INFO";

// Owns one file descriptor.
class descriptor {
public:
    descriptor() = default;
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    descriptor& operator=(descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd_ >= 0) {
            close(fd_);  // a close error leaves nothing to retry on Linux
        }
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

void report(std::string_view what, int error) {
    const std::string text = "server: " + std::string(what) + ": " + error_text(error) + "\n";
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
}

// Ends the process at once; the other threads, if any, hold nothing that needs saving.
[[noreturn]] void fail(std::string_view what, int error) {
    report(what, error);
    std::_Exit(EXIT_FAILURE);
}

// A client of the table `customer`.
struct client {
    descriptor socket;
    std::string address;  // "HOST:PORT", made once at admission
};

// A client's entry in `message_save_list`.
struct pending {
    std::string text;         // received texts joined by "|"; empty when nothing waits
    std::uint64_t admission;  // counts admissions, so that sorting by it gives their order
    bool waiting = false;     // listed in tables::waiting
    bool paused = false;      // out of the receiver's epoll set until the printer takes text
};

// What the printer writes for one client: its arrival line, message lines, or its last
// message lines and departure line. Declared in the order a client's jobs are written.
enum class job_kind { arrival, text, departure };

struct output_job {
    std::uint64_t admission = 0;
    job_kind kind = job_kind::text;
    std::string address;
    std::string text;  // never empty when it holds received text, as no read adds ""
};

// The state the three workers share.
//
// Per-client line order: the printer alone writes the lines. The acceptor queues a
// client's arrival before it hands the socket to the receiver, so no text of the client
// can be taken before its arrival; the receiver turns a departure into a job that carries
// the client's last pending text. The printer writes its takes one after another, and
// within a take a client's jobs in the order arrival, text, departure.
struct tables {
    // Guards every member below. Held for a few table operations at a time, never while
    // a worker accepts, reads, closes a socket or writes to the console.
    std::mutex lock;
    std::condition_variable printer_wakeup;  // something was queued for the printer

    std::unordered_map<int, client> customer;            // keyed by client socket
    std::unordered_map<int, pending> message_save_list;  // keyed by client socket
    std::vector<int> waiting;                            // sockets whose pending text became non-empty
    std::vector<output_job> comings_and_goings;          // arrivals and departures not yet written
    std::uint64_t admissions = 0;
    // Printed texts, emptied, that the receiver fills again: a busy client's text then
    // grows without reallocation, and its memory does not pass from thread to thread.
    std::vector<std::string> spare_texts;
};

struct server_state {
    descriptor listener;
    descriptor readiness;  // epoll set of the sockets the receiver reads
    tables shared;
};

// Whether the printer has nothing queued, and so may be waiting to be woken: a worker
// that queues work notifies only then, which spares a wake-up for each line.
bool printer_idle_locked(const tables& shared) {
    return shared.waiting.empty() && shared.comings_and_goings.empty();
}

bool watch_socket(const server_state& state, int socket) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = socket;
    return epoll_ctl(state.readiness.get(), EPOLL_CTL_ADD, socket, &event) == 0;
}

bool unwatch_socket(const server_state& state, int socket) {
    return epoll_ctl(state.readiness.get(), EPOLL_CTL_DEL, socket, nullptr) == 0;
}

// Removes a client from both tables and queues its departure with its last text.
// Returns the socket, to be closed once the lock is released.
descriptor depart_locked(tables& shared, int socket, std::string_view last_text) {
    const auto found = shared.customer.find(socket);
    const auto entry = shared.message_save_list.find(socket);
    output_job job;
    job.kind = job_kind::departure;
    job.admission = entry->second.admission;
    job.address = std::move(found->second.address);
    job.text = std::move(entry->second.text);
    if (!last_text.empty()) {
        if (!job.text.empty()) {
            job.text += '|';
        }
        job.text += last_text;
    }
    descriptor closing = std::move(found->second.socket);
    shared.customer.erase(found);
    shared.message_save_list.erase(entry);
    shared.comings_and_goings.push_back(std::move(job));
    return closing;
}

// --- acceptor ---

std::string address_text(const sockaddr_in& peer) {
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
}

void admit(server_state& state, descriptor socket, const sockaddr_in& peer) {
    const int handle = socket.get();
    std::string address = address_text(peer);
    bool wake_printer = false;
    {
        tables& shared = state.shared;
        const std::lock_guard hold(shared.lock);
        wake_printer = printer_idle_locked(shared);
        const std::uint64_t admission = ++shared.admissions;
        shared.comings_and_goings.push_back({admission, job_kind::arrival, address, {}});
        shared.customer.emplace(handle, client{std::move(socket), std::move(address)});
        shared.message_save_list.emplace(handle, pending{{}, admission});
    }
    if (wake_printer) {
        state.shared.printer_wakeup.notify_one();
    }
    if (watch_socket(state, handle)) {
        return;
    }
    report("epoll_ctl (add client)", errno);
    descriptor closing;
    {
        const std::lock_guard hold(state.shared.lock);
        closing = depart_locked(state.shared, handle, {});
    }
    state.shared.printer_wakeup.notify_one();
}

bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Errors that concern only the connection being accepted, and pass by themselves.
bool transient_accept_error(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Waits a little before the next accept, so that a lasting failure, such as running out
// of descriptors, neither spins nor floods the error stream.
void back_off_after(int error, std::chrono::steady_clock::time_point& last_report) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report >= std::chrono::seconds(1)) {
        report(out_of_resources(error) ? "accept (retrying while clients leave)" : "accept", error);
        last_report = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void acceptusees(server_state& state) {
    auto last_report = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (;;) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int socket = accept4(state.listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            admit(state, descriptor(socket), peer);
        } else if (!transient_accept_error(errno)) {
            back_off_after(errno, last_report);
        }
    }
}

// --- receiver ---

enum class read_outcome { data, closed, would_block };

// One read of at most read_size bytes. A failed read (a reset, a time-out) ends the
// client just as an orderly close does.
read_outcome read_once(int socket, char* buffer, std::size_t& length) {
    for (;;) {
        const ssize_t got = read(socket, buffer, read_size);
        if (got > 0) {
            length = static_cast<std::size_t>(got);
            return read_outcome::data;
        }
        if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return read_outcome::closed;
        }
        if (errno != EINTR) {
            return read_outcome::would_block;
        }
    }
}

// One client's result of a pass: decoded text in the pass's buffer, [begin, end).
struct received {
    int socket;
    bool closed;
    std::size_t begin;
    std::size_t end;
};

struct receiver_pass {
    std::vector<epoll_event> events = std::vector<epoll_event>(events_per_wait);
    std::vector<utf8_carry> carries;  // by socket number
    std::vector<received> results;
    std::vector<char> decoded;  // the texts of a pass, one after another
    std::string repaired;
    std::vector<descriptor> closing;
};

// Reads into the pass's buffer at begin and leaves the text there; returns its end. Text
// that is whole UTF-8, as nearly all is, needs no copy.
std::size_t read_into_pass(receiver_pass& pass, int socket, std::size_t begin, read_outcome& outcome) {
    if (pass.decoded.size() < begin + read_size) {
        pass.decoded.resize(begin + read_size);
    }
    utf8_carry& carry = pass.carries[static_cast<std::size_t>(socket)];
    std::size_t length = 0;
    outcome = read_once(socket, pass.decoded.data() + begin, length);
    const std::string_view bytes(pass.decoded.data() + begin, length);
    if (outcome == read_outcome::data && carry.size == 0 && is_whole_utf8(bytes)) {
        return begin + length;
    }
    pass.repaired.clear();
    if (outcome == read_outcome::data) {
        decode_utf8(carry, bytes, pass.repaired);
    } else if (outcome == read_outcome::closed) {
        finish_utf8(carry, pass.repaired);
    }
    if (pass.decoded.size() < begin + pass.repaired.size()) {
        pass.decoded.resize(begin + pass.repaired.size());
    }
    std::copy(pass.repaired.begin(), pass.repaired.end(),
              pass.decoded.begin() + static_cast<std::ptrdiff_t>(begin));
    return begin + pass.repaired.size();
}

void read_ready_clients(receiver_pass& pass, int ready) {
    pass.results.clear();
    std::size_t used = 0;
    for (int i = 0; i < ready; ++i) {
        const int socket = pass.events[static_cast<std::size_t>(i)].data.fd;
        if (static_cast<std::size_t>(socket) >= pass.carries.size()) {
            pass.carries.resize(static_cast<std::size_t>(socket) + 1);
        }
        read_outcome outcome{};
        const std::size_t end = read_into_pass(pass, socket, used, outcome);
        const bool closed = outcome == read_outcome::closed;
        if (closed || end > used) {
            pass.results.push_back({socket, closed, used, end});
        }
        used = end;
    }
}

// Appends one received text to a client's pending text.
void append_locked(server_state& state, int socket, std::string_view text) {
    tables& shared = state.shared;
    pending& entry = shared.message_save_list.find(socket)->second;
    if (!entry.text.empty()) {
        entry.text += '|';
    } else if (!shared.spare_texts.empty()) {
        entry.text = std::move(shared.spare_texts.back());
        shared.spare_texts.pop_back();
    }
    entry.text += text;
    if (entry.text.size() > pending_bound && !entry.paused) {
        // Under the lock, so that the printer's re-arming cannot come first.
        if (!unwatch_socket(state, socket)) {
            report("epoll_ctl (pause client)", errno);
        }
        entry.paused = true;
    }
    if (!entry.waiting) {
        entry.waiting = true;
        shared.waiting.push_back(socket);
    }
}

void apply_results(server_state& state, receiver_pass& pass) {
    bool wake_printer = false;
    {
        const std::lock_guard hold(state.shared.lock);
        wake_printer = printer_idle_locked(state.shared) && !pass.results.empty();
        for (const received& result : pass.results) {
            const std::string_view text(pass.decoded.data() + result.begin, result.end - result.begin);
            if (result.closed) {
                pass.closing.push_back(depart_locked(state.shared, result.socket, text));
            } else {
                append_locked(state, result.socket, text);
            }
        }
    }
    if (wake_printer) {
        state.shared.printer_wakeup.notify_one();
    }
    pass.closing.clear();
}

void message_save(server_state& state) {
    receiver_pass pass;
    for (;;) {
        const int ready = epoll_wait(state.readiness.get(), pass.events.data(), events_per_wait, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("epoll_wait", errno);
        }
        read_ready_clients(pass, ready);
        apply_results(state, pass);
    }
}

// --- printer ---

// Gives the last take's texts back as spares, waits until something is queued, then
// takes it: up to texts_per_take waiting texts, emptied in their entries, and every
// arrival and departure, in admission order.
void take_jobs(server_state& state, std::vector<output_job>& jobs) {
    tables& shared = state.shared;
    std::vector<output_job> printed;  // freed after the lock is released
    printed.swap(jobs);
    std::unique_lock hold(shared.lock);
    for (output_job& job : printed) {
        if (shared.spare_texts.size() < spare_texts_kept && job.text.capacity() <= 2 * pending_bound) {
            job.text.clear();
            shared.spare_texts.push_back(std::move(job.text));
        }
    }
    shared.printer_wakeup.wait(hold, [&] { return !printer_idle_locked(shared); });
    const std::size_t taken = std::min(shared.waiting.size(), texts_per_take);
    for (std::size_t i = 0; i < taken; ++i) {
        const int socket = shared.waiting[i];
        const auto entry = shared.message_save_list.find(socket);
        if (entry == shared.message_save_list.end() || !entry->second.waiting) {
            continue;  // departed since, or listed again after its socket number was reused
        }
        pending& waiting = entry->second;
        jobs.push_back({waiting.admission, job_kind::text, shared.customer.find(socket)->second.address,
                        std::move(waiting.text)});
        waiting.text.clear();
        waiting.waiting = false;
        if (waiting.paused) {
            waiting.paused = false;
            if (!watch_socket(state, socket)) {
                report("epoll_ctl (resume client)", errno);
            }
        }
    }
    // Texts left for the next take keep their order. Every arrival and departure is taken
    // now: a text left behind belongs to a client whose arrival is taken, and a client
    // that departed took its last text into its departure.
    shared.waiting.erase(shared.waiting.begin(), shared.waiting.begin() + static_cast<std::ptrdiff_t>(taken));
    std::move(shared.comings_and_goings.begin(), shared.comings_and_goings.end(), std::back_inserter(jobs));
    shared.comings_and_goings.clear();
    hold.unlock();
    std::sort(jobs.begin(), jobs.end(), [](const output_job& a, const output_job& b) {
        return a.admission != b.admission ? a.admission < b.admission : a.kind < b.kind;
    });
}

// Builds a take's lines in batches of about console_batch bytes. The time stamp is read
// once a batch: a batch is written within microseconds of being built.
class line_batch {
public:
    void add_message(std::string_view message_prefix, std::string_view piece) {
        output_ += stamp_prefix();
        output_ += message_prefix;
        output_ += piece;
        output_ += '\n';
        flush_if_full();
    }
    void add_arrival(std::string_view address) {
        output_ += stamp_prefix();
        output_ += "用户";
        output_ += address;
        output_ += "进入\n";
        flush_if_full();
    }
    void add_departure(std::string_view address) {
        output_ += "用户";
        output_ += address;
        output_ += "离开了...\n";
        flush_if_full();
    }
    void flush() {
        if (!output_.empty()) {
            write_console(output_);
            output_.clear();
        }
        stamped_ = false;
    }

private:
    // "[ TIME ] [ INFO ]: ", the start of every log line of this batch, read from the
    // clock at the first stamped line of the batch.
    std::string_view stamp_prefix() {
        if (!stamped_) {
            stamp_prefix_.clear();
            append_log_line(stamp_prefix_, clock_.now(), info_level, {});
            stamp_prefix_.pop_back();  // the line break
            stamped_ = true;
        }
        return stamp_prefix_;
    }
    void flush_if_full() {
        if (output_.size() >= console_batch) {
            flush();
        }
    }

    time_stamp_clock clock_;
    bool stamped_ = false;
    std::string stamp_prefix_;
    std::string output_;
};

void print_job(const output_job& job, std::vector<std::string_view>& pieces, std::string& message_prefix,
               line_batch& lines) {
    if (job.kind == job_kind::arrival) {
        lines.add_arrival(job.address);
    }
    if (!job.text.empty()) {
        message_prefix = "用户 " + job.address + " 发送信息至服务器: ";
        cut_at_bars(job.text, pieces);
        for (const std::string_view piece : pieces) {
            lines.add_message(message_prefix, piece);
        }
    }
    if (job.kind == job_kind::departure) {
        lines.add_departure(job.address);
    }
}

void out_put_message(server_state& state) {
    std::vector<output_job> jobs;
    std::vector<std::string_view> pieces;
    std::string message_prefix;
    line_batch lines;
    for (;;) {
        take_jobs(state, jobs);
        for (const output_job& job : jobs) {
            print_job(job, pieces, message_prefix, lines);
        }
        lines.flush();
    }
}

// --- start-up ---

// The default soft limit of 1024 descriptors would cap the number of clients.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        report("getrlimit", errno);
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        report("setrlimit", errno);
    }
}

// A pipe of the default 64 KiB makes the printer and the reader on the other end take
// turns every few hundred lines; a larger one lets both run. Not a pipe: nothing to do.
void enlarge_output_pipe() {
    constexpr int wanted = 1 << 20;
    if (fcntl(STDOUT_FILENO, F_GETPIPE_SZ) >= 0) {
        fcntl(STDOUT_FILENO, F_SETPIPE_SZ, wanted);  // above the system's limit: stays as it is
    }
}

descriptor open_listener() {
    descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        fail("cannot listen on port 8001: socket", errno);
    }
    sockaddr_in local_addr{};
    local_addr.sin_family = AF_INET;
    local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    local_addr.sin_port = htons(listen_port);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&local_addr), sizeof local_addr) != 0) {
        fail("cannot listen on port 8001: bind", errno);
    }
    if (listen(listener.get(), listen_backlog) != 0) {
        fail("cannot listen on port 8001: listen", errno);
    }
    return listener;
}

// Starts the workers in the order receiver, acceptor, printer and returns at once.
std::vector<std::jthread> start_workers(server_state& state) {
    std::vector<std::jthread> workers;
    try {
        workers.emplace_back([&state] { message_save(state); });
        workers.emplace_back([&state] { acceptusees(state); });
        workers.emplace_back([&state] { out_put_message(state); });
        // Named, so that per-thread views (top -H, perf) tell the workers apart.
        pthread_setname_np(workers[0].native_handle(), "receiver");
        pthread_setname_np(workers[1].native_handle(), "acceptor");
        pthread_setname_np(workers[2].native_handle(), "printer");
    } catch (const std::system_error& error) {
        fail("cannot start a worker thread", error.code().value());  // the workers never end
    }
    return workers;
}

}  // namespace

// The process entry: the tables start empty, the listener is made, then start_workers
// does what a start-up routine returning at once would do, and the entry waits on the
// workers, since returning from it would end the process.
int main() {
    try {
        raise_open_file_limit();
        enlarge_output_pipe();
        server_state state;
        state.listener = open_listener();
        state.readiness = descriptor(epoll_create1(EPOLL_CLOEXEC));
        if (state.readiness.get() < 0) {
            fail("epoll_create1", errno);
        }
        for (std::jthread& worker : start_workers(state)) {
            worker.join();
        }
    } catch (const std::exception& error) {
        const std::string text = std::string("server: ") + error.what() + "\n";
        [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
        return EXIT_FAILURE;
    }
}
