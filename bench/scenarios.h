// The scenarios the benchmark drives a target through, over loopback.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "target.h"

struct latency_result {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;  // milliseconds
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
    std::size_t total_bytes = std::size_t{1} << 30;  // shared out among the clients
    std::chrono::milliseconds stall = 0ms;           // the reader stops reading for this long
};

// Clients that each send messages of one size at a steady rate, with a light client.
struct load_plan {
    unsigned clients = 1000;
    double messages_per_second = 100;  // of each client
    std::size_t message_size = 80;
    std::chrono::milliseconds settle = 1000ms;  // before the measured period
    std::chrono::milliseconds period = 5000ms;
};

struct load_result {
    double cpu_seconds_per_million = 0;
    double achieved_messages_per_second = 0;  // as read from the output
    latency_result light_client;
};

struct churn_result {
    double connections_per_second = 0;
    int descriptors_left = 0;  // held by the target afterwards
};

// CPU seconds per wall second over period.
double idle_cpu(target_process& target, std::chrono::milliseconds period);

// Opens count clients that say one word and then stay idle; waits until the target has
// admitted them (arrival lines when it announces them, a pause otherwise).
std::vector<int> open_idle_clients(target_process& target, unsigned count, bool announces);
void close_clients(std::vector<int>& clients);

// One client sends a token every 2 ms; the time from each send until it is read.
latency_result measure_latency(target_process& target, unsigned tokens, unsigned& next_token);

// One client sends a token only once the one before has been read and a pause has passed,
// so that each finds the target idle.
latency_result measure_lone_latency(target_process& target, unsigned tokens, unsigned& next_token);

// The kernel's count of connections dropped because a listen queue was full.
long listen_overflows();

flood_result run_flood(target_process& target, const flood_plan& plan, bool announces, unsigned& next_token);

load_result run_load(target_process& target, const load_plan& plan, bool announces, unsigned& next_token);

// Clients that connect, send one message and close, in threads, with every line of them out.
churn_result run_churn(target_process& target, unsigned threads, unsigned per_thread, bool announces);
