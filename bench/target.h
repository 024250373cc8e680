// The process under test: started with its standard output on a pipe or a file, which a
// reader drains as fast as it can while a scanner thread counts what came through.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process_probe.h"
#include "scanner.h"

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Ends the benchmark at once, from any thread: it stops every target still running
// (and what they started) and removes the run's files, but saves nothing else.
[[noreturn]] void give_up(const std::string& what);

// From now on SIGINT, SIGTERM and SIGHUP give up as above. Call before any other thread.
void give_up_on_signals();

// Removes the directory in /dev/shm that this run's outputs to a file went to.
void remove_scratch_files();

double seconds_since(steady::time_point start);

// Pins this process, and so every thread and process it starts afterwards, to the first
// count of the processors it may use.
void pin_to_cores(unsigned count);

// Counts what comes through the output; the scanner writes, the driver reads.
struct output_counters {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> lines{0};
    std::atomic<std::uint64_t> arrivals{0};
    std::atomic<std::uint64_t> departures{0};
    std::atomic<std::uint64_t> letters{0};  // bytes a-z: only payload carries them
    std::atomic<std::uint64_t> letter_sum{0};
    std::atomic<steady::rep> last_byte_at{0};  // when the read that brought it returned
    std::atomic<steady::rep> stall_until{0};   // the reader stops reading until then
    std::vector<std::atomic<steady::rep>> token_seen = std::vector<std::atomic<steady::rep>>(100000);
};

// Where the target's standard output goes.
enum class output_kind { pipe, file };

class target_process {
public:
    target_process(std::string name, const std::vector<std::string>& argv, output_kind output);
    ~target_process();
    target_process(const target_process&) = delete;
    target_process& operator=(const target_process&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }
    output_counters& counters() { return counters_; }
    steady::time_point started() const { return started_; }

    // CPU seconds of the process and of every process it started.
    double cpu_seconds() const;
    // A field of /proc/PID/status in KiB, such as "VmRSS:".
    long status_kib(const char* key) const;
    int open_descriptors() const;
    bool listening() const;
    // Waits for the process to end by itself, as a writer does; false if it did not.
    bool wait_for_exit(std::chrono::milliseconds timeout);

private:
    void start(const std::vector<std::string>& argv, int output);

    // What one read brought, after room for the end of the chunk before it.
    struct chunk {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size = 0;
        steady::rep read_at = 0;
        unsigned char* data() const { return bytes.get() + scan_look_back; }
    };

    void read_pipe();
    void follow_file();
    void scan_chunks();
    void scan(chunk& full);
    chunk spare_chunk();
    void hand_over(chunk full);
    void give_back(chunk used);

    std::string name_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::atomic<bool> stopping_ = false;
    steady::time_point started_;
    std::thread reader_;
    std::thread scanner_;
    // The reader only drains the output and hands full buffers to the scanner through
    // these; an empty buffer marks the end.
    std::mutex chunks_lock_;
    std::condition_variable chunks_changed_;
    std::deque<chunk> full_;
    std::vector<chunk> spare_;
    output_counters counters_;
    std::array<unsigned char, scan_look_back> tail_{};  // the end of the last chunk scanned
    scan_count count_;
};
