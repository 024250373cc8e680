// The message server: listener, client tables and the acceptor, receiver and printer workers.
//
// Who is who. Three workers share two tables under one lock (`client_tables`): the
// acceptor `acceptusees` admits clients into `customer`, the table of client sockets and
// their names, and `message_save_list`, the table of their pending texts; the receiver
// `message_save` reads the clients; the printer `out_put_message` writes every line. The
// process entry, `main`, starts them and then carries out a stop.
//
// The three roads through this file, each function in the order it is called:
//
// 1. One line, from the read to standard output. The acceptor: wait_for_connection,
//    accept_waiting, admit_next, admit (which queues the arrival line before watch_socket
//    lets the receiver see the socket). The receiver: note_reported, choose_pass,
//    read_pass (read_client, read_messages, join_messages), apply_client_texts,
//    apply_text_locked, append_locked, pause_if_over_share_locked, finish_applying (which
//    wakes the printer). The printer: take_jobs (wait_for_jobs, take_range_locked,
//    take_texts_locked, which resumes paused clients), print_job, line_batch (laid out as
//    `log_output` lays out its lines, written by write_console_until), note_written,
//    release_printed.
// 2. A client leaving. A read that returns the end and one that fails (a reset, a
//    keepalive time-out) end the client alike (read_messages): read_client,
//    apply_text_locked, depart_now_locked, remove_client_locked (the only way out of both
//    tables), finish_applying, close_departed; the printer writes the departure line with
//    the client's last text (print_job).
// 3. The stop: serve_until_stopped, next_stop_signal, begin_stop; the acceptor's
//    stop_admitting (admit_next, accept_through_spare); the receiver's depart_all
//    (refuse_data, wait_for_data_in_flight, read_held_by_client, read_socket_to_its_end,
//    depart_at_stop_locked); the printer's last take; finish_stop (wait_during_stop,
//    interrupt_printer, text_not_written), end_by_signal.
//
// Where the server departs from the plain design of three polling workers: the workers
// wait (on epoll, a futex, a condition variable) instead of polling; the printer writes
// every line, departures included, so that a client's lines stay in order; a text of
// exactly "No Info" is written like any other; the listener sets address reuse and
// keepalive, and is non-blocking; and a signal stops the server in order (its own
// section below).
//
// Backpressure (its own section below). Above its share of unprinted text the receiver
// pauses a client, reading it no more until the printer takes its text; above a
// high-water mark of 32 MiB queued for the output for all clients together (text, arrivals
// and departures) it reads no more, and the acceptor admits no one, until the printer has
// written the queued bytes down to a low-water mark. TCP then holds the senders back, and
// the listen queue the newcomers.
//
// A stop (its own section below). The start-up thread takes the stop signals and begins
// it; the acceptor takes in the listener's queue and closes the listener, the receiver
// makes every socket refuse further data, reads each to its end and lets every client
// leave, the printer writes it all, and the start-up thread ends the process, within
// stop_time_limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console_log.h"
#include "thread_safety.h"

namespace {

constexpr std::uint16_t listen_port = 8001;
constexpr int listen_backlog = 120;

// Owns one file descriptor.
class descriptor {
public:
    descriptor() = default;
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    descriptor& operator=(descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            close(std::exchange(fd_, -1));  // a close error leaves nothing to retry on Linux
        }
    }

private:
    int fd_ = -1;
};

// Ends the process at once; the other threads, if any, hold nothing that needs saving.
[[noreturn]] void fail(std::string_view what, int error) {
    report_error(what, error);
    std::_Exit(EXIT_FAILURE);
}

// Ends the process at a fault of the server itself, such as a broken invariant.
[[noreturn]] void fail_by_fault(std::string_view what) {
    write_error_stream("server: fault: " + std::string(what) + "\n");
    std::abort();
}

// Ends the process with an exception's message, as for any failure it cannot go on from.
[[noreturn]] void fail_with(const std::exception& error) {
    write_error_stream(std::string("server: ") + error.what() + "\n");
    std::_Exit(EXIT_FAILURE);
}

// An output that is gone for good ends the server as a pipe without reader does: by
// SIGPIPE, or with status 1 if SIGPIPE is ignored, since its output has nowhere to go.
[[noreturn]] void end_with_output_gone(int error) {
    if (error == EPIPE) {
        raise(SIGPIPE);
    }
    fail("write to standard output", error);
}

// An eventfd that, once signalled, stays readable: it tells a worker that a stop has
// reached it. In an edge-triggered set, each signal is reported once and it need not be read.
class stop_event {
public:
    stop_event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_.get() < 0) {
            fail("eventfd", errno);
        }
    }
    int get() const { return fd_.get(); }
    void signal() const {
        const std::uint64_t one = 1;
        if (write(fd_.get(), &one, sizeof one) < 0) {
            fail("write (eventfd)", errno);  // cannot fail below the counter's maximum
        }
    }

private:
    descriptor fd_;
};

// How the lines name one client, made once at admission for all its jobs.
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
    bool queued = false;      // listed in client_tables::queued_texts
    // Above its share of unprinted text, the receiver reads the client no more until the
    // printer takes its text. The epoll set is edge-triggered and does not report the
    // client again for what it already holds: readiness found while it is paused is kept
    // here, and the printer's take hands such a client back (client_tables::resumed).
    bool paused = false;
    bool readable_while_paused = false;
};

// What the printer writes for one client: its arrival line, message lines, or its last
// message lines and departure line. Declared in the order a client's jobs are written.
enum class job_kind { arrival, text, departure };

struct output_job {
    std::uint64_t admission = 0;
    job_kind kind = job_kind::text;
    std::shared_ptr<const client_names> names;
    std::string text;      // never empty when it holds received text, as no read adds ""
    bool at_stop = false;  // a departure queued by a stop: written after all text
};

// What the printer sleeps on while nothing is queued: a std::condition_variable would do,
// but glibc takes the lock back after a condition wait as if others were waiting for it,
// so that the unlock after every wake-up makes a futex call that wakes no one. Here the
// printer sleeps with the lock let go, and is woken only when it is asleep.
class printer_bell {
public:
    // Called with the lock held, after a check that found nothing to do: a notifier that
    // queues work under the lock after it finds asleep_ set. Returns false once `until`
    // has passed; true at a wake-up, which may be spurious.
    bool wait_until(std::unique_lock<std::mutex>& hold,
                    const std::optional<std::chrono::steady_clock::time_point>& until) {
        asleep_.store(1);
        hold.unlock();
        const int error = sleep(until) == 0 ? 0 : errno;
        asleep_.store(0);
        hold.lock();
        if (error != 0 && error != EAGAIN && error != EINTR && error != ETIMEDOUT) {
            fail_by_fault("futex (the printer's wait): error " + std::to_string(error));
        }
        return error != ETIMEDOUT;
    }
    void wait(std::unique_lock<std::mutex>& hold) { wait_until(hold, std::nullopt); }
    void notify_one() {
        if (asleep_.exchange(0) == 1 && futex(FUTEX_WAKE_PRIVATE, 1, nullptr) < 0) {
            fail_by_fault("futex (wake the printer): error " + std::to_string(errno));
        }
    }

private:
    // Ends at a wake-up, at `until`, at a signal (the stop's interruption) or at once if already woken.
    long sleep(const std::optional<std::chrono::steady_clock::time_point>& until) {
        if (!until) {
            return futex(FUTEX_WAIT_PRIVATE, 1, nullptr);
        }
        const auto since_boot = until->time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_boot);
        const timespec at{static_cast<time_t>(seconds.count()),
                          static_cast<long>(std::chrono::nanoseconds(since_boot - seconds).count())};
        return futex(FUTEX_WAIT_BITSET_PRIVATE, 1, &at);  // CLOCK_MONOTONIC, steady_clock's
    }
    long futex(int operation, std::uint32_t value, const timespec* at) {
        return syscall(SYS_futex, &asleep_, operation, value, at, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
    std::atomic<std::uint32_t> asleep_ = 0;
};

// The state the three workers share: the two tables, what is queued for the printer, the
// spare texts, the count of unwritten text and a stop's progress, all under one lock.
//
// Line order. The acceptor queues a client's arrival before it hands the socket to the
// receiver, so no text of the client can be taken before its arrival; the receiver turns
// a departure into a job that carries the client's last pending text. Each take of the
// printer holds everything queued at that moment, ordered by admission and, for one
// client, arrival, text, departure; takes are written one after another.
struct client_tables {
    // Guards the members marked GUARDED_BY. Held for a few table operations at a time,
    // never while a worker accepts, reads, closes a socket or writes to the console.
    checked_mutex lock;
    printer_bell printer_wakeup;            // something was queued for the printer, or all departed
    std::condition_variable room_for_text;  // queued_bytes came under queued_low_water, or a stop began

    std::unordered_map<int, client> customer GUARDED_BY(lock);            // keyed by client socket
    std::unordered_map<int, pending> message_save_list GUARDED_BY(lock);  // keyed by client socket
    std::vector<int> queued_texts GUARDED_BY(lock);  // sockets whose pending text is queued for the printer
    std::vector<output_job> queued_jobs
        GUARDED_BY(lock);  // arrivals, departures, and at a stop the last texts
    std::uint64_t admissions GUARDED_BY(lock) = 0;
    // Printed texts, emptied, that the receiver fills again: a busy client's text then
    // grows without reallocation, and its memory does not pass from thread to thread.
    std::vector<std::string> spare_texts GUARDED_BY(lock);
    std::size_t texts_last_taken GUARDED_BY(lock) = 0;  // clients whose text the last take held
    bool all_departed GUARDED_BY(lock) = false;         // at a stop, every client's departure is queued
    // Paused clients found readable, which a take resumed, for the receiver to read.
    std::vector<int> resumed GUARDED_BY(lock);

    // At a stop: the departures of the connections that the acceptor took in and let go
    // at once (accept_through_spare), written with every other client's departure.
    std::vector<output_job> spare_departures GUARDED_BY(lock);
    // At a stop: bytes that clients' sockets still held when they were closed.
    std::size_t left_in_sockets GUARDED_BY(lock) = 0;

    // Received text not yet written: in the tables and in the printer's hands. Added to
    // under the lock, taken from by the printer without it (see wait_for_room).
    std::atomic<std::size_t> unwritten = 0;
    // All that is queued for the output: the text counted in unwritten, and the arrivals
    // and departures queued or in the printer's hands (job_cost), which a stalled output
    // would otherwise let pile up without end as clients come and go. Counted as unwritten is.
    std::atomic<std::size_t> queued_bytes = 0;
    std::atomic<bool> stopping = false;  // a stop began: the acceptor waits for room no more
    // Bytes that reads have taken from the clients' sockets and not yet put in the
    // tables, counted before each read at its largest, so that a stop's count of text not
    // written (text_not_written) can over-count a read, never miss one.
    std::atomic<std::size_t> being_read = 0;
};

struct server_state {
    descriptor listener;
    // Given up at a stop to take in a connection when no other descriptor is left.
    descriptor spare;
    descriptor readiness;  // epoll set of the sockets the receiver reads
    client_tables tables;
    stop_event admission_stop;         // start-up thread to acceptor: a stop began
    stop_event reception_stop;         // acceptor to receiver: no client is admitted any more
    stop_event printed_all;            // printer to start-up thread: everything received is written
    stop_event printer_stopped_early;  // printer to start-up thread: it writes no more (output_limit)
    // Start-up thread to printer, at the end of a stop's time: how much more to write.
    std::atomic<int> output_limit = 0;
    // Printer to receiver: client_tables::resumed has clients.
    stop_event clients_resumed;
};

// The memory that a queued arrival or departure holds until it is written: the job, with
// the room it takes in the queues, and the client's names, which it may be the last to keep.
std::size_t job_cost(const output_job& job) {
    if (job.kind == job_kind::text) {
        return 0;
    }
    constexpr std::size_t shared_block = 16;
    return 2 * sizeof(output_job) + sizeof(client_names) + shared_block + job.names->address.capacity() +
           job.names->message_prefix.capacity();
}

void count_text(client_tables& tables, std::size_t bytes) {
    tables.unwritten.fetch_add(bytes, std::memory_order_relaxed);
    tables.queued_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void queue_job_locked(client_tables& tables, std::vector<output_job>& queue, output_job job)
    REQUIRES(tables.lock) {
    tables.queued_bytes.fetch_add(job_cost(job), std::memory_order_relaxed);
    queue.push_back(std::move(job));
}

// Whether the printer has nothing queued, and so may be waiting to be woken: a worker
// that queues work notifies only then, which spares a wake-up for each line.
bool nothing_queued_locked(const client_tables& tables) REQUIRES(tables.lock) {
    return tables.queued_texts.empty() && tables.queued_jobs.empty();
}

// The entry of a client that must be in a table. A client missing from it is a fault of
// the server, which ends it rather than read past the table's end.
template <typename Table>
auto& entry_of_locked(Table& table, int socket) {
    const auto found = table.find(socket);
    if (found == table.end()) {
        fail_by_fault("socket " + std::to_string(socket) + " is in no client's entry");
    }
    return found->second;
}

// Adds fd to the receiver's epoll set, to be reported for events.
bool watch(const server_state& state, int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(state.readiness.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

// Edge-triggered, so that pausing and resuming a client needs no system call: the
// receiver reads a reported client until its socket is empty (receiver_buffers::readable).
// A hang-up or an error is read as the end or the error that the next read returns.
bool watch_socket(const server_state& state, int socket) {
    return watch(state, socket, EPOLLIN | EPOLLRDHUP | EPOLLET);
}

// Bytes that a socket holds and the server has not read; 0 for a socket in error, whose
// next read finds the end.
std::size_t unread_in_socket(int socket) {
    int unread = 0;
    return ioctl(socket, FIONREAD, &unread) == 0 ? static_cast<std::size_t>(unread) : 0;
}

// A client taken out of both tables, the only way out of them: its socket, to be closed
// once the lock is released, and what its departure is written with.
struct removed_client {
    descriptor socket;
    std::shared_ptr<const client_names> names;
    std::uint64_t admission;
    std::string text;  // its pending text
};

removed_client remove_client_locked(client_tables& tables, int socket) REQUIRES(tables.lock) {
    client& leaving = entry_of_locked(tables.customer, socket);
    pending& entry = entry_of_locked(tables.message_save_list, socket);
    removed_client removed{std::move(leaving.socket), std::move(leaving.names), entry.admission,
                           std::move(entry.text)};
    tables.customer.erase(socket);
    tables.message_save_list.erase(socket);
    return removed;
}

// A client that ended: its departure is queued with its pending text and last_text, what
// its last read brought. Returns the socket, to be closed once the lock is released.
descriptor depart_now_locked(client_tables& tables, int socket, std::string_view last_text)
    REQUIRES(tables.lock) {
    removed_client gone = remove_client_locked(tables, socket);
    if (!last_text.empty()) {
        const std::size_t before = gone.text.size();
        gone.text += before > 0 ? "|" : "";
        gone.text += last_text;
        count_text(tables, gone.text.size() - before);
    }
    queue_job_locked(tables, tables.queued_jobs,
                     {gone.admission, job_kind::departure, std::move(gone.names), std::move(gone.text)});
    return std::move(gone.socket);
}

// A client let go at a stop: its text is queued in the usual order, its departure after
// all text (output_job::at_stop). Returns the socket, to be closed once the lock is released.
descriptor depart_at_stop_locked(client_tables& tables, int socket) REQUIRES(tables.lock) {
    // Nothing, unless the socket could not be made to refuse data: lost at the close.
    tables.left_in_sockets += unread_in_socket(socket);
    removed_client gone = remove_client_locked(tables, socket);
    if (!gone.text.empty()) {
        tables.queued_jobs.push_back({gone.admission, job_kind::text, gone.names, std::move(gone.text)});
    }
    queue_job_locked(tables, tables.queued_jobs,
                     {gone.admission, job_kind::departure, std::move(gone.names), {}, true});
    return std::move(gone.socket);
}

// --- backpressure ---
//
// Backpressure: a slow standard output slows the senders through TCP instead of growing
// the server. Two bounds do it: a client's share of unprinted text, above which the
// receiver stops reading it (a pause: pause_if_over_share_locked) until the printer
// takes its text (take_texts_locked), and a high-water mark for all clients together
// (queued_high_water), above which the receiver reads no more (wait_for_room) until the printer
// has written enough to come under the low-water mark (queued_low_water, note_written). The bound
// for all covers the arrivals and departures queued too, and the acceptor admits no one
// while it is over it: clients that come and go cannot grow the server either. What waits
// then is the kernel's: the listen queue, and the clients' sockets.

// The clients with text queued share pending_budget, each at least pending_bound: a lone
// sender is read on while the printer writes large batches, and a take behind many
// senders stays small, so that a light client among them waits little. Its line comes
// after the text that the clients admitted before it have waiting, which the budget
// bounds: behind 64 senders, 512 KiB waits a quarter less than 1 MiB did, for the same
// throughput, and 256 KiB waits no less than 512 KiB.
constexpr std::size_t pending_bound = std::size_t{8} * 1024;
constexpr std::size_t pending_budget = std::size_t{512} * 1024;
// Above this much queued for the output (client_tables::queued_bytes), for all clients together,
// the receiver reads no more and the acceptor admits no one until the printer has written
// enough to come under queued_low_water. A pass of the receiver may go beyond it by what it
// reads at once, events_per_wait × read_span at most, and the acceptor by one admission.
constexpr std::size_t queued_high_water = std::size_t{32} << 20;
constexpr std::size_t queued_low_water = queued_high_water / 4 * 3;

// When a worker waits for room: the acceptor no longer once a stop began, since it then
// has the listen queue to take in and the listener to close.
enum class waiter { receiver, acceptor };

// Waits while what is queued for the output is over its high-water mark.
void wait_for_room(client_tables& tables, waiter who = waiter::receiver) {
    if (tables.queued_bytes.load(std::memory_order_relaxed) < queued_high_water) {
        return;
    }
    checked_hold hold(tables.lock);
    while (tables.queued_bytes.load(std::memory_order_relaxed) >= queued_low_water &&
           !(who == waiter::acceptor && tables.stopping.load())) {
        tables.room_for_text.wait(hold.waitable());
    }
}

// Called by the printer once text bytes and jobs of job_bytes (job_cost) are written. The
// lock is taken before the notification, only when the count falls under queued_low_water,
// so that a worker that has just found it over the bound cannot miss the wake-up.
void note_written(client_tables& tables, std::size_t text_bytes, std::size_t job_bytes) {
    tables.unwritten.fetch_sub(text_bytes, std::memory_order_relaxed);
    const std::size_t bytes = text_bytes + job_bytes;
    const std::size_t before = tables.queued_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    if (before >= queued_low_water && before - bytes < queued_low_water) {
        { const checked_hold hold(tables.lock); }
        tables.room_for_text.notify_all();
    }
}

// The unprinted text above which a client is paused: its share of pending_budget among
// the clients with text queued, or as many as the last take held. Right after a take few
// are queued yet, and the first of many senders would otherwise be given a large share.
std::size_t pause_bound_locked(const client_tables& tables) REQUIRES(tables.lock) {
    const std::size_t busy = std::max(tables.queued_texts.size(), tables.texts_last_taken);
    return std::max(pending_bound, pending_budget / busy);
}

void pause_if_over_share_locked(client_tables& tables, pending& entry) REQUIRES(tables.lock) {
    entry.paused = entry.paused || entry.text.size() > pause_bound_locked(tables);
}

// --- acceptor ---

// The acceptor looks for a stop between batches of this many connections.
constexpr int accepts_per_wakeup = 1000;

std::shared_ptr<const client_names> names_of(const sockaddr_in& peer) {
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    std::string address = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
    std::string message_prefix = "用户 " + address + " 发送信息至服务器: ";
    return std::make_shared<const client_names>(client_names{std::move(address), std::move(message_prefix)});
}

// Queues the client's arrival line before the receiver can see its socket, so that none
// of its text can be taken before its arrival, and gives it its place in the admission
// order that every take follows.
void admit(server_state& state, descriptor socket, const sockaddr_in& peer) {
    const int handle = socket.get();
    std::shared_ptr<const client_names> names = names_of(peer);
    client_tables& tables = state.tables;
    bool wake_printer = false;
    {
        const checked_hold hold(tables.lock);
        wake_printer = nothing_queued_locked(tables);
        const std::uint64_t admission = ++tables.admissions;
        queue_job_locked(tables, tables.queued_jobs, {admission, job_kind::arrival, names, {}});
        tables.customer.emplace(handle, client{std::move(socket), std::move(names)});
        tables.message_save_list.emplace(handle, pending{{}, admission});
    }
    if (wake_printer) {
        tables.printer_wakeup.notify_one();
    }
    if (watch_socket(state, handle)) {
        return;
    }
    report_error("epoll_ctl (add client)", errno);
    descriptor closing;
    {
        const checked_hold hold(tables.lock);
        closing = depart_now_locked(tables, handle, {});
    }
    tables.printer_wakeup.notify_one();
}

// Waits a little before the next accept, so that a lasting failure, such as running out
// of descriptors, neither spins nor floods the error stream. Returns whether a stop began.
bool back_off_after(const server_state& state, int error,
                    std::chrono::steady_clock::time_point& last_report) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report >= std::chrono::seconds(1)) {
        const bool out_of_resources =
            error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
        report_error(out_of_resources ? "accept (retrying while clients leave)" : "accept", error);
        last_report = now;
    }
    pollfd stop{state.admission_stop.get(), POLLIN, 0};
    return poll(&stop, 1, 100) > 0;
}

// Failures that concern only the connection being accepted, and pass by themselves.
bool passes_by_itself(int error) {
    switch (error) {
        case EINTR:
        case EPERM:  // a firewall or security module refused this one connection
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

// Waits until a connection is waiting to be accepted or a stop began; returns whether a
// stop began.
bool wait_for_connection(const server_state& state) {
    std::array<pollfd, 2> watched{
        {{state.listener.get(), POLLIN, 0}, {state.admission_stop.get(), POLLIN, 0}}};
    for (;;) {
        if (poll(watched.data(), watched.size(), -1) >= 0) {
            return watched[1].revents != 0;
        }
        if (errno != EINTR) {
            report_error("poll (listener)", errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// Accepts and admits one connection; returns 0, or the error of the accept.
int admit_next(server_state& state) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int socket = accept4(state.listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
        return errno;
    }
    admit(state, descriptor(socket), peer);
    return 0;
}

// Admits the connections waiting in the listener's queue, at most accepts_per_wakeup, so
// that a flood of connections cannot keep a stop from being seen, and none once the
// output's bound is reached. Returns whether a stop began.
bool accept_waiting(server_state& state, std::chrono::steady_clock::time_point& last_report) {
    for (int i = 0; i < accepts_per_wakeup &&
                    state.tables.queued_bytes.load(std::memory_order_relaxed) < queued_high_water;
         ++i) {
        const int error = admit_next(state);
        if (error == EAGAIN) {
            return false;
        }
        if (error != 0 && !passes_by_itself(error) && back_off_after(state, error, last_report)) {
            return true;
        }
    }
    return false;
}

// --- receiver ---

// What one read of this size returns is one message. A read call takes up to
// messages_per_read of them at once and cuts them apart, which gives the same messages
// as that many reads of read_size in a row, for one system call.
constexpr std::size_t read_size = 1024;
constexpr std::size_t messages_per_read = 16;
// A read call lays each message into a slot one byte longer, where the bar that joins
// it to the next message goes, so that whole UTF-8 is joined without copying.
constexpr std::size_t read_slot = read_size + 1;
constexpr std::size_t read_span = read_slot * messages_per_read;
// Bounds what one pass of the receiver reads and applies in one holding of the lock.
constexpr int events_per_wait = 256;

enum class read_outcome { data, closed, would_block };

// What one read call returned.
struct read_call {
    read_outcome outcome;
    std::size_t size = 0;  // bytes read, for data
};

// Read errors that only a fault of the server can cause: the socket is not the client's.
bool read_fault(int error) {
    return error == EBADF || error == EFAULT || error == EINVAL || error == ENOTSOCK;
}

// One read call of up to messages_per_read messages, each into its slot. A failed read
// (a reset, a time-out) ends the client just as an orderly close does.
read_call read_messages(int socket, char* slots) {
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
                if (read_fault(errno)) {
                    fail("read (client)", errno);
                }
                return {read_outcome::closed};
        }
    }
}

// What a pass read from one client: its text, decoded, at [begin, end) of the pass's
// texts, whether the client has ended, and what the read showed of the socket: empty
// when it read nothing, and perhaps holding more when it took all it asked for (filled).
struct client_text {
    int socket;
    bool closed;
    std::size_t begin;
    std::size_t end;
    std::size_t bytes_read;  // from the socket, before decoding
    bool filled = false;
};

// What reading clients' sockets into text needs, kept from read to read so that each
// reuses it: the receiver's, and the acceptor's own at a stop.
struct text_reader {
    // By socket number: the start of a character that a client's last read split.
    std::vector<utf8_carry> utf8_carries;
    // The texts of a pass, one after another. A read lays its raw bytes into slots here
    // (see read_slot), and they are joined into text where they lie.
    std::vector<char> texts;
    std::string repaired;                // text that could not be joined in place, decoded anew
    std::size_t read_since_applied = 0;  // bytes, counted in client_tables::being_read
};

// What the receiver knows of a client's socket beyond what epoll reports again.
struct read_mark {
    bool listed = false;  // in receiver_buffers::readable or the pass
    // A hang-up or an error was reported: a short read does not show the socket empty,
    // as the end or the error is still to be read.
    bool to_end = false;
};

// The receiver's memory, kept from pass to pass so that each pass reuses it.
struct receiver_buffers {
    std::vector<epoll_event> events = std::vector<epoll_event>(events_per_wait);
    // The clients whose sockets may hold more than was read, which the edge-triggered set
    // reports again only when more comes; each pass reads up to events_per_wait of them in
    // turn. A read shorter than asked empties the socket (TCP gives all it holds); one
    // that took all it asked for lists the client again.
    std::deque<int> readable;
    std::vector<read_mark> marks;           // by socket number
    std::vector<int> pass;                  // the clients this pass reads
    std::vector<client_text> client_texts;  // of this pass
    text_reader reading;
    std::vector<descriptor> closing;
};

// Puts the repaired text at begin in the pass's texts; returns its length.
std::size_t place_repaired(text_reader& reader, std::size_t begin) {
    if (reader.texts.size() < begin + reader.repaired.size()) {
        reader.texts.resize(begin + reader.repaired.size());
    }
    std::copy(reader.repaired.begin(), reader.repaired.end(),
              reader.texts.begin() + static_cast<std::ptrdiff_t>(begin));
    return reader.repaired.size();
}

// Joins the messages that a read of size bytes laid into slots, in place, as text joined
// by bars; returns its length. Text that is whole UTF-8, as nearly all is, is not copied.
std::size_t join_messages(text_reader& reader, utf8_carry& carry, std::size_t begin, std::size_t size) {
    const std::size_t count = (size + read_size - 1) / read_size;
    std::array<std::string_view, messages_per_read> messages;
    bool whole = carry.size == 0;
    for (std::size_t i = 0; i < count; ++i) {
        messages[i] = {reader.texts.data() + begin + i * read_slot,
                       std::min(read_size, size - i * read_size)};
        whole = whole && is_whole_utf8(messages[i]);
    }
    if (whole) {
        for (std::size_t i = 0; i + 1 < count; ++i) {
            reader.texts[begin + i * read_slot + read_size] = '|';
        }
        return (count - 1) * read_slot + messages[count - 1].size();
    }
    reader.repaired.clear();
    append_messages(carry, std::span(messages.data(), count), reader.repaired);
    return place_repaired(reader, begin);
}

client_text read_client(client_tables& tables, text_reader& reader, int socket, std::size_t begin) {
    if (static_cast<std::size_t>(socket) >= reader.utf8_carries.size()) {
        reader.utf8_carries.resize(static_cast<std::size_t>(socket) + 1);
    }
    if (reader.texts.size() < begin + read_span) {
        reader.texts.resize(begin + read_span);
    }
    utf8_carry& carry = reader.utf8_carries[static_cast<std::size_t>(socket)];
    tables.being_read.fetch_add(read_span);
    const read_call got = read_messages(socket, reader.texts.data() + begin);
    tables.being_read.fetch_sub(read_span - got.size);
    reader.read_since_applied += got.size;
    switch (got.outcome) {
        case read_outcome::data: {
            const std::size_t end = begin + join_messages(reader, carry, begin, got.size);
            return {socket, false, begin, end, got.size, got.size == read_size * messages_per_read};
        }
        case read_outcome::closed:
            reader.repaired.clear();
            finish_utf8(carry, reader.repaired);  // a character split by the end
            return {socket, true, begin, begin + place_repaired(reader, begin), 0};
        case read_outcome::would_block:
            break;
    }
    return {socket, false, begin, begin, 0};
}

void list_readable(receiver_buffers& buffers, int socket, bool to_end) {
    if (static_cast<std::size_t>(socket) >= buffers.marks.size()) {
        buffers.marks.resize(static_cast<std::size_t>(socket) + 1);
    }
    read_mark& mark = buffers.marks[static_cast<std::size_t>(socket)];
    mark.to_end = mark.to_end || to_end;
    if (!std::exchange(mark.listed, true)) {
        buffers.readable.push_back(socket);
    }
}

// Lists the clients that a wait reported. Returns whether a stop has reached the receiver.
bool note_reported(const server_state& state, receiver_buffers& buffers, int ready) {
    bool stop = false;
    for (int i = 0; i < ready; ++i) {
        const epoll_event& event = buffers.events[static_cast<std::size_t>(i)];
        const int socket = event.data.fd;
        if (socket == STDOUT_FILENO) {
            // A pipe or socket on standard output reports an error once its reader has
            // gone: the server ends now rather than at a write that may be hours away.
            end_with_output_gone(EPIPE);
        }
        if (socket == state.reception_stop.get()) {
            stop = true;
        } else if (socket != state.clients_resumed.get()) {
            list_readable(buffers, socket, (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
        }
    }
    return stop;
}

// Takes the clients that the printer resumed, and chooses this pass's clients among the
// listed ones; a paused one is set aside, its readiness kept in its entry.
void choose_pass(server_state& state, receiver_buffers& buffers) {
    client_tables& tables = state.tables;
    buffers.pass.clear();
    const checked_hold hold(tables.lock);
    for (const int socket : tables.resumed) {
        list_readable(buffers, socket, true);  // what it held when paused is not known
    }
    tables.resumed.clear();
    while (!buffers.readable.empty() && buffers.pass.size() < events_per_wait) {
        const int socket = buffers.readable.front();
        buffers.readable.pop_front();
        pending& entry = entry_of_locked(tables.message_save_list, socket);
        if (entry.paused) {
            entry.readable_while_paused = true;
            buffers.marks[static_cast<std::size_t>(socket)] = {};
        } else {
            buffers.pass.push_back(socket);
        }
    }
}

// Reads this pass's clients into buffers.client_texts, once each, and lists again those
// whose sockets may hold more.
void read_pass(server_state& state, receiver_buffers& buffers) {
    buffers.client_texts.clear();
    std::size_t used = 0;
    for (const int socket : buffers.pass) {
        const client_text got = read_client(state.tables, buffers.reading, socket, used);
        if (got.closed || got.end > got.begin) {
            buffers.client_texts.push_back(got);
        }
        used = got.end;
        read_mark& mark = buffers.marks[static_cast<std::size_t>(socket)];
        if (!got.closed && got.bytes_read > 0 && (got.filled || mark.to_end)) {
            buffers.readable.push_back(socket);
        } else {
            mark = {};
        }
    }
}

// A client's first text after a take goes into a spare text, so that a busy client's
// text grows without reallocation.
void append_locked(server_state& state, int socket, std::string_view text) REQUIRES(state.tables.lock) {
    pending& entry = entry_of_locked(state.tables.message_save_list, socket);
    const std::size_t before = entry.text.size();
    if (!entry.text.empty()) {
        entry.text += '|';
    } else if (!state.tables.spare_texts.empty()) {
        entry.text = std::move(state.tables.spare_texts.back());
        state.tables.spare_texts.pop_back();
    }
    entry.text += text;
    count_text(state.tables, entry.text.size() - before);
    if (!entry.queued) {
        entry.queued = true;
        state.tables.queued_texts.push_back(socket);
    }
    pause_if_over_share_locked(state.tables, entry);
}

// Appends one read's text to the client's pending text, or lets the client leave with it
// when it has ended.
void apply_text_locked(server_state& state, receiver_buffers& buffers, int socket, std::string_view text,
                       bool closed) REQUIRES(state.tables.lock) {
    if (closed) {
        buffers.closing.push_back(depart_now_locked(state.tables, socket, text));
    } else if (!text.empty()) {
        append_locked(state, socket, text);
    }
}

// Closes the sockets of clients that left, each taken out of the epoll set first. A close
// alone takes a socket out only once nothing else holds it: while anything does (the
// acceptor still inside its epoll_ctl that added the socket, another process it was
// passed to), epoll would go on reporting it under a number that is no longer a client's,
// or is already the next client's, and the receiver would let that client leave too.
void close_departed(const server_state& state, std::vector<descriptor>& closing) {
    for (descriptor& socket : closing) {
        if (epoll_ctl(state.readiness.get(), EPOLL_CTL_DEL, socket.get(), nullptr) != 0) {
            fail("epoll_ctl (remove client)", errno);  // every client that leaves here is watched
        }
        socket.reset();
    }
    closing.clear();
}

// Once read texts are in the tables: they are no longer being read, the printer learns of
// them, and the sockets of the clients that left are closed.
void finish_applying(server_state& state, receiver_buffers& buffers, bool wake_printer) {
    state.tables.being_read.fetch_sub(std::exchange(buffers.reading.read_since_applied, 0));
    if (wake_printer) {
        state.tables.printer_wakeup.notify_one();
    }
    close_departed(state, buffers.closing);
}

void apply_client_texts(server_state& state, receiver_buffers& buffers) {
    bool wake_printer = false;
    {
        const checked_hold hold(state.tables.lock);
        wake_printer = nothing_queued_locked(state.tables) && !buffers.client_texts.empty();
        for (const client_text& got : buffers.client_texts) {
            const std::string_view text(buffers.reading.texts.data() + got.begin, got.end - got.begin);
            apply_text_locked(state, buffers, got.socket, text, got.closed);
        }
    }
    finish_applying(state, buffers, wake_printer);
}

// --- printer ---

// Once this much text has been written, the printer gives freed memory back to the
// system when it has had nothing to write for trim_when_idle: glibc keeps it otherwise.
// Not sooner, since during a flood the receiver would fault the same pages in again at
// its next read.
constexpr std::size_t trim_after = std::size_t{8} << 20;
constexpr auto trim_when_idle = std::chrono::milliseconds(100);
constexpr std::size_t spare_texts_kept = 64;
// The spares' room together: enough for a lone sender's text, which grows past its share
// by a read and so to a capacity of twice the share or more.
constexpr std::size_t spare_bytes_kept = std::size_t{2} << 20;
// Lines are written in batches of about this size, each in one call.
constexpr std::size_t console_batch = std::size_t{256} * 1024;
constexpr std::string_view info_level = "INFO";

// Keeps a few of the printed texts, emptied, for the receiver to fill again; a large one
// too, as a lone fast sender's text would otherwise be laid out on fresh pages each take.
void give_back_texts_locked(client_tables& tables, std::vector<output_job>& printed) REQUIRES(tables.lock) {
    std::size_t kept_bytes = 0;
    for (const std::string& spare : tables.spare_texts) {
        kept_bytes += spare.capacity();
    }
    for (output_job& job : printed) {
        if (tables.spare_texts.size() == spare_texts_kept) {
            return;
        }
        if (kept_bytes + job.text.capacity() <= spare_bytes_kept) {
            kept_bytes += job.text.capacity();
            job.text.clear();
            tables.spare_texts.push_back(std::move(job.text));
        }
    }
}

// The clients, by admission, whose queued jobs and texts a take holds. The printer walks
// the clients in admission order: a take holds all that is queued, and the takes after it
// what the clients after the last one written queued meanwhile, up to the last client
// admitted when the walk began, so that a client late in the order waits for the rest of
// one take rather than for the whole next one.
struct admission_range {
    std::uint64_t after = 0;
    std::uint64_t through = 0;
    bool holds(std::uint64_t admission) const { return admission > after && admission <= through; }
};

// Takes the queued texts of the clients in range, leaving their entries empty, and lets
// a paused client be read again; one found readable while paused is handed to the
// receiver. Returns whether the receiver is to be told of such clients: it has not yet
// taken any before them.
bool take_texts_locked(server_state& state, std::vector<output_job>& jobs, admission_range range)
    REQUIRES(state.tables.lock) {
    const bool none_resumed_before = state.tables.resumed.empty();
    std::vector<int>& queued = state.tables.queued_texts;
    std::size_t kept = 0;
    for (const int socket : queued) {
        const auto entry = state.tables.message_save_list.find(socket);
        if (entry == state.tables.message_save_list.end() || !entry->second.queued) {
            continue;  // departed since, or listed again after its socket number was reused
        }
        pending& taken = entry->second;
        if (!range.holds(taken.admission)) {
            queued[kept++] = socket;
            continue;
        }
        jobs.push_back({taken.admission, job_kind::text, entry_of_locked(state.tables.customer, socket).names,
                        std::exchange(taken.text, {})});
        taken.queued = false;
        taken.paused = false;
        if (std::exchange(taken.readable_while_paused, false)) {
            state.tables.resumed.push_back(socket);
        }
    }
    if (range.after == 0) {
        state.tables.texts_last_taken = queued.size() - kept;
    }
    queued.resize(kept);
    return none_resumed_before && !state.tables.resumed.empty();
}

void take_arrivals_and_departures_locked(client_tables& tables, std::vector<output_job>& jobs,
                                         admission_range range) REQUIRES(tables.lock) {
    const auto later =
        std::stable_partition(tables.queued_jobs.begin(), tables.queued_jobs.end(),
                              [&](const output_job& job) { return !range.holds(job.admission); });
    std::move(later, tables.queued_jobs.end(), std::back_inserter(jobs));
    tables.queued_jobs.erase(later, tables.queued_jobs.end());
}

// Takes what the clients in range have queued; returns whether the receiver is to be told
// of clients resumed.
bool take_range_locked(server_state& state, std::vector<output_job>& jobs, admission_range range)
    REQUIRES(state.tables.lock) {
    const bool resumed = take_texts_locked(state, jobs, range);
    take_arrivals_and_departures_locked(state.tables, jobs, range);
    return resumed;
}

bool printer_has_work_locked(const client_tables& tables) REQUIRES(tables.lock) {
    return !nothing_queued_locked(tables) || tables.all_departed;
}

// Waits until something is queued or, when trim_due, until nothing has been for
// trim_when_idle; returns whether the printer is idle then.
bool wait_for_jobs(client_tables& tables, checked_hold& hold, bool trim_due) REQUIRES(tables.lock) {
    const auto idle_until = std::chrono::steady_clock::now() + trim_when_idle;
    while (!printer_has_work_locked(tables)) {
        if (!trim_due) {
            tables.printer_wakeup.wait(hold.waitable());
        } else if (!tables.printer_wakeup.wait_until(hold.waitable(), idle_until)) {
            return !printer_has_work_locked(tables);
        }
    }
    return false;
}

// Takes what the clients after the walk's last written one queued meanwhile or, if none
// did, all that is queued once something is, in the order it is to be written. Returns
// whether this is the last take: a stop has let every client leave.
bool take_jobs(server_state& state, std::vector<output_job>& jobs, bool& trim_due, admission_range& walk) {
    bool last = false;
    bool resumed = false;
    {
        checked_hold hold(state.tables.lock);
        if (walk.after < walk.through && !state.tables.all_departed) {
            resumed = take_range_locked(state, jobs, walk);
        }
        if (jobs.empty()) {
            if (wait_for_jobs(state.tables, hold, trim_due)) {
                hold.let_go();
                malloc_trim(0);  // memory given back once idle, not during a flood
                hold.take_again();
                trim_due = false;
                wait_for_jobs(state.tables, hold, false);
            }
            walk = {0, state.tables.admissions};
            resumed = take_range_locked(state, jobs, walk);
        }
        last = state.tables.all_departed;
    }
    if (resumed) {
        state.clients_resumed.signal();
    }
    std::sort(jobs.begin(), jobs.end(), [](const output_job& a, const output_job& b) {
        if (a.at_stop != b.at_stop) {
            return b.at_stop;
        }
        return a.admission != b.admission ? a.admission < b.admission : a.kind < b.kind;
    });
    for (const output_job& job : jobs) {
        walk.after = std::max(walk.after, job.admission);
    }
    return last;
}

// Gives a written take's texts back: a few, emptied, as spares for the receiver, the
// rest to the allocator, outside the lock.
void release_printed(client_tables& tables, std::vector<output_job>& printed) {
    {
        const checked_hold hold(tables.lock);
        give_back_texts_locked(tables, printed);
    }
    printed.clear();
}

// How much more the printer writes, when a stop's time runs out (server_state::output_limit).
enum write_limit : int {
    write_all = 0,
    finish_the_line = 1,  // the line the output is taking, then no more
    write_no_more = 2,
};

constexpr std::string_view user_text = "用户";
constexpr std::string_view arrived_text = "进入";
constexpr std::string_view departed_text = "离开了...\n";

// Where a write stopped early left a batch: the end of the line it was in, and the received
// text in the batch's lines before that line and through it.
struct stop_point {
    std::size_t line_end;
    std::size_t text_before;
    std::size_t text_through;
};

// Builds a take's lines in batches of about console_batch bytes, each written in one
// call. The time stamp is read at the first stamped line of a batch, which is written
// within a millisecond of being built. When a stop's time runs out, the printer is called
// away from a write that the output holds up: it finishes the line in progress if the
// output takes it soon, so that the output ends with a whole line, and counts as written
// only the text of the whole lines that went out.
class line_batch {
public:
    line_batch(client_tables& tables, const std::atomic<int>& limit) : tables_(tables), limit_(limit) {}
    bool stopped_early() const { return stopped_early_; }
    void add_arrival(const client_names& names, std::size_t cost) {
        laid_out_.push_back({output_.size(), job_kind::arrival, &names, {}, false});
        append_log_line(output_, stamp_prefix(), {user_text, names.address, arrived_text});
        job_bytes_ += cost;
        flush_if_full();
    }
    void add_messages(const client_names& names, std::string_view text) {
        while (!stopped_early_) {
            const std::size_t begin = output_.size();
            const std::size_t next =
                append_message_lines(output_, stamp_prefix(), names.message_prefix, text, console_batch);
            laid_out_.push_back({begin, job_kind::text, &names, text.substr(0, next), next <= text.size()});
            text_bytes_ += std::min(next, text.size());
            if (next > text.size()) {
                flush_if_full();
                return;
            }
            flush();
            text.remove_prefix(next);
        }
    }
    void add_departure(const client_names& names, std::size_t cost) {
        job_bytes_ += cost;
        laid_out_.push_back({output_.size(), job_kind::departure, &names, {}, false});
        output_.append(user_text);
        output_.append(names.address);
        output_.append(departed_text);
        flush_if_full();
    }
    void flush() {
        if (stopped_early_) {
            return;
        }
        if (output_.size() > 0) {
            const std::string_view batch(output_.data(), output_.size());
            const console_write result = write_console_until(batch, limit_, finish_the_line);
            if (result.error != 0) {
                end_with_output_gone(result.error);
            }
            if (result.written < batch.size()) {
                stop_early_at(batch, result.written);
                return;
            }
            output_.clear();
        }
        laid_out_.clear();
        note_written(tables_, std::exchange(text_bytes_, 0), std::exchange(job_bytes_, 0));
        stamped_ = false;
    }

private:
    // What one call laid out in the batch, so that a write stopped early can tell where its lines end.
    struct laid_out {
        std::size_t begin;  // in output_
        job_kind kind;      // an arrival or departure is one line, text a line per piece
        const client_names* names;
        std::string_view text;  // the pieces laid out, with the bar after the last if any
        bool more_pieces;       // the piece after that bar is laid out later
    };

    void flush_if_full() {
        if (output_.size() >= console_batch) {
            flush();
        }
    }
    // "[ TIME ] [ INFO ]: ", the start of every log line of this batch.
    std::string_view stamp_prefix() {
        if (!stamped_) {
            stamp_prefix_ = log_line_start(clock_.now(), info_level);
            stamped_ = true;
        }
        return stamp_prefix_;
    }

    // Finishes the line in progress unless the output takes nothing more, then writes no more.
    void stop_early_at(std::string_view batch, std::size_t written) {
        const stop_point stop = find_stop_point(written);
        if (stop.line_end > written) {
            written +=
                write_console_until(batch.substr(written, stop.line_end - written), limit_, write_no_more)
                    .written;
        }
        note_written(tables_, written >= stop.line_end ? stop.text_through : stop.text_before, 0);
        stopped_early_ = true;
    }

    // The line of the batch that holds byte `written`, walking the lines as laid out.
    stop_point find_stop_point(std::size_t written) const {
        std::size_t text = 0;
        for (const laid_out& part : laid_out_) {
            std::size_t start = part.begin;
            if (part.kind != job_kind::text) {
                const std::size_t size =
                    part.kind == job_kind::arrival
                        ? stamp_prefix_.size() + user_text.size() + part.names->address.size() +
                              arrived_text.size() + 1
                        : user_text.size() + part.names->address.size() + departed_text.size();
                if (start + size > written) {
                    return {start < written ? start + size : start, text, text};
                }
                continue;
            }
            for (std::size_t at = 0;;) {
                const std::size_t bar = part.text.find('|', at);
                const std::size_t piece_end = bar == std::string_view::npos ? part.text.size() : bar;
                const std::size_t taken = std::min(piece_end + 1, part.text.size()) - at;
                const std::size_t end =
                    start + stamp_prefix_.size() + part.names->message_prefix.size() + (piece_end - at) + 1;
                if (end > written) {
                    return start < written ? stop_point{end, text, text + taken}
                                           : stop_point{start, text, text};
                }
                text += taken;
                start = end;
                at += taken;
                if (bar == std::string_view::npos || (at == part.text.size() && part.more_pieces)) {
                    break;
                }
            }
        }
        return {written, text, text};
    }

    client_tables& tables_;
    const std::atomic<int>& limit_;
    bool stopped_early_ = false;
    std::size_t text_bytes_ = 0;  // of received text, in the lines not yet written
    std::size_t job_bytes_ = 0;   // job_cost of the arrivals and departures in them
    time_stamp_clock clock_;
    bool stamped_ = false;
    std::string stamp_prefix_;
    output_buffer output_;
    std::vector<laid_out> laid_out_;  // since the last write
};

void print_job(const output_job& job, line_batch& lines) {
    if (job.kind == job_kind::arrival) {
        lines.add_arrival(*job.names, job_cost(job));
    }
    if (!job.text.empty()) {
        lines.add_messages(*job.names, job.text);
    }
    if (job.kind == job_kind::departure) {
        lines.add_departure(*job.names, job_cost(job));
    }
}

// --- the stop ---
//
// SIGTERM, SIGINT and SIGHUP reach only the start-up thread, which begins the stop: the
// acceptor no longer waits for room, and is woken. Each worker then does its part in
// turn. The acceptor admits the connections already in the listener's queue, so that what
// they sent is written too (through the spare descriptor when no other is left), closes
// the listener, which refuses every later connection, and wakes the receiver. The
// receiver makes every client's socket refuse further data (refuse_data), so that what a
// socket holds is all that was acknowledged, reads each to the end, in admission order, and
// queues every client's departure to be written after all text (output_job::at_stop). The
// printer writes it all, in the usual order, and tells the start-up thread, which ends the
// process by the signal that stopped it, after saying on the error stream how much
// received text was not written, if any (text_not_written: what the server still holds
// or its reads have in hand, and what the clients' sockets held when closed).
//
// A stop takes stop_time_limit at most. When the output holds the printer up that long,
// the start-up thread interrupts its write (interrupt_printer): the printer
// finishes the line in progress if the output takes it within line_grace, counts only the
// whole lines that went out (line_batch::stop_early_at) and writes no more; the figure gets the
// last error_stream_patience. A second stop signal cuts the stop short the same way.

// A stop writes what was received for at most this long, then ends the server anyway.
constexpr auto stop_time_limit = std::chrono::seconds(5);
// At a stop, the connections already in the listener's queue are admitted, this many at most.
constexpr int admitted_at_stop = 2 * listen_backlog;

// The stop signals, taken by the start-up thread.

// SIGTERM, SIGINT and SIGHUP stop the server in order. One that was ignored when the
// server started, as nohup ignores SIGHUP, stays ignored. They are blocked before any
// worker exists, so that only the start-up thread takes them, through a signalfd.
descriptor take_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&stop_signals, number);
        }
    }
    if (const int error = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); error != 0) {
        fail("pthread_sigmask", error);
    }
    descriptor signals(signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (signals.get() < 0) {
        fail("signalfd", errno);
    }
    return signals;
}

int next_stop_signal(const descriptor& signals) {
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t got = read(signals.get(), &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
        if (got < 0 && errno != EINTR) {
            fail("read (signalfd)", errno);
        }
    }
}

// What the acceptor and the receiver both do at a stop.

// A socket filter that drops every TCP segment carrying data, before TCP sees it: the
// data is never acknowledged, so the client knows it was not received. Segments without
// data (acknowledgements, a bare FIN, a reset) pass, and the connection closes in order.
// It sees the segment from its TCP header: the data offset, in 32-bit words, is the high
// half of byte 12.
constexpr std::array<sock_filter, 8> drop_data_code{{
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 12),
    BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 2),
    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x3c),  // the header's length in bytes
    BPF_STMT(BPF_MISC | BPF_TAX, 0),
    BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
    BPF_JUMP(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 1),  // longer than its header: it carries data
    BPF_STMT(BPF_RET | BPF_K, 0),
    BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
}};

// At a stop: the socket takes no more data, so that what it holds is all it will ever
// have received, and reading it to the end loses nothing that was acknowledged.
// A failure is told once: it would be the same for every client.
void refuse_data(int socket) {
    static std::atomic_flag told = ATOMIC_FLAG_INIT;
    sock_fprog program{drop_data_code.size(), const_cast<sock_filter*>(drop_data_code.data())};
    if (setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 &&
        !told.test_and_set()) {
        report_error("setsockopt (refuse data at a stop)", errno);
    }
}

// Waits until no segment that passed a socket's filter before refuse_data is still on its
// way into the socket: each is handled within one read-side section of the kernel's RCU,
// and a global memory barrier waits for every such section to end.
void wait_for_data_in_flight() {
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0) != 0) {
        report_error("membarrier", errno);
    }
}

// At a stop, once the socket takes no more data (refuse_data): reads all it holds, so
// that a client that keeps sending cannot hold the stop up. Hands each read's text to
// take(text, closed), and last the U+FFFD of a character split by the end, if any.
template <typename Take>
void read_socket_to_its_end(client_tables& tables, text_reader& reader, int socket, Take&& take) {
    const std::size_t unread = unread_in_socket(socket);
    for (std::size_t taken = 0;;) {
        wait_for_room(tables);
        const client_text got = read_client(tables, reader, socket, 0);
        take(std::string_view(reader.texts.data() + got.begin, got.end - got.begin), got.closed);
        if (got.closed) {
            return;
        }
        taken += got.bytes_read;
        if (got.bytes_read == 0 || taken >= unread) {
            break;
        }
    }
    reader.repaired.clear();
    finish_utf8(reader.utf8_carries[static_cast<std::size_t>(socket)], reader.repaired);
    if (!reader.repaired.empty()) {
        take(std::string_view(reader.repaired), false);
    }
}

// The acceptor's part.

// The spare is given up and taken again around one accept (accept_through_spare). The
// descriptor it frees goes to that accept, because during a stop no other thread of the
// server opens a descriptor: the receiver and the printer only close them, and the
// start-up thread has told the service manager of the stop before it began. In a process whose
// other threads open files or sockets at any time, the same trick could hand the
// descriptor to one of them instead.
descriptor open_spare_descriptor() {
    return descriptor(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Queues the lines of a connection taken in and let go at a stop: its arrival and text
// now, its departure with every other client's; left is what its socket held at the end.
void queue_accepted_through_spare(server_state& state, std::shared_ptr<const client_names> names,
                                  std::string text, std::size_t left) {
    client_tables& tables = state.tables;
    {
        const checked_hold hold(tables.lock);
        const std::uint64_t admission = ++tables.admissions;
        count_text(tables, text.size());
        queue_job_locked(tables, tables.queued_jobs, {admission, job_kind::arrival, names, std::move(text)});
        queue_job_locked(tables, tables.spare_departures,
                         {admission, job_kind::departure, std::move(names), {}, true});
        tables.left_in_sockets += left;
    }
    tables.printer_wakeup.notify_one();
}

// At a stop, with no descriptor left for another client: a connection in the listener's
// queue is taken in through the spare descriptor, what it holds is read at once and
// queued with its arrival, and it leaves. The acceptor reads it itself, since the
// receiver never learns of it. Returns 0, or the error of the accept.
int accept_through_spare(server_state& state, text_reader& reader) {
    state.spare.reset();
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    descriptor socket(accept4(state.listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
    const int error = socket.get() < 0 ? errno : 0;
    if (error == 0) {
        refuse_data(socket.get());
        std::string text;
        read_socket_to_its_end(state.tables, reader, socket.get(), [&](std::string_view read, bool) {
            if (!text.empty() && !read.empty()) {
                text += '|';
            }
            text += read;
        });
        queue_accepted_through_spare(state, names_of(peer), std::move(text), unread_in_socket(socket.get()));
        state.tables.being_read.fetch_sub(std::exchange(reader.read_since_applied, 0));
    }
    socket.reset();
    state.spare = open_spare_descriptor();
    return error;
}

// Connections still in the listener's queue are reset when it closes, with what their
// clients sent: the error stream says how many.
void report_left_in_queue(int listener) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked > 0) {
        write_error_stream("server: stopped with " + std::to_string(info.tcpi_unacked) +
                           " connections in the listen queue not taken in\n");
    }
}

// At a stop: admits the connections already in the listener's queue, so that what they
// sent is written too, then closes the listener, which refuses new connections from then
// on. Out of descriptors, it takes them in one at a time through the spare.
void stop_admitting(server_state& state) {
    text_reader reader;
    for (int i = 0; i < admitted_at_stop; ++i) {
        int error = admit_next(state);
        if (error == EMFILE || error == ENFILE) {
            error = accept_through_spare(state, reader);
        }
        if (error != 0 && !passes_by_itself(error)) {
            break;
        }
    }
    report_left_in_queue(state.listener.get());
    state.listener = descriptor();
    state.spare = descriptor();  // needed no more, and free for whatever the stop needs next
}

// The receiver's part.

std::vector<int> sockets_by_admission_locked(const client_tables& tables) REQUIRES(tables.lock) {
    std::vector<std::pair<std::uint64_t, int>> clients;
    clients.reserve(tables.message_save_list.size());
    for (const auto& [socket, entry] : tables.message_save_list) {
        clients.emplace_back(entry.admission, socket);
    }
    std::sort(clients.begin(), clients.end());
    std::vector<int> sockets;
    sockets.reserve(clients.size());
    for (const auto& client : clients) {
        sockets.push_back(client.second);
    }
    return sockets;
}

// At a stop: reads what an admitted client's socket holds into its pending text.
void read_held_by_client(server_state& state, receiver_buffers& buffers, int socket) {
    read_socket_to_its_end(state.tables, buffers.reading, socket, [&](std::string_view text, bool closed) {
        bool wake_printer = false;
        {
            const checked_hold hold(state.tables.lock);
            wake_printer = nothing_queued_locked(state.tables);
            apply_text_locked(state, buffers, socket, text, closed);
        }
        finish_applying(state, buffers, wake_printer);
    });
}

// At a stop, once no client can be admitted any more: reads what every client has sent,
// in admission order, then lets them all leave.
void depart_all(server_state& state, receiver_buffers& buffers) {
    client_tables& tables = state.tables;
    std::vector<int> sockets;
    {
        const checked_hold hold(tables.lock);
        sockets = sockets_by_admission_locked(tables);
    }
    for (const int socket : sockets) {
        refuse_data(socket);
    }
    if (!sockets.empty()) {
        wait_for_data_in_flight();
    }
    for (const int socket : sockets) {
        read_held_by_client(state, buffers, socket);
    }
    {
        const checked_hold hold(tables.lock);
        for (const int socket : sockets_by_admission_locked(tables)) {
            buffers.closing.push_back(depart_at_stop_locked(tables, socket));
        }
        std::move(tables.spare_departures.begin(), tables.spare_departures.end(),
                  std::back_inserter(tables.queued_jobs));
        tables.spare_departures.clear();
        tables.all_departed = true;
    }
    tables.printer_wakeup.notify_one();
    close_departed(state, buffers.closing);
}

// The start-up thread's part.

// Received text that the end of a stop leaves unwritten: what the server holds and its
// reads have in hand, what the clients' sockets hold, and what they held when closed. Of
// a batch that the printer stopped writing early, only the whole lines that went out are
// counted as written (line_batch::stop_early_at). The clients' sockets refuse data first, so
// that nothing acknowledged after the count is lost uncounted when the process ends.
std::size_t text_not_written(server_state& state) {
    client_tables& tables = state.tables;
    const checked_hold hold(tables.lock);
    for (const auto& [socket, entry] : tables.customer) {
        refuse_data(socket);
    }
    if (!tables.customer.empty()) {
        wait_for_data_in_flight();
    }
    std::size_t left = tables.unwritten.load() + tables.being_read.load() + tables.left_in_sockets;
    for (const auto& [socket, entry] : tables.customer) {
        left += unread_in_socket(socket);
    }
    return left;
}

[[noreturn]] void end_by_signal(int number) {
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    std::_Exit(128 + number);
}

// What ended a wait of the start-up thread during a stop.
enum class stop_news { printed_all, printer_stopped_early, second_signal, time_up };

// Waits until the printer has written everything, it has stopped writing when called
// away, a second signal comes or `until`; a second signal's number goes into number.
stop_news wait_during_stop(server_state& state, const descriptor& signals, int& number,
                           std::chrono::steady_clock::time_point until) {
    std::array<pollfd, 3> watched{{{signals.get(), POLLIN, 0},
                                   {state.printed_all.get(), POLLIN, 0},
                                   {state.printer_stopped_early.get(), POLLIN, 0}}};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int ready =
            poll(watched.data(), watched.size(), static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            fail("poll (stop)", errno);
        }
        if (watched[0].revents != 0) {
            number = next_stop_signal(signals);
            return stop_news::second_signal;
        }
        if (watched[1].revents != 0 || watched[2].revents != 0) {
            return watched[1].revents != 0 ? stop_news::printed_all : stop_news::printer_stopped_early;
        }
        if (ready == 0) {
            return stop_news::time_up;
        }
    }
}

// Tells the printer how much more to write and interrupts its write, again every 10 ms,
// since it may only be about to enter the write, until it has stopped, until or other news.
stop_news interrupt_printer(server_state& state, pthread_t printer, write_limit how,
                            const descriptor& signals, int& number,
                            std::chrono::steady_clock::time_point until) {
    state.output_limit = how;
    for (;;) {
        if (const int error = pthread_kill(printer, interrupt_signal()); error != 0 && error != ESRCH) {
            fail("pthread_kill (printer)", error);
        }
        const auto soon = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        const stop_news news = wait_during_stop(state, signals, number, soon);
        if (news != stop_news::time_up || std::chrono::steady_clock::now() >= until) {
            return news;
        }
    }
}

// The acceptor waits for room no more, since it has the listener's queue to take in, and
// is woken.
void begin_stop(server_state& state) {
    state.tables.stopping = true;
    { const checked_hold hold(state.tables.lock); }
    state.tables.room_for_text.notify_all();
    state.admission_stop.signal();
}

// A stop's last moments: this long for the printer to finish the line the output is
// taking when the time runs out, as long for it to stop if that line does not go out,
// then error_stream_patience for the figure of text not written.
constexpr auto line_grace = std::chrono::milliseconds(200);

// Waits until the printer has written everything, a second signal comes or the time is
// up, then ends the server by the last signal, so that its exit status tells which. When
// the time runs out, the printer is interrupted (finish_the_line, then write_no_more) and
// the figure follows; after a second signal, the printer is interrupted at once and the
// figure goes out only if the error stream takes it at once (it may be the stalled
// output itself).
[[noreturn]] void finish_stop(server_state& state, const descriptor& signals, int number, pthread_t printer) {
    const auto figure_from = std::chrono::steady_clock::now() + stop_time_limit - error_stream_patience;
    stop_news news = wait_during_stop(state, signals, number, figure_from - 2 * line_grace);
    if (news == stop_news::time_up) {
        news = interrupt_printer(state, printer, finish_the_line, signals, number, figure_from - line_grace);
    }
    if (news == stop_news::time_up) {
        news = interrupt_printer(state, printer, write_no_more, signals, number, figure_from);
    }
    if (news == stop_news::second_signal) {
        interrupt_printer(state, printer, write_no_more, signals, number,
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    }
    if (const std::size_t left = text_not_written(state); left > 0) {
        write_error_stream(
            "server: stopped with " + std::to_string(left) + " bytes of received text not written\n",
            news == stop_news::second_signal ? std::chrono::milliseconds(0) : error_stream_patience);
    }
    end_by_signal(number);
}

// --- the workers ---
//
// Each worker's loop, and what it does once a stop reaches it.

// Admits clients until a stop begins, then takes in the listener's queue and closes it.
void acceptusees(server_state& state) {
    auto last_report = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (;;) {
        wait_for_room(state.tables, waiter::acceptor);
        if (wait_for_connection(state) || accept_waiting(state, last_report)) {
            break;
        }
    }
    stop_admitting(state);
    state.reception_stop.signal();
}

// Reads the clients until the acceptor has closed the listener, then lets them all leave.
// With clients listed as readable it only looks for news, without waiting.
void message_save(server_state& state) {
    receiver_buffers buffers;
    for (bool stop = false; !stop;) {
        wait_for_room(state.tables);
        const int ready = epoll_wait(state.readiness.get(), buffers.events.data(), events_per_wait,
                                     buffers.readable.empty() ? -1 : 0);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("epoll_wait", errno);
        }
        stop = note_reported(state, buffers, ready);
        choose_pass(state, buffers);
        read_pass(state, buffers);
        apply_client_texts(state, buffers);
    }
    depart_all(state, buffers);
}

// Writes every take until the one that holds every departure of a stop, or until stopped early.
void out_put_message(server_state& state) {
    std::vector<output_job> jobs;
    line_batch lines(state.tables, state.output_limit);
    std::size_t written_since_trim = 0;
    bool trim_due = false;
    admission_range walk;
    for (bool last = false; !last;) {
        last = take_jobs(state, jobs, trim_due, walk);
        for (const output_job& job : jobs) {
            print_job(job, lines);
            written_since_trim += job.text.size();
        }
        lines.flush();
        if (lines.stopped_early()) {
            state.printer_stopped_early.signal();
            return;
        }
        release_printed(state.tables, jobs);
        if (written_since_trim >= trim_after) {
            trim_due = true;
            written_since_trim = 0;
        }
    }
    state.printed_all.signal();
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

// With SIGXFSZ at its default, a file size limit (ulimit -f, LimitFSIZE=) would kill the
// server in the middle of a line. Ignored, the write fails with EFBIG, which is waited out
// like a full disk.
void ignore_file_size_signal() {
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        fail("signal (SIGXFSZ)", errno);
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

// The descriptor table is grown at start-up to this many slots at most (8 bytes each).
constexpr rlim_t descriptor_table_bound = 1 << 17;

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

// When standard output is a pipe or a socket (the journal's stream is one), the receiver
// also waits for its error or hang-up, which comes when the reader on the other end has
// gone (see note_reported). The stop event is in the same set.
void watch_output_and_stop(const server_state& state) {
    if (!watch(state, state.reception_stop.get(), EPOLLIN)) {
        fail("epoll_ctl (stop event)", errno);
    }
    struct stat output {};
    if (fstat(STDOUT_FILENO, &output) != 0 || !(S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode))) {
        return;
    }
    if (!watch(state, STDOUT_FILENO, 0)) {  // errors and hang-ups are always reported
        report_error("epoll_ctl (standard output)", errno);
    }
}

// Edge-triggered: each take that resumes clients is reported once, and the event is never read.
void watch_resumed_clients(const server_state& state) {
    if (!watch(state, state.clients_resumed.get(), EPOLLIN | EPOLLET)) {
        fail("epoll_ctl (resumed clients)", errno);
    }
}

// Ends the server when it cannot listen, naming the call that failed.
[[noreturn]] void fail_to_listen(std::string_view call) {
    fail("cannot listen on port " + std::to_string(listen_port) + ": " + std::string(call), errno);
}

// TCP keepalive on every client, so that a client that vanished without a word (its path
// cut, its machine gone, a balancer failed over) leaves: the server never sends, so
// nothing else would ever fail. After keepalive_idle without traffic the kernel probes;
// keepalive_probes probes unanswered keepalive_interval apart end the connection, and the
// read that follows fails with ETIMEDOUT: a vanished client leaves 110 s after its last
// packet, and an idle one's path sees a packet every 60 s, well inside the 4 and 5.8
// minute idle time-outs of common NAT gateways and cloud load balancers, which would
// otherwise forget the connection. An idle client that answers the probes stays.
constexpr int keepalive_idle_seconds = 60;
constexpr int keepalive_interval_seconds = 10;
constexpr int keepalive_probes = 5;

// Set on the listener, keepalive is set on every connection it accepts, without a system call each.
void set_keepalive(const descriptor& listener) {
    const int on = 1;
    if (setsockopt(listener.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(listener.get(), IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds,
                   sizeof keepalive_idle_seconds) != 0 ||
        setsockopt(listener.get(), IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_seconds,
                   sizeof keepalive_interval_seconds) != 0 ||
        setsockopt(listener.get(), IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof keepalive_probes) !=
            0) {
        fail_to_listen("setsockopt (keepalive)");
    }
}

// Non-blocking, so that the acceptor can wait for a connection and a stop at once.
// SO_REUSEADDR lets a server started again at once bind while the connections of the one
// before wait out TIME_WAIT; a second server beside a running one still fails to bind.
descriptor open_listener() {
    descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        fail_to_listen("socket");
    }
    const int reuse = 1;
    if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        fail_to_listen("setsockopt (SO_REUSEADDR)");
    }
    set_keepalive(listener);
    sockaddr_in local_addr{};
    local_addr.sin_family = AF_INET;
    local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    local_addr.sin_port = htons(listen_port);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&local_addr), sizeof local_addr) != 0) {
        fail_to_listen("bind");
    }
    if (listen(listener.get(), listen_backlog) != 0) {
        fail_to_listen("listen");
    }
    return listener;
}

// A worker's exception (memory that ran out) ends the process with its message.
void run_worker(void (*worker)(server_state&), server_state& state) {
    try {
        worker(state);
    } catch (const std::exception& error) {
        fail_with(error);
    }
}

// Starts the workers in the order receiver, acceptor, printer and returns at once.
std::vector<std::jthread> start_workers(server_state& state) {
    std::vector<std::jthread> workers;
    try {
        workers.emplace_back([&state] { run_worker(message_save, state); });
        workers.emplace_back([&state] { run_worker(acceptusees, state); });
        workers.emplace_back([&state] { run_worker(out_put_message, state); });
        // Named, so that per-thread views (top -H, perf) tell the workers apart.
        pthread_setname_np(workers[0].native_handle(), "receiver");
        pthread_setname_np(workers[1].native_handle(), "acceptor");
        pthread_setname_np(workers[2].native_handle(), "printer");
    } catch (const std::system_error& error) {
        fail("cannot start a worker thread", error.code().value());  // the workers never end
    }
    return workers;
}

// The service manager's readiness protocol (sd_notify(3)): under systemd, in a unit of
// Type=notify, NOTIFY_SOCKET names a datagram socket, and "READY=1" sent there once the
// server listens makes `systemctl start` return then, and fail when the server cannot
// listen. Written here in a few lines rather than taken from libsystemd, so that the
// server builds and runs the same where systemd is not. A failure only costs the notice.
class service_manager {
public:
    // Reads NOTIFY_SOCKET while the start-up thread is the only thread.
    service_manager() {
        const char* path = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): one thread yet
        if (path == nullptr || (path[0] != '/' && path[0] != '@') ||
            std::strlen(path) >= sizeof address_.sun_path) {
            return;
        }
        address_.sun_family = AF_UNIX;
        std::strcpy(address_.sun_path, path);
        if (path[0] == '@') {
            address_.sun_path[0] = '\0';  // an abstract socket
        }
        size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path));
    }

    void tell(std::string_view state) const {
        if (size_ == 0) {
            return;
        }
        const descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (socket.get() < 0 || sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(&address_), size_) < 0) {
            report_error("the service manager's notification socket", errno);
        }
    }

private:
    sockaddr_un address_{};
    socklen_t size_ = 0;
};

// Waits for a stop signal and carries the stop out. An exception ends the process at
// once, since unwinding would wait for workers that never end.
[[noreturn]] void serve_until_stopped(server_state& state, const descriptor& signals, pthread_t printer,
                                      const service_manager& manager) {
    try {
        manager.tell("READY=1");
        const int number = next_stop_signal(signals);
        manager.tell("STOPPING=1");
        begin_stop(state);
        finish_stop(state, signals, number, printer);
    } catch (const std::exception& error) {
        fail_with(error);
    }
}

}  // namespace

// The process entry: the tables start empty, the listener is made, then start_workers
// does what a start-up routine returning at once would do. The entry then waits for a
// stop signal, since returning from it would end the process, and stops the workers.
int main() {
    try {
        take_interrupt_signal();
        open_standard_descriptors();
        ignore_file_size_signal();
        grow_descriptor_table(raise_open_file_limit());
        enlarge_output_pipe();
        const descriptor signals = take_stop_signals();
        server_state state;
        state.listener = open_listener();
        state.spare = open_spare_descriptor();
        state.readiness = descriptor(epoll_create1(EPOLL_CLOEXEC));
        if (state.spare.get() < 0 || state.readiness.get() < 0) {
            fail(state.spare.get() < 0 ? "open (/dev/null)" : "epoll_create1", errno);
        }
        watch_output_and_stop(state);
        watch_resumed_clients(state);
        const service_manager manager;
        std::vector<std::jthread> workers = start_workers(state);
        serve_until_stopped(state, signals, workers[2].native_handle(), manager);
    } catch (const std::exception& error) {
        fail_with(error);
    }
}
