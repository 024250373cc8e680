// The benchmark's scenarios: idle clients, latency, floods, steady load and churn over loopback.
#include "scenarios.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// A client socket from 127.0.0.(2 + n / 20000), so that many clients do not run out of
// source ports; -1 if the connection failed at once.
int connect_client(unsigned n, bool blocking) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) {
        return -1;
    }
    const int no_port = 1;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + n / 20000);
    const sockaddr_in server = port_8001_at(INADDR_LOOPBACK);
    if (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port, sizeof no_port) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
         errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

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

struct letters_of {
    std::uint64_t count = 0;
    std::uint64_t sum = 0;
};

letters_of count_letters(const std::string& text) {
    letters_of letters;
    for (const char c : text) {
        if (c >= 'a' && c <= 'z') {
            ++letters.count;
            letters.sum += static_cast<unsigned char>(c);
        }
    }
    return letters;
}

latency_result summarize(std::vector<double> millis, unsigned lost) {
    latency_result result;
    result.lost = lost;
    std::sort(millis.begin(), millis.end());
    if (!millis.empty()) {
        result.p50 = millis[millis.size() / 2];
        result.p90 = millis[millis.size() * 9 / 10];
        result.p99 = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
        result.max = millis.back();
    }
    return result;
}

int latency_client() {
    const int fd = connect_client(999999, true);
    if (fd < 0) {
        give_up("the latency client cannot connect");
    }
    if (!set_no_delay(fd)) {
        give_up("TCP_NODELAY failed");
    }
    std::this_thread::sleep_for(100ms);  // admitted before the first token
    return fd;
}

bool send_token(int fd, unsigned token) {
    char text[16];
    std::snprintf(text, sizeof text, "Q%07uQ", token);
    return send_all(fd, text);
}

double millis_between(steady::rep from, steady::rep to) {
    return std::chrono::duration<double, std::milli>(steady::duration(to - from)).count();
}

// Sends tokens every 2 ms until `until` says stop, then waits for the last one to be read.
latency_result send_tokens(target_process& target, unsigned& next_token, const std::function<bool()>& until) {
    const int fd = latency_client();
    std::vector<std::pair<unsigned, steady::rep>> sent;
    while (!until() && next_token < target.counters().token_seen.size()) {
        const unsigned token = next_token++;
        const auto at = steady::now().time_since_epoch().count();
        if (!send_token(fd, token)) {
            break;
        }
        sent.emplace_back(token, at);
        std::this_thread::sleep_for(2ms);
    }
    if (!sent.empty()) {
        wait_until([&] { return target.counters().token_seen[sent.back().first].load() != 0; }, 5s);
    }
    std::this_thread::sleep_for(50ms);
    reset_connection(fd);
    std::vector<double> millis;
    unsigned lost = 0;
    for (const auto& [token, at] : sent) {
        const steady::rep seen = target.counters().token_seen[token].load();
        if (seen == 0) {
            ++lost;
        } else {
            millis.push_back(millis_between(at, seen));
        }
    }
    return summarize(std::move(millis), lost);
}

// Sends payload on every one of sockets without blocking on any.
void send_payloads(std::vector<pollfd> sockets, const std::string& payload) {
    std::vector<std::size_t> sent(sockets.size(), 0);
    std::size_t open = sockets.size();
    const auto deadline = steady::now() + 300s;
    for (bool first = true; open > 0; first = false) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            pollfd& socket = sockets[i];
            if (socket.fd < 0 || (!first && socket.revents == 0)) {
                continue;
            }
            while (sent[i] < payload.size()) {
                const ssize_t n = send(socket.fd, payload.data() + sent[i], payload.size() - sent[i],
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                }
                if (n < 0 && errno != EINTR) {
                    std::fprintf(stderr, "bench: a flood client's send failed\n");
                    sent[i] = payload.size();
                }
                sent[i] += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
            if (sent[i] == payload.size()) {
                socket.fd = -1;
                --open;
            }
        }
        if (open > 0 && (steady::now() > deadline ||
                         (poll(sockets.data(), sockets.size(), 1000) < 0 && errno != EINTR))) {
            give_up("the flood clients cannot send");
        }
    }
}

// A few threads keep all clients busy, as many flooders would, without a thread each.
void send_floods(const std::vector<int>& clients, const std::string& payload) {
    const std::size_t threads = std::min<std::size_t>(clients.size(), 8);
    std::vector<std::thread> senders;
    for (std::size_t t = 0; t < threads; ++t) {
        std::vector<pollfd> sockets;
        for (std::size_t i = t; i < clients.size(); i += threads) {
            sockets.push_back({clients[i], POLLOUT, 0});
        }
        senders.emplace_back([sockets = std::move(sockets), &payload]() mutable {
            pthread_setname_np(pthread_self(), "sender");
            send_payloads(std::move(sockets), payload);
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
}

// What the output held when a flood began.
struct flood_start {
    std::uint64_t letters, letter_sum, lines, bytes, departures;
};

struct flood_setup {
    std::string payload;  // of each client
    letters_of letters;   // in the payload
    std::vector<int> clients;
    flood_start before;
    steady::rep last_payload_at = 0;  // when the read that brought the last letter returned
};

flood_setup set_up_flood(target_process& target, const flood_plan& plan, bool announces) {
    flood_setup setup;
    setup.payload = flood_payload(plan.total_bytes / plan.clients);
    setup.letters = count_letters(setup.payload);
    const output_counters& counters = target.counters();
    setup.before = {counters.letters, counters.letter_sum, counters.lines, counters.bytes,
                    counters.departures};
    const std::uint64_t arrivals_before = counters.arrivals;
    for (unsigned i = 0; i < plan.clients; ++i) {
        const int fd = connect_client(i, true);
        if (fd < 0) {
            give_up("a flood client cannot connect");
        }
        setup.clients.push_back(fd);
    }
    if (announces) {
        wait_until([&] { return counters.arrivals - arrivals_before >= plan.clients; }, 30s);
    }
    return setup;
}

// Sends the flood with a light client and a watch on memory beside it; returns when it
// started, once every payload letter is out and the clients have gone. The clients end
// with RST once the target has read everything, so that no connection is left in
// TIME_WAIT on port 8001, whichever side would have closed first.
steady::time_point drive_flood(target_process& target, const flood_plan& plan, bool announces,
                               flood_setup& setup, unsigned& next_token, flood_result& result) {
    output_counters& counters = target.counters();
    std::atomic<bool> done = false;
    std::thread light_client(
        [&] { result.light_client = send_tokens(target, next_token, [&] { return done.load(); }); });
    std::this_thread::sleep_for(150ms);  // the light client is admitted after the flooders
    const auto start = steady::now();
    if (plan.stall > 0ms) {
        counters.stall_until = (start + 200ms + plan.stall).time_since_epoch().count();
    }
    std::thread memory_watch([&] {
        while (!done) {
            result.peak_rss_kib = std::max(result.peak_rss_kib, target.status_kib("VmRSS:"));
            std::this_thread::sleep_for(20ms);
        }
    });
    send_floods(setup.clients, setup.payload);
    result.complete = wait_until(
        [&] { return counters.letters - setup.before.letters >= setup.letters.count * plan.clients; }, 300s,
        1ms);
    setup.last_payload_at = counters.last_byte_at;
    close_clients(setup.clients);
    if (announces) {
        result.complete &=
            wait_until([&] { return counters.departures - setup.before.departures >= plan.clients; }, 30s);
    }
    done = true;
    memory_watch.join();
    light_client.join();
    return start;
}

void summarize_flood(const output_counters& counters, const flood_plan& plan, const flood_setup& setup,
                     steady::time_point start, flood_result& result) {
    result.seconds =
        std::chrono::duration<double>(steady::duration(setup.last_payload_at) - start.time_since_epoch())
            .count();
    result.complete = result.complete &&
                      counters.letters - setup.before.letters == setup.letters.count * plan.clients &&
                      counters.letter_sum - setup.before.letter_sum == setup.letters.sum * plan.clients;
    const double payload_bytes = static_cast<double>(setup.payload.size() * plan.clients);
    result.payload_megabytes_per_second = payload_bytes / 1e6 / result.seconds;
    result.output_megabytes_per_second =
        static_cast<double>(counters.bytes - setup.before.bytes) / 1e6 / result.seconds;
    result.lines_per_second = static_cast<double>(counters.lines - setup.before.lines) / result.seconds;
}

// Sends a message round the clients at the plan's rate until stop, catching up every
// millisecond; counts the sends that did not go out whole.
void pace_messages(const std::vector<int>& clients, const load_plan& plan, const std::atomic<bool>& stop,
                   std::atomic<unsigned>& failed) {
    std::string message;
    for (std::size_t i = 0; i < plan.message_size; ++i) {
        message += static_cast<char>('a' + i % 26);
    }
    const double rate = plan.messages_per_second * static_cast<double>(clients.size());
    const auto start = steady::now();
    std::uint64_t sent = 0;
    std::size_t next = 0;
    while (!stop) {
        for (const auto due = static_cast<std::uint64_t>(seconds_since(start) * rate); sent < due; ++sent) {
            if (send(clients[next], message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(message.size())) {
                ++failed;
            }
            next = (next + 1) % clients.size();
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Runs threads of clients that connect, send message and close; returns how many failed.
unsigned churn_clients(unsigned threads, unsigned per_thread, const std::string& message) {
    std::atomic<unsigned> failed = 0;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (unsigned i = 0; i < per_thread; ++i) {
                const int fd = connect_client(t * per_thread + i, true);
                if (fd < 0 || !send_all(fd, message)) {
                    ++failed;
                    if (fd >= 0) {
                        close(fd);
                    }
                    continue;
                }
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
    return failed;
}

}  // namespace

double idle_cpu(target_process& target, std::chrono::milliseconds period) {
    const double before = target.cpu_seconds();
    const auto start = steady::now();
    std::this_thread::sleep_for(period);
    return (target.cpu_seconds() - before) / seconds_since(start);
}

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
        if (poll(&connected, 1, 5000) != 1 || send(fd, "hi", 2, MSG_NOSIGNAL) != 2) {
            std::fprintf(stderr, "bench: an idle client of %s did not connect\n", target.name().c_str());
        }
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
        reset_connection(fd);
    }
    clients.clear();
}

latency_result measure_latency(target_process& target, unsigned tokens, unsigned& next_token) {
    const unsigned last = next_token + tokens;
    return send_tokens(target, next_token, [&] { return next_token >= last; });
}

latency_result measure_lone_latency(target_process& target, unsigned tokens, unsigned& next_token) {
    const int fd = latency_client();
    const auto& seen = target.counters().token_seen;
    std::vector<double> millis;
    unsigned lost = 0;
    for (unsigned i = 0; i < tokens && next_token < seen.size(); ++i) {
        const unsigned token = next_token++;
        const auto at = steady::now().time_since_epoch().count();
        if (!send_token(fd, token)) {
            give_up("the latency client's send failed");
        }
        // The pause comes first: a waiter that polled meanwhile would wake the machine.
        std::this_thread::sleep_for(5ms);
        if (wait_until([&] { return seen[token].load() != 0; }, 1s)) {
            millis.push_back(millis_between(at, seen[token].load()));
        } else {
            ++lost;
        }
    }
    reset_connection(fd);
    return summarize(std::move(millis), lost);
}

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

flood_result run_flood(target_process& target, const flood_plan& plan, bool announces, unsigned& next_token) {
    flood_setup setup = set_up_flood(target, plan, announces);
    flood_result result;
    const steady::time_point start = drive_flood(target, plan, announces, setup, next_token, result);
    summarize_flood(target.counters(), plan, setup, start, result);
    return result;
}

load_result run_load(target_process& target, const load_plan& plan, bool announces, unsigned& next_token) {
    std::vector<int> clients = open_idle_clients(target, plan.clients, announces);
    std::atomic<bool> stop = false;
    std::atomic<unsigned> failed = 0;
    load_result result;
    std::thread light_client(
        [&] { result.light_client = send_tokens(target, next_token, [&] { return stop.load(); }); });
    std::thread pacer([&] { pace_messages(clients, plan, stop, failed); });
    std::this_thread::sleep_for(plan.settle);
    const double cpu_before = target.cpu_seconds();
    const std::uint64_t letters_before = target.counters().letters;
    const auto start = steady::now();
    std::this_thread::sleep_for(plan.period);
    const double cpu = target.cpu_seconds() - cpu_before;
    const double messages = static_cast<double>(target.counters().letters - letters_before) /
                            static_cast<double>(plan.message_size);
    const double seconds = seconds_since(start);
    stop = true;
    pacer.join();
    light_client.join();
    if (failed > 0) {
        std::fprintf(stderr, "bench: %u messages to %s did not go out whole\n", failed.load(),
                     target.name().c_str());
    }
    result.achieved_messages_per_second = messages / seconds;
    result.cpu_seconds_per_million = messages > 0 ? cpu / messages * 1e6 : 0;
    close_clients(clients);
    return result;
}

// The clients end first and so keep the TIME_WAIT states, on many source addresses.
churn_result run_churn(target_process& target, unsigned threads, unsigned per_thread, bool announces) {
    output_counters& counters = target.counters();
    const int descriptors_before = target.open_descriptors();
    const std::uint64_t departures_before = counters.departures;
    const std::uint64_t letters_before = counters.letters;
    const std::string message = "churn";
    const auto start = steady::now();
    const unsigned failed = churn_clients(threads, per_thread, message);
    if (failed > 0) {
        std::fprintf(stderr, "bench: %u churn clients of %s failed to connect or send\n", failed,
                     target.name().c_str());
    }
    const std::uint64_t total = static_cast<std::uint64_t>(threads) * per_thread - failed;
    wait_until(
        [&] {
            return announces ? counters.departures - departures_before >= total
                             : counters.letters - letters_before >= total * message.size();
        },
        120s);
    churn_result result;
    result.connections_per_second = static_cast<double>(total) / seconds_since(start);
    wait_until([&] { return target.open_descriptors() <= descriptors_before; }, 5s);
    result.descriptors_left = target.open_descriptors() - descriptors_before;
    return result;
}
