// The scenarios the benchmark drives a target through, over loopback.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "target.h"

struct latency_result {
    double p50 = 0, p99 = 0, max = 0;
    unsigned lost = 0;
};

struct flood_result {
    double seconds = 0;
    double payload_megabytes_per_second = 0;
    double output_megabytes_per_second = 0;
    double lines_per_second = 0;
    bool complete = false;
    long peak_rss_kib = 0;
    latency_result light_client;  // a client that sends a token every 2 ms meanwhile
};

struct flood_plan {
    unsigned clients = 64;
    std::size_t bytes_per_client = 16u << 20;
    std::chrono::milliseconds stall = 0ms;  // the reader stops reading for this long
};

// CPU seconds per wall second over period.
double idle_cpu(target_process& target, std::chrono::milliseconds period);

// Opens count clients that say one word and then stay idle; waits until the target has
// admitted them (arrival lines when it announces them, a pause otherwise).
std::vector<int> open_idle_clients(target_process& target, unsigned count, bool announces);
void close_clients(std::vector<int>& clients);

// One client sends a token every 2 ms; the time from each send until it is read.
latency_result measure_latency(target_process& target, unsigned tokens, unsigned& next_token);

// The kernel's count of connections dropped because a listen queue was full.
long listen_overflows();

flood_result run_flood(target_process& target, const flood_plan& plan, bool announces, unsigned& next_token);

// Connections per second of clients that connect, send one message and close, with
// every line of them out; leaked is the descriptors the target holds afterwards.
double run_churn(target_process& target, unsigned threads, unsigned per_thread, bool announces, int& leaked);
