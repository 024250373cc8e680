// The message server: listener, client tables and the acceptor, receiver and printer workers.
//
// How a line travels. The acceptor admits a client and queues its arrival line for the
// printer before the receiver can see the socket. The receiver reads what the client sends
// and appends it to the client's pending text; when the client ends, the receiver queues
// its departure together with the text still pending. The printer alone writes every
// line: it takes what is queued, orders it by admission, and writes arrival, message and
// departure lines in batches (`line_batch`), in the layout of `log_output`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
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
// What one read of this size returns is one message. A read call takes up to
// messages_per_read of them at once and cuts them apart, which gives the same messages
// as that many reads of read_size in a row, for one system call.
constexpr std::size_t read_size = 1024;
constexpr std::size_t messages_per_read = 16;
// A read call lays each message into a slot one byte longer, where the bar that joins
// it to the next message goes, so that whole UTF-8 is joined without copying.
constexpr std::size_t read_slot = read_size + 1;
constexpr std::size_t read_span = read_slot * messages_per_read;
// Above its share of unprinted text a client is not read until the printer takes it, so
// a slow standard output slows the senders through TCP instead of growing the server. The
// clients with text waiting share pending_budget, each at least pending_bound: a lone
// sender is read on while the printer writes large batches, and a take behind many
// senders stays small, so that a light client among them waits little.
constexpr std::size_t pending_bound = std::size_t{16} * 1024;
constexpr std::size_t pending_budget = std::size_t{1024} * 1024;
// Bounds what one pass of the receiver reads and applies in one holding of the lock.
constexpr int events_per_wait = 256;
constexpr std::size_t spare_texts_kept = 64;
constexpr std::size_t console_batch = std::size_t{256} * 1024;
// The descriptor table is grown at start-up to this many slots at most (8 bytes each).
constexpr rlim_t descriptor_table_bound = 1 << 17;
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

// Ends the process at once; the other threads, if any, hold nothing that needs saving.
[[noreturn]] void fail(std::string_view what, int error) {
    report_error(what, error);
    std::_Exit(EXIT_FAILURE);
}

// How the lines name one client, made once at admission and shared by its jobs.
struct client_names {
    std::string address;         // "HOST:PORT"
    std::string message_prefix;  // "用户 HOST:PORT 发送信息至服务器: "
};

// A client of the table `customer`.
struct client {
    descriptor socket;
    std::shared_ptr<const client_names> names;
};

// A client's entry in `message_save_list`.
struct pending {
    std::string text;         // received texts joined by "|"; empty when nothing waits
    std::uint64_t admission;  // counts admissions, so that sorting by it gives their order
    bool queued = false;      // listed in tables::waiting
    bool paused = false;      // out of the receiver's epoll set until the printer takes text
};

// What the printer writes for one client: its arrival line, message lines, or its last
// message lines and departure line. Declared in the order a client's jobs are written.
enum class job_kind { arrival, text, departure };

struct output_job {
    std::uint64_t admission = 0;
    job_kind kind = job_kind::text;
    std::shared_ptr<const client_names> names;
    std::string text;  // never empty when it holds received text, as no read adds ""
};

// The state the three workers share.
//
// Line order. The acceptor queues a client's arrival before it hands the socket to the
// receiver, so no text of the client can be taken before its arrival; the receiver turns
// a departure into a job that carries the client's last pending text. Each take of the
// printer holds everything queued at that moment, ordered by admission and, for one
// client, arrival, text, departure; takes are written one after another.
struct tables {
    // Guards every member below. Held for a few table operations at a time, never while
    // a worker accepts, reads, closes a socket or writes to the console. Made under it on
    // purpose: the epoll changes that pause a client and resume it, so that a pause and
    // the resume that follows it cannot be applied in the wrong order.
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
    std::size_t texts_last_taken = 0;  // clients whose text the last take held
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

// EPOLLIN alone: a hang-up or an error makes the socket readable, and the read that
// follows returns the end or the error.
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
    output_job job{entry->second.admission, job_kind::departure, std::move(found->second.names),
                   std::move(entry->second.text)};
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

std::shared_ptr<const client_names> names_of(const sockaddr_in& peer) {
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    std::string address = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
    std::string message_prefix = "用户 " + address + " 发送信息至服务器: ";
    return std::make_shared<const client_names>(client_names{std::move(address), std::move(message_prefix)});
}

void admit(server_state& state, descriptor socket, const sockaddr_in& peer) {
    const int handle = socket.get();
    std::shared_ptr<const client_names> names = names_of(peer);
    tables& shared = state.shared;
    bool wake_printer = false;
    {
        const std::lock_guard hold(shared.lock);
        wake_printer = printer_idle_locked(shared);
        const std::uint64_t admission = ++shared.admissions;
        shared.comings_and_goings.push_back({admission, job_kind::arrival, names, {}});
        shared.customer.emplace(handle, client{std::move(socket), std::move(names)});
        shared.message_save_list.emplace(handle, pending{{}, admission});
    }
    if (wake_printer) {
        shared.printer_wakeup.notify_one();
    }
    if (watch_socket(state, handle)) {
        return;
    }
    report_error("epoll_ctl (add client)", errno);
    descriptor closing;
    {
        const std::lock_guard hold(shared.lock);
        closing = depart_locked(shared, handle, {});
    }
    shared.printer_wakeup.notify_one();
}

// Waits a little before the next accept, so that a lasting failure, such as running out
// of descriptors, neither spins nor floods the error stream.
void back_off_after(int error, std::chrono::steady_clock::time_point& last_report) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report >= std::chrono::seconds(1)) {
        const bool out_of_resources =
            error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
        report_error(out_of_resources ? "accept (retrying while clients leave)" : "accept", error);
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
            continue;
        }
        switch (errno) {
            // These concern only the connection being accepted, and pass by themselves.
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
                break;
            default:
                back_off_after(errno, last_report);
        }
    }
}

// --- receiver ---

enum class read_outcome { data, closed, would_block };

struct read_result {
    read_outcome outcome;
    std::size_t size = 0;  // bytes read, for data
};

// One read call of up to messages_per_read messages, each into its slot. A failed read
// (a reset, a time-out) ends the client just as an orderly close does.
read_result read_messages(int socket, char* slots) {
    std::array<iovec, messages_per_read> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i] = {slots + i * read_slot, read_size};
    }
    for (;;) {
        const ssize_t got = readv(socket, parts.data(), static_cast<int>(parts.size()));
        if (got > 0) {
            return {read_outcome::data, static_cast<std::size_t>(got)};
        }
        if (got == 0) {
            return {read_outcome::closed};
        }
        switch (errno) {
            case EINTR:
                continue;
            case EAGAIN:
                return {read_outcome::would_block};
            default:
                return {read_outcome::closed};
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

// Puts the text decoded into pass.repaired at begin in the pass's buffer; returns its length.
std::size_t place_repaired(receiver_pass& pass, std::size_t begin) {
    if (pass.decoded.size() < begin + pass.repaired.size()) {
        pass.decoded.resize(begin + pass.repaired.size());
    }
    std::copy(pass.repaired.begin(), pass.repaired.end(),
              pass.decoded.begin() + static_cast<std::ptrdiff_t>(begin));
    return pass.repaired.size();
}

// Joins the messages that a read of size bytes laid into slots, in place, as text joined
// by bars; returns its length. Text that is whole UTF-8, as nearly all is, is not copied.
std::size_t join_messages(receiver_pass& pass, utf8_carry& carry, std::size_t begin, std::size_t size) {
    const std::size_t count = (size + read_size - 1) / read_size;
    std::array<std::string_view, messages_per_read> messages;
    bool whole = carry.size == 0;
    for (std::size_t i = 0; i < count; ++i) {
        messages[i] = {pass.decoded.data() + begin + i * read_slot,
                       std::min(read_size, size - i * read_size)};
        whole = whole && is_whole_utf8(messages[i]);
    }
    if (whole) {
        for (std::size_t i = 0; i + 1 < count; ++i) {
            pass.decoded[begin + i * read_slot + read_size] = '|';
        }
        return (count - 1) * read_slot + messages[count - 1].size();
    }
    pass.repaired.clear();
    append_messages(carry, std::span(messages.data(), count), pass.repaired);
    return place_repaired(pass, begin);
}

received read_client(receiver_pass& pass, int socket, std::size_t begin) {
    if (static_cast<std::size_t>(socket) >= pass.carries.size()) {
        pass.carries.resize(static_cast<std::size_t>(socket) + 1);
    }
    if (pass.decoded.size() < begin + read_span) {
        pass.decoded.resize(begin + read_span);
    }
    utf8_carry& carry = pass.carries[static_cast<std::size_t>(socket)];
    const read_result got = read_messages(socket, pass.decoded.data() + begin);
    switch (got.outcome) {
        case read_outcome::data:
            return {socket, false, begin, begin + join_messages(pass, carry, begin, got.size)};
        case read_outcome::closed:
            pass.repaired.clear();
            finish_utf8(carry, pass.repaired);  // a character cut off by the end
            return {socket, true, begin, begin + place_repaired(pass, begin)};
        case read_outcome::would_block:
            break;
    }
    return {socket, false, begin, begin};
}

// A pipe on standard output reports an error once its reader has gone. The next write
// would end the server with SIGPIPE; it ends so now, rather than at a write that may be
// hours away, and ends anyway if SIGPIPE is ignored, since its output has nowhere to go.
[[noreturn]] void end_with_output_gone() {
    raise(SIGPIPE);
    fail("standard output", EPIPE);
}

void read_ready_clients(receiver_pass& pass, int ready) {
    pass.results.clear();
    std::size_t used = 0;
    for (int i = 0; i < ready; ++i) {
        const int socket = pass.events[static_cast<std::size_t>(i)].data.fd;
        if (socket == STDOUT_FILENO) {
            end_with_output_gone();
        }
        const received result = read_client(pass, socket, used);
        if (result.closed || result.end > result.begin) {
            pass.results.push_back(result);
        }
        used = result.end;
    }
}

// The unprinted text above which a client is paused: its share of pending_budget among
// the clients with text waiting, or as many as the last take held. Right after a take few
// are waiting yet, and the first of many senders would otherwise be given a large share.
std::size_t pause_bound_locked(const tables& shared) {
    const std::size_t busy = std::max(shared.waiting.size(), shared.texts_last_taken);
    return std::max(pending_bound, pending_budget / busy);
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
    if (!entry.queued) {
        entry.queued = true;
        shared.waiting.push_back(socket);
    }
    if (entry.text.size() > pause_bound_locked(shared) && !entry.paused) {
        if (!unwatch_socket(state, socket)) {
            report_error("epoll_ctl (pause client)", errno);
        }
        entry.paused = true;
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

// Keeps a few of the printed texts, emptied, for the receiver to fill again; a large one
// too, as a lone fast sender's text would otherwise be laid out on fresh pages each take.
void give_back_texts_locked(tables& shared, std::vector<output_job>& printed) {
    std::size_t kept_bytes = 0;
    for (const std::string& spare : shared.spare_texts) {
        kept_bytes += spare.capacity();
    }
    for (output_job& job : printed) {
        if (shared.spare_texts.size() == spare_texts_kept) {
            return;
        }
        if (kept_bytes + job.text.capacity() <= 2 * pending_budget) {
            kept_bytes += job.text.capacity();
            job.text.clear();
            shared.spare_texts.push_back(std::move(job.text));
        }
    }
}

// Takes every waiting text, leaving its entry empty, and lets a paused client be read again.
void take_texts_locked(server_state& state, std::vector<output_job>& jobs) {
    tables& shared = state.shared;
    for (const int socket : shared.waiting) {
        const auto entry = shared.message_save_list.find(socket);
        if (entry == shared.message_save_list.end() || !entry->second.queued) {
            continue;  // departed since, or listed again after its socket number was reused
        }
        pending& taken = entry->second;
        jobs.push_back({taken.admission, job_kind::text, shared.customer.find(socket)->second.names,
                        std::exchange(taken.text, {})});
        taken.queued = false;
        if (taken.paused) {
            taken.paused = false;
            if (!watch_socket(state, socket)) {
                report_error("epoll_ctl (resume client)", errno);
            }
        }
    }
    shared.texts_last_taken = shared.waiting.size();
    shared.waiting.clear();
}

void take_comings_and_goings_locked(tables& shared, std::vector<output_job>& jobs) {
    std::move(shared.comings_and_goings.begin(), shared.comings_and_goings.end(), std::back_inserter(jobs));
    shared.comings_and_goings.clear();
}

// Waits until something is queued and takes all of it, in the order it is to be written.
// The last take's jobs come back in jobs: their texts are given back as spares.
void take_jobs(server_state& state, std::vector<output_job>& jobs) {
    tables& shared = state.shared;
    std::vector<output_job> printed;  // freed after the lock is released
    printed.swap(jobs);
    {
        std::unique_lock hold(shared.lock);
        give_back_texts_locked(shared, printed);
        shared.printer_wakeup.wait(hold, [&] { return !printer_idle_locked(shared); });
        take_texts_locked(state, jobs);
        take_comings_and_goings_locked(shared, jobs);
    }
    std::sort(jobs.begin(), jobs.end(), [](const output_job& a, const output_job& b) {
        return a.admission != b.admission ? a.admission < b.admission : a.kind < b.kind;
    });
}

// Builds a take's lines in batches of about console_batch bytes, each written in one
// call. The time stamp is read at the first stamped line of a batch, which is written
// within a millisecond of being built.
class line_batch {
public:
    void add_arrival(std::string_view address) { add_line({stamp_prefix(), "用户", address, "进入\n"}); }
    void add_messages(const client_names& names, std::string_view text) {
        for_each_piece(text, [&](std::string_view piece) {
            add_line({stamp_prefix(), names.message_prefix, piece, "\n"});
        });
    }
    void add_departure(std::string_view address) { add_line({"用户", address, "离开了...\n"}); }
    void flush() {
        if (used_ > 0) {
            write_console({output_.data(), used_});
            used_ = 0;
        }
        stamped_ = false;
    }

private:
    void add_line(std::initializer_list<std::string_view> parts) {
        std::size_t size = 0;
        for (const std::string_view part : parts) {
            size += part.size();
        }
        if (output_.size() < used_ + size) {
            output_.resize(std::max(used_ + size, console_batch + console_batch / 4));
        }
        for (const std::string_view part : parts) {
            std::memcpy(output_.data() + used_, part.data(), part.size());
            used_ += part.size();
        }
        if (used_ >= console_batch) {
            flush();
        }
    }
    // "[ TIME ] [ INFO ]: ", the start of every log line of this batch.
    std::string_view stamp_prefix() {
        if (!stamped_) {
            stamp_prefix_.clear();
            append_log_line(stamp_prefix_, clock_.now(), info_level, {});
            stamp_prefix_.pop_back();  // the line break
            stamped_ = true;
        }
        return stamp_prefix_;
    }

    time_stamp_clock clock_;
    bool stamped_ = false;
    std::string stamp_prefix_;
    std::vector<char> output_;
    std::size_t used_ = 0;
};

void print_job(const output_job& job, line_batch& lines) {
    if (job.kind == job_kind::arrival) {
        lines.add_arrival(job.names->address);
    }
    if (!job.text.empty()) {
        lines.add_messages(*job.names, job.text);
    }
    if (job.kind == job_kind::departure) {
        lines.add_departure(job.names->address);
    }
}

void out_put_message(server_state& state) {
    std::vector<output_job> jobs;
    line_batch lines;
    for (;;) {
        take_jobs(state, jobs);
        for (const output_job& job : jobs) {
            print_job(job, lines);
        }
        lines.flush();
    }
}

// --- start-up ---

// A closed standard descriptor would be taken by the first socket, and lines meant for
// the console would go to a client. Each is opened on /dev/null; with standard output
// closed the server could show nothing, and does not start.
void open_standard_descriptors() {
    bool output_closed = false;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        output_closed = output_closed || fd == STDOUT_FILENO;
        // The lowest free descriptor is fd, since those below it are open by now.
        if (open("/dev/null", O_RDWR) != fd) {
            std::_Exit(EXIT_FAILURE);
        }
    }
    if (output_closed) {
        fail("cannot start: standard output", EBADF);
    }
}

// The default soft limit of 1024 descriptors would cap the number of clients.
rlim_t raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        report_error("getrlimit", errno);
        return 0;
    }
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        report_error("setrlimit", errno);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// In a process with more than one thread, each growth of the descriptor table waits for
// an RCU grace period, milliseconds during which the acceptor is stuck in accept4 and a
// burst of clients overflows the listen backlog. Taking a high descriptor number while
// there is still one thread grows the table at once, for good.
void grow_descriptor_table(rlim_t open_files) {
    const auto top = static_cast<int>(std::min(open_files, descriptor_table_bound)) - 1;
    if (top <= STDERR_FILENO) {
        return;
    }
    const int taken = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, top);
    if (taken < 0) {
        report_error("fcntl (grow the descriptor table)", errno);
        return;
    }
    close(taken);
}

// A pipe of the default 64 KiB makes the printer and the reader on the other end take
// turns every few hundred lines; a larger one lets both run. Not a pipe: nothing to do.
void enlarge_output_pipe() {
    constexpr int wanted = 1 << 20;
    if (fcntl(STDOUT_FILENO, F_GETPIPE_SZ) >= 0) {
        fcntl(STDOUT_FILENO, F_SETPIPE_SZ, wanted);  // above the system's limit: stays as it is
    }
}

// When standard output is a pipe, the receiver also waits for its error condition, which
// comes when the reader on the other end has gone (see end_with_output_gone).
void watch_output_pipe(const server_state& state) {
    struct stat output {};
    if (fstat(STDOUT_FILENO, &output) != 0 || !S_ISFIFO(output.st_mode)) {
        return;
    }
    epoll_event event{};
    event.events = 0;  // errors and hang-ups are always reported
    event.data.fd = STDOUT_FILENO;
    if (epoll_ctl(state.readiness.get(), EPOLL_CTL_ADD, STDOUT_FILENO, &event) != 0) {
        report_error("epoll_ctl (standard output)", errno);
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
        open_standard_descriptors();
        grow_descriptor_table(raise_open_file_limit());
        enlarge_output_pipe();
        server_state state;
        state.listener = open_listener();
        state.readiness = descriptor(epoll_create1(EPOLL_CLOEXEC));
        if (state.readiness.get() < 0) {
            fail("epoll_create1", errno);
        }
        watch_output_pipe(state);
        for (std::jthread& worker : start_workers(state)) {
            worker.join();
        }
    } catch (const std::exception& error) {
        const std::string text = std::string("server: ") + error.what() + "\n";
        [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
        return EXIT_FAILURE;
    }
}
