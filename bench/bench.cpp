// Benchmark driver: runs the server and its peers, each freshly started for every
// scenario and repetition, and prints one table of medians with their spread.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "scenarios.h"
#include "table.h"
#include "target.h"

namespace {

// A flood line of the server: stamp (34 bytes), "用户 " (7), "127.0.0.2:PORT" (15),
// " 发送信息至服务器: " (24), a 99-letter piece and the line break.
constexpr std::size_t flood_line_length = 180;

struct options {
    // By default those of the build the driver is part of (BUILD/bench/bench).
    std::string server;
    std::string floor;
    std::string formatter;
    std::string self;
    unsigned repetitions = 5;
    unsigned cores = 0;  // 0: all the driver may use
    bool quick = false;
    bool peers = true;
    std::vector<std::string> only;  // scenarios
    bool runs(const std::string& scenario) const {
        return only.empty() || std::find(only.begin(), only.end(), scenario) != only.end();
    }
    // How many clients "many idle clients" are.
    unsigned many() const { return quick ? 1000 : 10000; }
};

// 10000 as "10,000".
std::string grouped(unsigned n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            text += ',';
        }
        text += digits[i];
    }
    return text;
}

// A program under test and how it is driven.
struct target_program {
    std::string name;
    std::vector<std::string> argv;
    bool announces = false;        // writes arrival and departure lines
    unsigned client_cap = 100000;  // the most clients it holds at once
    bool formats = false;          // writes a line per piece, not the raw bytes
};

// Whether a target could listen on port 8001, as each does, with address reuse: what the
// last one left in TIME_WAIT does not count.
bool port_free() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    sockaddr_in address = port_8001_at(INADDR_ANY);
    const bool bound = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0 &&
                       bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

std::unique_ptr<target_process> start_target(const target_program& program,
                                             output_kind output = output_kind::pipe) {
    if (!wait_until(port_free, 90s)) {
        give_up("port 8001 stays busy");
    }
    auto target = std::make_unique<target_process>(program.name, program.argv, output);
    if (!wait_until([&] { return target->listening(); }, 10s)) {
        give_up("the " + program.name + " does not listen on port 8001");
    }
    return target;
}

// --- scenarios, each on a freshly started target ---

struct run_context {
    const target_program& program;
    const options& opt;
    figures& f;
    unsigned next_token = 0;
    // The clients of a row that names wanted clients: as many as the target holds.
    unsigned clients_for(unsigned wanted) const { return std::min(wanted, program.client_cap); }
    std::string note_for(unsigned wanted) const {
        return clients_for(wanted) < wanted ? " (" + std::to_string(clients_for(wanted)) + ")" : "";
    }
};

void idle_scenario(run_context& c) {
    auto target = start_target(c.program);
    const auto period = c.opt.quick ? 500ms : 1000ms;
    const unsigned tokens = c.opt.quick ? 100 : 500;
    const std::string many = grouped(c.opt.many());
    const std::string note = c.note_for(c.opt.many());
    const unsigned clients = c.clients_for(c.opt.many());
    const long rss_empty = target->status_kib("VmRSS:");
    c.f.set("cpu s/s, 0 clients", idle_cpu(*target, period), "%.4f");
    latency_result latency = measure_latency(*target, tokens, c.next_token);
    c.f.set("latency p50 ms, 0 idle", latency.p50, "%.3f");
    c.f.set("latency p99 ms, 0 idle", latency.p99, "%.3f");
    std::vector<int> idle = open_idle_clients(*target, clients, c.program.announces);
    c.f.set("cpu s/s, " + many + " clients", idle_cpu(*target, period), "%.4f", note);
    c.f.set("rss KiB per idle client",
            static_cast<double>(target->status_kib("VmRSS:") - rss_empty) / clients, "%.2f", note);
    latency = measure_latency(*target, tokens, c.next_token);
    c.f.set("latency p50 ms, " + many + " idle", latency.p50, "%.3f", note);
    c.f.set("latency p99 ms, " + many + " idle", latency.p99, "%.3f", note);
    close_clients(idle);
}

void admission_scenario(run_context& c) {
    if (!c.program.announces) {
        return;
    }
    auto target = start_target(c.program);
    const unsigned clients = c.clients_for(c.opt.many());
    const long overflows_before = listen_overflows();
    const auto start = steady::now();
    std::vector<int> idle = open_idle_clients(*target, clients, true);
    c.f.set("seconds, " + grouped(c.opt.many()) + " at once", seconds_since(start), "%.3f",
            c.note_for(c.opt.many()));
    c.f.set("listen overflows", static_cast<double>(listen_overflows() - overflows_before), "%.0f");
    c.f.check("all admitted", target->counters().arrivals >= idle.size());
    close_clients(idle);
    wait_until([&] { return target->counters().departures >= clients; }, 30s);
}

flood_plan plan_for(const options& opt, unsigned clients = 64) {
    flood_plan plan;
    plan.clients = clients;
    if (opt.quick) {
        plan.total_bytes = std::size_t{64} << 20;
    }
    return plan;
}

void flood_scenario(run_context& c) {
    auto target = start_target(c.program);
    const flood_result flood = run_flood(*target, plan_for(c.opt), c.program.announces, c.next_token);
    c.f.set("payload MB/s", flood.payload_megabytes_per_second, "%.0f");
    c.f.set("output MB/s", flood.output_megabytes_per_second, "%.0f");
    if (c.program.formats) {
        c.f.set("lines/s (M)", flood.lines_per_second / 1e6, "%.2f");
    }
    c.f.check("complete", flood.complete);
    c.f.set("peak rss MiB", static_cast<double>(flood.peak_rss_kib) / 1024, "%.1f");
    c.f.set("light client p50 ms", flood.light_client.p50, "%.3f");
    c.f.set("light client p99 ms", flood.light_client.p99, "%.3f");
}

void flooders_scenario(run_context& c) {
    for (const unsigned clients : {1u, 8u, 64u, 512u, 4096u}) {
        // With the light client, one more than the flooders.
        if (clients >= c.program.client_cap) {
            continue;
        }
        auto target = start_target(c.program);
        const flood_result flood =
            run_flood(*target, plan_for(c.opt, clients), c.program.announces, c.next_token);
        const std::string label = clients == 1 ? "1 client" : grouped(clients) + " clients";
        c.f.set("payload MB/s, " + label, flood.payload_megabytes_per_second, "%.0f");
        c.f.check("complete, " + label, flood.complete);
    }
}

void load_at(run_context& c, unsigned clients, double rate) {
    // The light client is one more.
    const unsigned held = std::min(clients, c.program.client_cap - 1);
    if (held < clients * 9 / 10) {
        return;
    }
    auto target = start_target(c.program);
    load_plan plan{.clients = held, .messages_per_second = rate};
    if (c.opt.quick) {
        plan.settle = 300ms;
        plan.period = 1500ms;
    }
    const load_result load = run_load(*target, plan, c.program.announces, c.next_token);
    const std::string label = grouped(clients) + " x " + std::to_string(static_cast<int>(rate)) + "/s: ";
    const std::string note = held < clients ? " (" + std::to_string(held) + ")" : "";
    c.f.set(label + "cpu s per M msgs", load.cpu_seconds_per_million, "%.2f", note);
    c.f.set(label + "msgs/s out (k)", load.achieved_messages_per_second / 1e3, "%.1f", note);
    c.f.set(label + "light p50 ms", load.light_client.p50, "%.3f", note);
    c.f.set(label + "light p90 ms", load.light_client.p90, "%.3f", note);
    c.f.set(label + "light p99 ms", load.light_client.p99, "%.3f", note);
}

void load_scenario(run_context& c) {
    load_at(c, 1000, 100);
    load_at(c, 10000, 5);
}

void lone_scenario(run_context& c) {
    auto target = start_target(c.program);
    const latency_result lone = measure_lone_latency(*target, c.opt.quick ? 50 : 500, c.next_token);
    c.f.set("p50 us", lone.p50 * 1000, "%.0f");
    c.f.set("p99 us", lone.p99 * 1000, "%.0f");
}

// A first run leaves the file's pages freed shortly before, as every timed run finds them.
void file_scenario(run_context& c) {
    for (const bool timed : {false, true}) {
        auto target = start_target(c.program, output_kind::file);
        const flood_result flood = run_flood(*target, plan_for(c.opt), c.program.announces, c.next_token);
        if (timed) {
            c.f.set("payload MB/s", flood.payload_megabytes_per_second, "%.0f");
            c.f.check("complete", flood.complete);
        }
    }
}

void churn_scenario(run_context& c) {
    auto target = start_target(c.program);
    const churn_result churn = run_churn(*target, 8, c.opt.quick ? 500 : 2500, c.program.announces);
    c.f.set("connections/s", churn.connections_per_second, "%.0f");
    c.f.set("descriptors left", churn.descriptors_left, "%.0f");
}

void stall_scenario(run_context& c) {
    auto target = start_target(c.program);
    flood_plan plan = plan_for(c.opt);
    plan.stall = c.opt.quick ? 1s : 5s;
    const flood_result stalled = run_flood(*target, plan, c.program.announces, c.next_token);
    c.f.set("peak rss MiB during it", static_cast<double>(stalled.peak_rss_kib) / 1024, "%.1f");
    c.f.check("complete", stalled.complete);
    c.f.set("peak rss MiB of the process", static_cast<double>(target->status_kib("VmHWM:")) / 1024, "%.1f");
}

struct scenario {
    const char* name;
    const char* title;
    void (*run)(run_context&);
};

const scenario scenarios[] = {
    {.name = "idle",
     .title = "idle clients: CPU, memory, a client's latency (token every 2 ms)",
     .run = idle_scenario},
    {.name = "admission",
     .title = "admission: clients connecting at once, each saying one word",
     .run = admission_scenario},
    {.name = "flood",
     .title = "flood: 64 clients x 1/64 of the total, a light client meanwhile",
     .run = flood_scenario},
    {.name = "flooders",
     .title = "flooders: the same total from 1 to 4,096 clients",
     .run = flooders_scenario},
    {.name = "load",
     .title = "everyday load: 80-byte messages at a fixed rate, a light client",
     .run = load_scenario},
    {.name = "lone", .title = "a lone message on an idle target, after 5 ms of quiet", .run = lone_scenario},
    {.name = "file",
     .title = "flood to a file in /dev/shm, after an untimed warm-up flood",
     .run = file_scenario},
    {.name = "churn",
     .title = "churn: 8 threads of clients that connect, send and close",
     .run = churn_scenario},
    {.name = "stall", .title = "stalled flood: output not read for a while", .run = stall_scenario},
};

void run_repetition(const target_program& program, const options& opt, figures& f) {
    std::fprintf(stderr, "bench: %s\n", program.name.c_str());
    run_context c{.program = program, .opt = opt, .f = f};
    for (const scenario& s : scenarios) {
        if (opt.runs(s.name)) {
            f.section = s.name;
            s.run(c);
        }
    }
}

// --- the output channel itself: a raw writer of flood-sized lines through the same reader ---

// Writes total bytes of flood-sized lines, 256 KiB at a time, with write or vmsplice.
// The vmsplice writer hands the same pages over again and again, which is sound here
// only because their content never changes; it shows what the reader can take.
int write_lines(std::size_t total, const std::string& method) {
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    constexpr std::size_t block = std::size_t{256} * 1024;
    std::vector<char> lines(block);
    for (std::size_t i = 0; i < block; ++i) {
        lines[i] = i % flood_line_length == flood_line_length - 1 ? '\n' : static_cast<char>('a' + i % 26);
    }
    for (std::size_t done = 0; done < total;) {
        const std::size_t size = std::min(block, total - done);
        iovec part{lines.data(), size};
        const ssize_t n = method == "vmsplice" ? vmsplice(STDOUT_FILENO, &part, 1, 0)
                                               : write(STDOUT_FILENO, lines.data(), size);
        if (n < 0 && errno != EINTR) {
            std::perror("bench: write lines");
            return 1;
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return 0;
}

double raw_writer_rate(const options& opt, const std::string& method) {
    const std::size_t total = opt.quick ? std::size_t{256} << 20 : std::size_t{2} << 30;
    target_process writer("pipe " + method, {opt.self, "--write-lines", std::to_string(total), method},
                          output_kind::pipe);
    if (!writer.wait_for_exit(120s) || !wait_until([&] { return writer.counters().bytes >= total; }, 10s)) {
        give_up("the raw writer did not finish");
    }
    const steady::time_point last_byte{steady::duration(writer.counters().last_byte_at.load())};
    return static_cast<double>(total) / 1e6 /
           std::chrono::duration<double>(last_byte - writer.started()).count();
}

void measure_pipe(const options& opt, figures& f) {
    std::fprintf(stderr, "bench: pipe\n");
    f.section = "flood";
    f.set("output MB/s", raw_writer_rate(opt, "write"), "%.0f");
    f.section = "driver";
    f.set("reader, vmsplice writer MB/s", raw_writer_rate(opt, "vmsplice"), "%.0f");
    f.set("scanner alone MB/s", scanner_megabytes_per_second(flood_line_length), "%.0f");
}

void print_table(const std::vector<column>& columns, const options& opt) {
    if (opt.repetitions == 1) {
        std::printf("one repetition");
    } else {
        std::printf("medians of %u repetitions [lowest-highest], targets in alternating order",
                    opt.repetitions);
    }
    std::printf("%s%s\n", opt.quick ? ", short (--quick)" : "",
                opt.cores > 0 ? (", pinned to " + std::to_string(opt.cores) + " cores").c_str() : "");
    for (const scenario& s : scenarios) {
        print_section(columns, s.name, s.title);
    }
    print_section(columns, "driver", "the driver's reader (raw vmsplice writer) and its scanner alone");
}

bool installed(const std::string& program) {
    for (const char* directory : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        if (access((directory + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<target_program> targets_of(const options& opt) {
    std::vector<target_program> targets = {
        {.name = "server", .argv = {opt.server}, .announces = true, .formats = true}};
    if (!opt.peers) {
        return targets;
    }
    targets.push_back({.name = "floor", .argv = {opt.floor}, .announces = true});
    targets.push_back({.name = "formatter", .argv = {opt.formatter}, .announces = true, .formats = true});
    // The forwarders hold at most 1,000 clients here (ncat's -m, and socat's process per
    // client): their cells of more clients say how many they held.
    const target_program forwarders[] = {
        {.name = "ncat", .argv = {"ncat", "-lk", "--recv-only", "-m", "1000", "8001"}, .client_cap = 1000},
        {.name = "socat",
         .argv = {"socat", "-u", "TCP-LISTEN:8001,fork,reuseaddr", "STDOUT"},
         .client_cap = 1000},
    };
    for (const target_program& forwarder : forwarders) {
        if (installed(forwarder.name)) {
            targets.push_back(forwarder);
        } else {
            std::fprintf(stderr, "bench: %s is not installed (apt-get install %s); its column is left out\n",
                         forwarder.name.c_str(), forwarder.name.c_str());
        }
    }
    return targets;
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> names;
    std::istringstream items(list);
    for (std::string name; std::getline(items, name, ',');) {
        names.push_back(name);
    }
    return names;
}

std::optional<options> parse(int argc, char** argv) {
    options opt;
    opt.self = argv[0];
    const std::filesystem::path parent = std::filesystem::path(opt.self).parent_path();
    const std::filesystem::path here = parent.empty() ? "." : parent;
    opt.server = (here / ".." / "server").string();
    opt.floor = (here / "floor").string();
    opt.formatter = (here / "formatter").string();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--quick") {
            opt.quick = true;
            opt.repetitions = 1;
        } else if (arg == "--no-peers") {
            opt.peers = false;
        } else if (arg == "--only" && has_value) {
            opt.only = split(argv[++i]);
        } else if (arg == "--repetitions" && has_value) {
            opt.repetitions = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--cores" && has_value) {
            opt.cores = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--server" && has_value) {
            opt.server = argv[++i];
        } else if (arg == "--floor" && has_value) {
            opt.floor = argv[++i];
        } else if (arg == "--formatter" && has_value) {
            opt.formatter = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return opt;
}

void run_all(const options& opt, std::vector<column>& columns, const std::vector<target_program>& targets) {
    for (unsigned r = 0; r < opt.repetitions; ++r) {
        std::fprintf(stderr, "bench: repetition %u of %u\n", r + 1, opt.repetitions);
        // Each target in turn comes first and last, so that none always finds the machine
        // in the state another leaves it in.
        for (std::size_t n = 0; n < targets.size(); ++n) {
            const std::size_t t = r % 2 == 0 ? n : targets.size() - 1 - n;
            run_repetition(targets[t], opt, columns[t].second);
        }
        if (opt.runs("pipe") || opt.runs("flood")) {
            measure_pipe(opt, columns.back().second);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write-lines") == 0) {
        return write_lines(std::stoull(argv[2]), argv[3]);
    }
    const std::optional<options> opt = parse(argc, argv);
    if (!opt) {
        std::fprintf(
            stderr,
            "usage: bench [--quick] [--no-peers] [--repetitions N] [--cores N] [--only SCENARIO,...]\n"
            "             [--server PATH] [--floor PATH] [--formatter PATH]\n"
            "scenarios: idle admission flood flooders load lone file churn stall pipe\n");
        return 2;
    }
    if (opt->cores > 0) {
        pin_to_cores(opt->cores);
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    signal(SIGPIPE, SIG_IGN);
    give_up_on_signals();
    const std::vector<target_program> targets = targets_of(*opt);
    std::vector<column> columns;
    for (const target_program& program : targets) {
        columns.emplace_back(program.name, figures{});
    }
    columns.emplace_back("pipe", figures{});
    run_all(*opt, columns, targets);
    print_table(columns, *opt);
    remove_scratch_files();
}
