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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scenarios.h"
#include "target.h"

namespace {

// A flood line of the server: stamp (34 bytes), "用户 " (7), "127.0.0.2:PORT" (15),
// " 发送信息至服务器: " (24), a 99-letter piece and the line break.
constexpr std::size_t flood_line_length = 180;

struct options {
    std::string server = "build/server";
    std::string floor = "build/bench/floor";
    std::string self;
    unsigned repetitions = 5;
    bool quick = false;
    bool peers = true;
    std::string only;  // one scenario
    bool runs(const std::string& scenario) const { return only.empty() || only == scenario; }
};

// Every value of one figure over the repetitions, or whether a check held in each.
struct figure {
    std::vector<double> values;
    const char* format = "%.3g";
    unsigned held = 0;
    unsigned checked = 0;
};

struct figures {
    std::vector<std::string> order;
    std::map<std::string, figure> rows;
    figure& row(const std::string& key) {
        if (rows.count(key) == 0) {
            order.push_back(key);
        }
        return rows[key];
    }
    void set(const std::string& key, double value, const char* format) {
        figure& f = row(key);
        f.values.push_back(value);
        f.format = format;
    }
    void check(const std::string& key, bool held) {
        figure& f = row(key);
        f.held += held ? 1 : 0;
        ++f.checked;
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A program under test and how it is driven.
struct target_program {
    std::string name;
    std::vector<std::string> argv;
    bool announces;        // writes arrival and departure lines
    unsigned client_cap;   // the most clients it holds at once
    bool formats = false;  // writes a line per piece, not the raw bytes
};

bool port_free() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8001);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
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
    unsigned many;  // "10k" clients, or as many as the target holds
    std::string many_note;
    unsigned next_token = 0;
};

void idle_scenario(run_context& c) {
    auto target = start_target(c.program);
    const auto period = c.opt.quick ? 500ms : 1000ms;
    const unsigned tokens = c.opt.quick ? 100 : 500;
    const long rss_empty = target->status_kib("VmRSS:");
    c.f.set("idle cpu s/s, 0 clients", idle_cpu(*target, period), "%.4f");
    latency_result latency = measure_latency(*target, tokens, c.next_token);
    c.f.set("latency p50 ms, 0 idle", latency.p50, "%.3f");
    c.f.set("latency p99 ms, 0 idle", latency.p99, "%.3f");
    std::vector<int> clients = open_idle_clients(*target, c.many, c.program.announces);
    c.f.set("idle cpu s/s, 10k clients" + c.many_note, idle_cpu(*target, period), "%.4f");
    c.f.set("rss KiB per idle client" + c.many_note,
            static_cast<double>(target->status_kib("VmRSS:") - rss_empty) / c.many, "%.2f");
    latency = measure_latency(*target, tokens, c.next_token);
    c.f.set("latency p50 ms, 10k idle" + c.many_note, latency.p50, "%.3f");
    c.f.set("latency p99 ms, 10k idle" + c.many_note, latency.p99, "%.3f");
    close_clients(clients);
}

void admission_scenario(run_context& c) {
    if (!c.program.announces) {
        return;
    }
    auto target = start_target(c.program);
    const long overflows_before = listen_overflows();
    const auto start = steady::now();
    std::vector<int> clients = open_idle_clients(*target, c.many, true);
    c.f.set("admission s, " + std::to_string(c.many) + " at once", seconds_since(start), "%.3f");
    c.f.set("admission listen overflows", static_cast<double>(listen_overflows() - overflows_before), "%.0f");
    c.f.check("admission all admitted", target->counters().arrivals >= clients.size());
    close_clients(clients);
    wait_until([&] { return target->counters().departures >= c.many; }, 30s);
}

flood_plan plan_for(const options& opt) {
    flood_plan plan;
    if (opt.quick) {
        plan.bytes_per_client = 1u << 20;
    }
    return plan;
}

void flood_scenario(run_context& c) {
    auto target = start_target(c.program);
    const flood_result flood = run_flood(*target, plan_for(c.opt), c.program.announces, c.next_token);
    c.f.set("flood payload MB/s", flood.payload_megabytes_per_second, "%.0f");
    c.f.set("flood output MB/s", flood.output_megabytes_per_second, "%.0f");
    if (c.program.formats) {
        c.f.set("flood lines/s (M)", flood.lines_per_second / 1e6, "%.2f");
    }
    c.f.check("flood complete", flood.complete);
    c.f.set("flood peak rss MiB", static_cast<double>(flood.peak_rss_kib) / 1024, "%.1f");
    c.f.set("flood light client p50 ms", flood.light_client.p50, "%.3f");
    c.f.set("flood light client p99 ms", flood.light_client.p99, "%.3f");
}

void file_scenario(run_context& c) {
    auto target = start_target(c.program, output_kind::file);
    const flood_result flood = run_flood(*target, plan_for(c.opt), c.program.announces, c.next_token);
    c.f.set("flood to file payload MB/s", flood.payload_megabytes_per_second, "%.0f");
    c.f.check("flood to file complete", flood.complete);
}

void churn_scenario(run_context& c) {
    auto target = start_target(c.program);
    int leaked = 0;
    const double churn = run_churn(*target, 8, c.opt.quick ? 500 : 2500, c.program.announces, leaked);
    c.f.set("churn conn/s", churn, "%.0f");
    c.f.set("churn fds left", leaked, "%.0f");
}

void stall_scenario(run_context& c) {
    auto target = start_target(c.program);
    flood_plan plan = plan_for(c.opt);
    plan.stall = c.opt.quick ? 1s : 5s;
    const flood_result stalled = run_flood(*target, plan, c.program.announces, c.next_token);
    c.f.set("stalled flood peak rss MiB", static_cast<double>(stalled.peak_rss_kib) / 1024, "%.1f");
    c.f.check("stalled flood complete", stalled.complete);
    c.f.set("peak rss MiB", static_cast<double>(target->status_kib("VmHWM:")) / 1024, "%.1f");
}

struct scenario {
    const char* name;
    void (*run)(run_context&);
};

const scenario scenarios[] = {
    {"idle", idle_scenario}, {"admission", admission_scenario}, {"flood", flood_scenario},
    {"file", file_scenario}, {"churn", churn_scenario},         {"stall", stall_scenario},
};

void run_repetition(const target_program& program, const options& opt, figures& f) {
    std::fprintf(stderr, "bench: %s\n", program.name.c_str());
    const unsigned many = std::min(opt.quick ? 1000u : 10000u, program.client_cap);
    run_context c{program, opt, f, many, many < 10000 && !opt.quick ? " (" + std::to_string(many) + ")" : ""};
    for (const scenario& s : scenarios) {
        if (opt.runs(s.name)) {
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
    f.set("flood output MB/s", raw_writer_rate(opt, "write"), "%.0f");
    f.set("reader ceiling MB/s (vmsplice writer)", raw_writer_rate(opt, "vmsplice"), "%.0f");
    f.set("reader's scanner alone MB/s", scanner_megabytes_per_second(flood_line_length), "%.0f");
}

// --- the table ---

std::string cell_of(const figure& f) {
    char text[64];
    if (f.checked > 0) {
        if (f.held == f.checked) {
            return "yes";
        }
        std::snprintf(text, sizeof text, "NO %u/%u", f.checked - f.held, f.checked);
        return text;
    }
    const auto [low, high] = std::minmax_element(f.values.begin(), f.values.end());
    std::string format = f.format;
    format += f.values.size() > 1 ? " [" + format + "-" + format + "]" : "";
    std::snprintf(text, sizeof text, format.c_str(), median(f.values), *low, *high);
    return text;
}

void print_table(const std::vector<std::pair<std::string, figures>>& columns, unsigned repetitions) {
    std::vector<std::string> rows;
    for (const auto& [name, f] : columns) {
        for (const std::string& key : f.order) {
            if (std::find(rows.begin(), rows.end(), key) == rows.end()) {
                rows.push_back(key);
            }
        }
    }
    std::printf("medians of %u repetitions [lowest-highest]\n%-38s", repetitions, "figure");
    for (const auto& column : columns) {
        std::printf(" %-22s", column.first.c_str());
    }
    for (std::size_t i = 1; i < columns.size(); ++i) {
        std::printf(" %12s", ("server/" + columns[i].first).c_str());
    }
    std::printf("\n");
    const figures& server = columns.front().second;
    for (const std::string& row : rows) {
        std::printf("%-38s", row.c_str());
        for (const auto& column : columns) {
            const auto cell = column.second.rows.find(row);
            std::printf(" %-22s", cell == column.second.rows.end() ? "-" : cell_of(cell->second).c_str());
        }
        for (std::size_t i = 1; i < columns.size(); ++i) {
            const auto a = server.rows.find(row);
            const auto b = columns[i].second.rows.find(row);
            if (a != server.rows.end() && b != columns[i].second.rows.end() && !a->second.values.empty() &&
                !b->second.values.empty() && median(b->second.values) != 0) {
                std::printf(" %12.2f", median(a->second.values) / median(b->second.values));
            } else {
                std::printf(" %12s", "");
            }
        }
        std::printf("\n");
    }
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
    std::vector<target_program> targets = {{"server", {opt.server}, true, 100000, true}};
    if (!opt.peers) {
        return targets;
    }
    targets.push_back({"floor", {opt.floor}, true, 100000});
    // The forwarders hold at most 1,000 clients here (ncat's -m, and socat's process per
    // client), so their "10k" cells say (1000).
    const target_program forwarders[] = {
        {"ncat", {"ncat", "-lk", "-m", "1000", "8001"}, false, 1000},
        {"socat", {"socat", "-u", "TCP-LISTEN:8001,fork,reuseaddr", "STDOUT"}, false, 1000},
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

std::optional<options> parse(int argc, char** argv) {
    options opt;
    opt.self = argv[0];
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--quick") {
            opt.quick = true;
            opt.repetitions = 1;
        } else if (arg == "--no-peers") {
            opt.peers = false;
        } else if (arg == "--only" && has_value) {
            opt.only = argv[++i];
        } else if (arg == "--repetitions" && has_value) {
            opt.repetitions = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--server" && has_value) {
            opt.server = argv[++i];
        } else if (arg == "--floor" && has_value) {
            opt.floor = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write-lines") == 0) {
        return write_lines(std::stoull(argv[2]), argv[3]);
    }
    const std::optional<options> opt = parse(argc, argv);
    if (!opt) {
        std::fprintf(stderr,
                     "usage: bench [--quick] [--no-peers] [--repetitions N] "
                     "[--only idle|admission|flood|file|churn|stall|pipe] [--server PATH] [--floor PATH]\n");
        return 2;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    signal(SIGPIPE, SIG_IGN);
    const std::vector<target_program> targets = targets_of(*opt);
    std::vector<std::pair<std::string, figures>> columns;
    for (const target_program& program : targets) {
        columns.emplace_back(program.name, figures{});
    }
    columns.emplace_back("pipe", figures{});
    for (unsigned r = 0; r < opt->repetitions; ++r) {
        std::fprintf(stderr, "bench: repetition %u of %u\n", r + 1, opt->repetitions);
        for (std::size_t t = 0; t < targets.size(); ++t) {
            run_repetition(targets[t], *opt, columns[t].second);
        }
        if (opt->runs("pipe") || opt->runs("flood")) {
            measure_pipe(*opt, columns.back().second);
        }
    }
    print_table(columns, opt->repetitions);
    // Leave port 8001 usable for whatever runs next.
    if (!wait_until(port_free, 90s)) {
        std::fprintf(stderr, "bench: port 8001 is still busy\n");
    }
}
