// The benchmark's scenarios: idle clients, latency, floods and churn over loopback.
#include "scenarios.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "process_probe.h"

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
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(8001);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port, sizeof no_port) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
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
        result.p99 = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
        result.max = millis.back();
    }
    return result;
}

// Sends tokens every 2 ms until `until` says stop, then waits for the last one to be read.
latency_result send_tokens(target_process& target, unsigned& next_token, const std::function<bool()>& until) {
    const int fd = connect_client(999999, true);
    if (fd < 0) {
        give_up("the latency client cannot connect");
    }
    const int no_delay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    std::this_thread::sleep_for(100ms);  // admitted before the first token
    std::vector<std::pair<unsigned, steady::rep>> sent;
    while (!until() && next_token < target.counters().token_seen.size()) {
        const unsigned token = next_token++;
        char text[16];
        std::snprintf(text, sizeof text, "Q%07uQ", token);
        const auto at = steady::now().time_since_epoch().count();
        if (!send_all(fd, text)) {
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
            millis.push_back(std::chrono::duration<double, std::milli>(steady::duration(seen - at)).count());
        }
    }
    return summarize(std::move(millis), lost);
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
    const std::string payload = flood_payload(plan.bytes_per_client);
    const letters_of letters = count_letters(payload);
    output_counters& counters = target.counters();
    const std::uint64_t letters_before = counters.letters;
    const std::uint64_t sum_before = counters.letter_sum;
    const std::uint64_t lines_before = counters.lines;
    const std::uint64_t bytes_before = counters.bytes;
    const std::uint64_t departures_before = counters.departures;
    std::vector<int> clients;
    for (unsigned i = 0; i < plan.clients; ++i) {
        const int fd = connect_client(i, true);
        if (fd < 0) {
            give_up("a flood client cannot connect");
        }
        clients.push_back(fd);
    }
    if (announces) {
        wait_until([&] { return counters.arrivals >= plan.clients; }, 10s);
    }
    std::atomic<bool> done = false;
    flood_result result;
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
    std::vector<std::thread> senders;
    for (const int fd : clients) {
        senders.emplace_back([fd, &payload] {
            pthread_setname_np(pthread_self(), "sender");
            if (!send_all(fd, payload)) {
                std::fprintf(stderr, "bench: a flood client's send failed\n");
            }
            close(fd);
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    const std::uint64_t expected_letters = letters.count * plan.clients;
    result.complete = wait_until(
        [&] {
            return counters.letters - letters_before >= expected_letters &&
                   (!announces || counters.departures - departures_before >= plan.clients);
        },
        300s);
    const steady::time_point last_byte{steady::duration(counters.last_byte_at.load())};
    result.seconds = std::chrono::duration<double>(last_byte - start).count();
    done = true;
    memory_watch.join();
    light_client.join();
    result.complete = result.complete && counters.letters - letters_before == expected_letters &&
                      counters.letter_sum - sum_before == letters.sum * plan.clients;
    const double payload_bytes = static_cast<double>(payload.size() * plan.clients);
    result.payload_megabytes_per_second = payload_bytes / 1e6 / result.seconds;
    result.output_megabytes_per_second =
        static_cast<double>(counters.bytes - bytes_before) / 1e6 / result.seconds;
    result.lines_per_second = static_cast<double>(counters.lines - lines_before) / result.seconds;
    return result;
}

// The clients end first and so keep the TIME_WAIT states, on many source addresses.
double run_churn(target_process& target, unsigned threads, unsigned per_thread, bool announces, int& leaked) {
    output_counters& counters = target.counters();
    const int descriptors_before = target.open_descriptors();
    const std::uint64_t departures_before = counters.departures;
    const std::uint64_t letters_before = counters.letters;
    const std::string message = "churn";
    std::atomic<unsigned> failed = 0;
    const auto start = steady::now();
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
    if (failed > 0) {
        std::fprintf(stderr, "bench: %u churn clients of %s failed to connect or send\n", failed.load(),
                     target.name().c_str());
    }
    const std::uint64_t total = static_cast<std::uint64_t>(threads) * per_thread - failed;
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
