// Load generator and driver: runs the server and its peers with standard output on a pipe,
// drives each through the same loopback scenarios and prints one table of figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

// Ends the benchmark at once: it has no state worth saving, and other threads may run.
[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::_Exit(1);
}

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// --- the process under test, and what its standard output carries ---

// Counts what comes through the pipe; the reader thread writes, the driver reads.
struct output_counters {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> lines{0};
    std::atomic<std::uint64_t> arrivals{0};
    std::atomic<std::uint64_t> departures{0};
    std::atomic<std::uint64_t> letters{0};  // bytes a-z: only payload carries them
    std::atomic<std::uint64_t> letter_sum{0};
    std::atomic<steady::rep> stall_until{0};  // the reader stops reading until then
    std::vector<std::atomic<steady::rep>> token_seen = std::vector<std::atomic<steady::rep>>(100000);
};

const std::string arrival_tail = "进入\n";
const std::string departure_tail = "离开了...\n";

class target_process {
public:
    target_process(std::string name, std::vector<std::string> argv) : name_(std::move(name)) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            give_up("pipe2 failed");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            std::vector<char*> args;
            for (std::string& arg : argv) {
                args.push_back(arg.data());
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        reader_ = std::thread([this] { read_output(); });
        scanner_ = std::thread([this] { scan_output(); });
        pthread_setname_np(reader_.native_handle(), "reader");
        pthread_setname_np(scanner_.native_handle(), "scanner");
    }
    ~target_process() {
        // Stopped with connections still open, the target would end them first and leave
        // TIME_WAIT on port 8001, which would keep the next target from binding it.
        const auto deadline = steady::now() + 10s;
        while (has_connections() && steady::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reader_.join();
        scanner_.join();
        close(out_);
    }
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }
    output_counters& counters() { return counters_; }

    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 13; ++i) {
            fields >> field;
        }
        double user = 0;
        double system = 0;
        fields >> user >> system;
        return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    long status_kib(const char* key) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(key, 0) == 0) {
                return std::stol(line.substr(std::strlen(key)));
            }
        }
        return -1;
    }
    int open_descriptors() const {
        std::error_code error;
        const std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid_) + "/fd", error);
        return error ? -1 : static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
    }
    bool has_connections() const {
        std::ifstream table("/proc/" + std::to_string(pid_) + "/net/tcp");
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // Local port 8001 (hex 1F41), state ESTABLISHED (01) or CLOSE_WAIT (08).
            if (local.size() > 5 && local.substr(local.size() - 5) == ":1F41" &&
                (state == "01" || state == "08")) {
                return true;
            }
        }
        return false;
    }
    bool listening() const {
        std::ifstream table("/proc/" + std::to_string(pid_) + "/net/tcp");
        for (std::string line; std::getline(table, line);) {
            if (line.find(" 00000000:1F41 00000000:0000 0A ") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    void read_output();
    void scan_output();
    void scan(const char* data, std::size_t size);

    std::string name_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::thread scanner_;
    // The reader only drains the pipe, as fast as a plain `server > file` would, and hands
    // full buffers to the scanner through these; an empty buffer marks the end.
    std::mutex chunks_lock_;
    std::condition_variable chunks_changed_;
    std::deque<std::vector<char>> full_;
    std::vector<std::vector<char>> spare_;
    output_counters counters_;
    std::string tail_ = std::string(16, ' ');  // the last 16 bytes of the last chunk
};

void target_process::read_output() {
    constexpr std::size_t chunk_size = 1 << 20;
    for (int i = 0; i < 16; ++i) {
        spare_.emplace_back(chunk_size);
    }
    for (;;) {
        const steady::rep until = counters_.stall_until.load();
        if (until > steady::now().time_since_epoch().count()) {
            std::this_thread::sleep_until(steady::time_point(steady::duration(until)));
        }
        std::vector<char> buffer;
        {
            std::unique_lock hold(chunks_lock_);
            chunks_changed_.wait(hold, [&] { return !spare_.empty(); });
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
        buffer.resize(chunk_size);
        const ssize_t got = read(out_, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            const std::lock_guard hold(chunks_lock_);
            spare_.push_back(std::move(buffer));
            continue;
        }
        buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        const bool ended = got <= 0;
        {
            const std::lock_guard hold(chunks_lock_);
            full_.push_back(std::move(buffer));
        }
        chunks_changed_.notify_all();
        if (ended) {
            return;
        }
    }
}

void target_process::scan_output() {
    for (;;) {
        std::vector<char> buffer;
        {
            std::unique_lock hold(chunks_lock_);
            chunks_changed_.wait(hold, [&] { return !full_.empty(); });
            buffer = std::move(full_.front());
            full_.pop_front();
        }
        if (buffer.empty()) {
            return;
        }
        scan(buffer.data(), buffer.size());
        {
            const std::lock_guard hold(chunks_lock_);
            spare_.push_back(std::move(buffer));
        }
        chunks_changed_.notify_all();
    }
}

void target_process::scan(const char* data, std::size_t size) {
    const std::string_view chunk(data, size);
    std::uint64_t letters = 0;
    std::uint64_t sum = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // Blocks small enough for 32-bit sums, so that the loop vectorizes well.
    for (std::size_t block = 0; block < size; block += 65536) {
        std::uint32_t block_letters = 0;
        std::uint32_t block_sum = 0;
        const std::size_t end = std::min(size, block + 65536);
        for (std::size_t i = block; i < end; ++i) {
            const unsigned char byte = bytes[i];
            const bool letter = static_cast<unsigned char>(byte - 'a') < 26;
            block_letters += letter;
            block_sum += letter ? byte : 0;
        }
        letters += block_letters;
        sum += block_sum;
    }
    // Lines are told apart by their ends; the previous chunk's tail completes the first.
    const std::string joint = tail_ + std::string(chunk.substr(0, std::min<std::size_t>(size, 16)));
    const auto line_end = [&](std::size_t newline) {
        if (newline >= 16) {
            return chunk.substr(newline - 16, 17);
        }
        return std::string_view(joint).substr(tail_.size() + newline + 1 - 17, 17);
    };
    std::uint64_t lines = 0;
    std::uint64_t arrivals = 0;
    std::uint64_t departures = 0;
    for (const char* at = data;
         (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(data + size - at))));
         ++at) {
        ++lines;
        const std::string_view end = line_end(static_cast<std::size_t>(at - data));
        arrivals += end.ends_with(arrival_tail);
        departures += end.ends_with(departure_tail);
    }
    const auto now = steady::now().time_since_epoch().count();
    const auto find_tokens = [&](std::string_view text) {
        for (std::size_t at = text.find('Q'); at != std::string_view::npos && at + 8 < text.size();
             at = text.find('Q', at + 1)) {
            if (text[at + 8] != 'Q') {
                continue;
            }
            const std::size_t token = std::strtoul(std::string(text.substr(at + 1, 7)).c_str(), nullptr, 10);
            if (token < counters_.token_seen.size() && counters_.token_seen[token].load() == 0) {
                counters_.token_seen[token] = now;
            }
        }
    };
    find_tokens(joint);
    find_tokens(chunk);
    tail_ = std::string(16 - std::min<std::size_t>(size, 16), ' ') +
            std::string(chunk.substr(size - std::min<std::size_t>(size, 16)));
    counters_.arrivals += arrivals;
    counters_.departures += departures;
    counters_.letters += letters;
    counters_.letter_sum += sum;
    counters_.lines += lines;
    counters_.bytes += size;
}

// --- clients ---

void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A connected client socket from 127.0.0.(2 + n / 20000), so that many clients do not
// run out of source ports; -1 if it did not connect in time.
int connect_client(unsigned n, bool blocking = true) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) {
        return -1;
    }
    const int no_port = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port, sizeof no_port);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + n / 20000);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(8001);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Ends a connection with RST, so that thousands of them leave no TIME_WAIT behind.
void reset_client(int fd) {
    const linger abort_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    close(fd);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = steady::now() + timeout;
    while (!condition()) {
        if (steady::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The kernel's count of connections dropped because a listen queue was full.
long listen_overflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0) {
            continue;
        }
        std::istringstream name_fields(names);
        std::istringstream value_fields(values);
        for (std::string name, value; name_fields >> name && value_fields >> value;) {
            if (name == "ListenOverflows") {
                return std::stol(value);
            }
        }
    }
    return 0;
}

// Opens count clients that say one word and then stay idle; waits until the target has
// admitted them (arrival lines for the server, the accept queue drained for the others).
// The word matters: a client whose handshake was dropped from the full listen queue
// (backlog 120) is only taken in when it sends something.
std::vector<int> open_idle_clients(target_process& target, unsigned count, bool announces) {
    std::vector<int> clients;
    const std::uint64_t arrivals_before = target.counters().arrivals;
    for (unsigned i = 0; i < count; ++i) {
        const int fd = connect_client(i, false);
        if (fd >= 0) {
            clients.push_back(fd);
        }
    }
    for (const int fd : clients) {
        pollfd connected{fd, POLLOUT, 0};
        poll(&connected, 1, 5000);
        send(fd, "hi", 2, MSG_NOSIGNAL);
    }
    if (announces) {
        wait_until([&] { return target.counters().arrivals - arrivals_before >= clients.size(); }, 60s);
    } else {
        std::this_thread::sleep_for(500ms);
    }
    return clients;
}

void close_clients(std::vector<int>& clients) {
    for (const int fd : clients) {
        reset_client(fd);
    }
    clients.clear();
}

// --- scenarios ---

struct figures {
    std::vector<std::string> order;
    std::map<std::string, std::string> cells;
    std::map<std::string, double> values;
    void set(const std::string& key, double value, const char* format = "%.3g") {
        char text[64];
        std::snprintf(text, sizeof text, format, value);
        note(key, text);
        values[key] = value;
    }
    void note(const std::string& key, const std::string& text) {
        if (cells.count(key) == 0) {
            order.push_back(key);
        }
        cells[key] = text;
    }
};

double idle_cpu(target_process& target, std::chrono::milliseconds period) {
    const double before = target.cpu_seconds();
    const auto start = steady::now();
    std::this_thread::sleep_for(period);
    return (target.cpu_seconds() - before) / seconds_since(start);
}

struct latency_result {
    double p50 = 0, p99 = 0, max = 0;
    unsigned lost = 0;
};

latency_result measure_latency(target_process& target, unsigned messages, unsigned& next_token) {
    const int fd = connect_client(999999, true);
    const int no_delay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    std::this_thread::sleep_for(100ms);
    std::vector<std::pair<unsigned, steady::rep>> sent;
    for (unsigned i = 0; i < messages; ++i) {
        const unsigned token = next_token++;
        char text[16];
        std::snprintf(text, sizeof text, "Q%07uQ", token);
        const auto at = steady::now().time_since_epoch().count();
        send_all(fd, text);
        sent.emplace_back(token, at);
        std::this_thread::sleep_for(2ms);
    }
    wait_until([&] { return target.counters().token_seen[sent.back().first].load() != 0; }, 5s);
    std::this_thread::sleep_for(50ms);
    reset_client(fd);
    latency_result result;
    std::vector<double> micros;
    for (const auto& [token, at] : sent) {
        const steady::rep seen = target.counters().token_seen[token].load();
        if (seen == 0) {
            ++result.lost;
            continue;
        }
        micros.push_back(std::chrono::duration<double, std::milli>(steady::duration(seen - at)).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        result.p50 = micros[micros.size() / 2];
        result.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        result.max = micros.back();
    }
    return result;
}

struct flood_plan {
    unsigned clients = 64;
    std::size_t bytes_per_client = 16u << 20;
};

std::string flood_payload(std::size_t size) {
    std::string payload;
    payload.reserve(size + 100);
    for (unsigned piece = 0; payload.size() < size; ++piece) {
        for (unsigned i = 0; i < 99; ++i) {
            payload += static_cast<char>('a' + (piece * 7 + i) % 26);
        }
        payload += '|';
    }
    return payload;
}

struct flood_result {
    double seconds = 0;
    double megabytes_per_second = 0;
    double lines_per_second = 0;
    bool complete = false;
    long peak_rss_kib = 0;
};

flood_result run_flood(target_process& target, const flood_plan& plan, bool announces,
                       std::chrono::milliseconds stall = 0ms) {
    const std::string payload = flood_payload(plan.bytes_per_client);
    std::uint64_t letters = 0;
    std::uint64_t sum = 0;
    for (const char c : payload) {
        if (c != '|') {
            ++letters;
            sum += static_cast<unsigned char>(c);
        }
    }
    output_counters& counters = target.counters();
    const std::uint64_t letters_before = counters.letters;
    const std::uint64_t sum_before = counters.letter_sum;
    const std::uint64_t lines_before = counters.lines;
    const std::uint64_t departures_before = counters.departures;
    std::vector<int> clients;
    for (unsigned i = 0; i < plan.clients; ++i) {
        clients.push_back(connect_client(i, true));
    }
    if (announces) {
        wait_until([&] { return counters.arrivals >= plan.clients; }, 10s);
    }
    const auto start = steady::now();
    if (stall > 0ms) {
        counters.stall_until = (start + 200ms + stall).time_since_epoch().count();
    }
    std::atomic<bool> done = false;
    flood_result result;
    std::thread memory_watch([&] {
        while (!done) {
            result.peak_rss_kib = std::max(result.peak_rss_kib, target.status_kib("VmRSS:"));
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::thread> senders;
    for (const int fd : clients) {
        senders.emplace_back([fd, &payload] {
            pthread_setname_np(pthread_self(), "sender");
            send_all(fd, payload);
            close(fd);
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    const std::uint64_t expected_letters = letters * plan.clients;
    result.complete = wait_until(
        [&] {
            return counters.letters - letters_before >= expected_letters &&
                   (!announces || counters.departures - departures_before >= plan.clients);
        },
        300s);
    result.seconds = seconds_since(start);
    done = true;
    memory_watch.join();
    result.complete = result.complete && counters.letters - letters_before == expected_letters &&
                      counters.letter_sum - sum_before == sum * plan.clients;
    result.megabytes_per_second = static_cast<double>(payload.size() * plan.clients) / 1e6 / result.seconds;
    result.lines_per_second = static_cast<double>(counters.lines - lines_before) / result.seconds;
    return result;
}

// Connections per second of clients that connect, send one message and close, with
// every line of them out. The clients end first and so keep the TIME_WAIT states, on
// many source addresses.
double run_churn(target_process& target, unsigned threads, unsigned per_thread, bool announces, int& leaked) {
    output_counters& counters = target.counters();
    const int descriptors_before = target.open_descriptors();
    const std::uint64_t departures_before = counters.departures;
    const std::uint64_t letters_before = counters.letters;
    const std::string message = "churn";
    const auto start = steady::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (unsigned i = 0; i < per_thread; ++i) {
                const int fd = connect_client(t * per_thread + i, true);
                if (fd < 0) {
                    continue;
                }
                send_all(fd, message);
                // Each client waits for the target to close its end after the message,
                // so that the clients in flight stay within the listen backlog.
                shutdown(fd, SHUT_WR);
                pollfd closed{fd, POLLIN, 0};
                char byte;
                while (poll(&closed, 1, 5000) > 0 && read(fd, &byte, 1) > 0) {
                }
                close(fd);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const std::uint64_t total = static_cast<std::uint64_t>(threads) * per_thread;
    wait_until(
        [&] {
            return announces ? counters.departures - departures_before >= total
                             : counters.letters - letters_before >= total * message.size();
        },
        120s);
    const double rate = static_cast<double>(total) / seconds_since(start);
    wait_until([&] { return target.open_descriptors() <= descriptors_before; }, 5s);
    leaked = target.open_descriptors() - descriptors_before;
    return rate;
}

struct options {
    std::vector<std::string> server = {"build/server"};
    std::vector<std::string> floor = {"build/bench/floor"};
    bool quick = false;
    bool peers = true;
    std::string only;  // one scenario: idle, admission, flood, churn or stall
    bool runs(const char* scenario) const { return only.empty() || only == scenario; }
};

bool ncat_installed() {
    for (const char* directory : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        if (access((std::string(directory) + "ncat").c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

bool port_free() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8001);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

std::unique_ptr<target_process> start_target(const std::string& name, const std::vector<std::string>& argv) {
    if (!wait_until(port_free, 90s)) {
        give_up("port 8001 stays busy");
    }
    auto target = std::make_unique<target_process>(name, argv);
    if (!wait_until([&] { return target->listening(); }, 10s)) {
        give_up(("the " + name + " does not listen on port 8001").c_str());
    }
    return target;
}

figures run_all(const std::string& name, const std::vector<std::string>& argv, bool announces,
                unsigned client_cap, const options& opt) {
    std::fprintf(stderr, "bench: %s\n", name.c_str());
    figures f;
    const unsigned many = std::min(opt.quick ? 1000u : 10000u, client_cap);
    const std::string many_note = many < 10000 && !opt.quick ? " (" + std::to_string(many) + ")" : "";
    unsigned next_token = 0;
    auto target = start_target(name, argv);
    const auto period = opt.quick ? 500ms : 2000ms;

    const long rss_empty = target->status_kib("VmRSS:");
    for (const unsigned idle : {0u, 1000u, 10000u}) {
        if (!opt.runs("idle")) {
            break;
        }
        if (idle == 0) {
            f.set("idle cpu s/s, 0 clients", idle_cpu(*target, period), "%.4f");
        }
        const unsigned count = std::min(idle, many);
        std::vector<int> clients = open_idle_clients(*target, count, announces);
        if (idle == 10000) {
            f.set("idle cpu s/s, 10k clients" + many_note, idle_cpu(*target, period), "%.4f");
            const long rss_many = target->status_kib("VmRSS:");
            f.set("rss KiB per idle client" + many_note, static_cast<double>(rss_many - rss_empty) / count,
                  "%.2f");
        }
        const latency_result latency = measure_latency(*target, opt.quick ? 200 : 1000, next_token);
        const std::string label = std::to_string(idle / 1000) + "k idle" + (idle > count ? many_note : "");
        f.set("latency p50 ms, " + label, latency.p50, "%.3f");
        f.set("latency p99 ms, " + label, latency.p99, "%.3f");
        f.set("latency max ms, " + label, latency.max, "%.3f");
        if (latency.lost > 0) {
            f.note("latency lost, " + label, std::to_string(latency.lost));
        }
        close_clients(clients);
        std::this_thread::sleep_for(200ms);
    }
    target.reset();

    target = start_target(name, argv);
    if (announces && opt.runs("admission")) {
        const long overflows_before = listen_overflows();
        const auto start = steady::now();
        std::vector<int> clients = open_idle_clients(*target, many, true);
        f.set("admission s, " + std::to_string(many) + " at once", seconds_since(start), "%.3f");
        f.set("admission listen overflows", static_cast<double>(listen_overflows() - overflows_before),
              "%.0f");
        if (target->counters().arrivals < clients.size()) {
            f.note("admission not admitted", std::to_string(clients.size() - target->counters().arrivals));
        }
        close_clients(clients);
        wait_until([&] { return target->counters().departures >= many; }, 30s);
    }
    flood_plan plan;
    if (opt.quick) {
        plan.bytes_per_client = 1u << 20;
    }
    if (opt.runs("flood")) {
        const flood_result flood = run_flood(*target, plan, announces);
        f.set("flood MB/s", flood.megabytes_per_second, "%.0f");
        f.set("flood lines/s (M)", flood.lines_per_second / 1e6, "%.2f");
        f.note("flood complete", flood.complete ? "yes" : "NO");
        f.set("flood peak rss MiB", static_cast<double>(flood.peak_rss_kib) / 1024, "%.1f");
    }
    if (opt.runs("churn")) {
        int leaked = 0;
        const double churn = run_churn(*target, 8, opt.quick ? 500 : 5000, announces, leaked);
        f.set("churn conn/s", churn, "%.0f");
        f.set("churn fds left", leaked, "%.0f");
    }
    if (opt.runs("stall")) {
        const flood_result stalled = run_flood(*target, plan, announces, opt.quick ? 1s : 5s);
        f.set("stalled flood peak rss MiB", static_cast<double>(stalled.peak_rss_kib) / 1024, "%.1f");
        f.note("stalled flood complete", stalled.complete ? "yes" : "NO");
    }
    f.set("peak rss MiB", static_cast<double>(target->status_kib("VmHWM:")) / 1024, "%.1f");
    return f;
}

void print_table(const std::vector<std::pair<std::string, figures>>& columns) {
    std::vector<std::string> rows;
    for (const auto& [name, f] : columns) {
        for (const std::string& key : f.order) {
            if (std::find(rows.begin(), rows.end(), key) == rows.end()) {
                rows.push_back(key);
            }
        }
    }
    std::printf("%-36s", "figure");
    for (const auto& column : columns) {
        std::printf(" %12s", column.first.c_str());
    }
    for (std::size_t i = 1; i < columns.size(); ++i) {
        std::printf(" %12s", ("server/" + columns[i].first).c_str());
    }
    std::printf("\n");
    const figures& server = columns.front().second;
    for (const std::string& row : rows) {
        std::printf("%-36s", row.c_str());
        for (const auto& column : columns) {
            const auto cell = column.second.cells.find(row);
            std::printf(" %12s", cell == column.second.cells.end() ? "n/a" : cell->second.c_str());
        }
        for (std::size_t i = 1; i < columns.size(); ++i) {
            const auto a = server.values.find(row);
            const auto b = columns[i].second.values.find(row);
            if (a != server.values.end() && b != columns[i].second.values.end() && b->second != 0) {
                std::printf(" %12.2f", a->second / b->second);
            } else {
                std::printf(" %12s", "");
            }
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            opt.quick = true;
        } else if (arg == "--no-peers") {
            opt.peers = false;
        } else if (arg == "--only" && i + 1 < argc) {
            opt.only = argv[++i];
        } else if (arg == "--server" && i + 1 < argc) {
            opt.server = {argv[++i]};
        } else if (arg == "--floor" && i + 1 < argc) {
            opt.floor = {argv[++i]};
        } else {
            std::fprintf(stderr,
                         "usage: bench [--quick] [--no-peers] [--only idle|admission|flood|churn|stall] "
                         "[--server PATH] [--floor PATH]\n");
            return 2;
        }
    }
    raise_descriptor_limit();
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::pair<std::string, figures>> columns;
    columns.emplace_back("server", run_all("server", opt.server, true, 100000, opt));
    if (opt.peers) {
        columns.emplace_back("floor", run_all("floor", opt.floor, false, 100000, opt));
    }
    if (opt.peers && ncat_installed()) {
        columns.emplace_back("ncat",
                             run_all("ncat", {"ncat", "-lk", "-m", "1000", "8001"}, false, 1000, opt));
    } else if (opt.peers) {
        std::fprintf(stderr, "bench: ncat is not installed; its column is left out\n");
    }
    print_table(columns);
    // Leave port 8001 usable for whatever runs next.
    if (!port_free()) {
        std::fprintf(stderr, "bench: waiting for port 8001 to be free\n");
        wait_until(port_free, 90s);
    }
}
