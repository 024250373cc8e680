// The process under test, and the reader and scanner of its standard output.
#include "target.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "process_probe.h"

namespace {

constexpr std::size_t chunk_size = 1 << 20;

// What give_up must stop and remove. Held while a target is stopped, so that give_up
// never finds one half stopped.
std::mutex cleanup_lock;
std::vector<pid_t> live_targets;
std::string scratch_directory;  // in /dev/shm, made for the first output to a file

steady::rep now_count() {
    return steady::now().time_since_epoch().count();
}

void add_descendants(pid_t pid, std::vector<pid_t>& family) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc_path(pid, "task"), error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
            family.push_back(child);
            add_descendants(child, family);
        }
    }
}

// Kills the process and every process it started, and reaps it.
void stop_family(pid_t pid) {
    std::vector<pid_t> family{pid};
    add_descendants(pid, family);
    for (const pid_t member : family) {
        kill(member, SIGKILL);
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void forget_locked(pid_t pid) {
    live_targets.erase(std::remove(live_targets.begin(), live_targets.end(), pid), live_targets.end());
}

void remove_scratch_locked() {
    if (!scratch_directory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_directory, ignored);
        scratch_directory.clear();
    }
}

// A file of this run's own, on tmpfs so that no disk is in the way.
std::string output_file() {
    const std::lock_guard hold(cleanup_lock);
    if (scratch_directory.empty()) {
        std::string name = "/dev/shm/bench-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) {
            return {};
        }
        scratch_directory = name;
    }
    return scratch_directory + "/output";
}

}  // namespace

void give_up(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    cleanup_lock.lock();  // kept: nothing else may start or stop a target now
    for (const pid_t pid : live_targets) {
        stop_family(pid);
    }
    remove_scratch_locked();
    std::_Exit(1);
}

void remove_scratch_files() {
    const std::lock_guard hold(cleanup_lock);
    remove_scratch_locked();
}

void give_up_on_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, signal);
    }
    if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) {
        give_up("pthread_sigmask failed");
    }
    std::thread([stops] {
        int signal = 0;
        while (sigwait(&stops, &signal) != 0) {
        }
        give_up(std::string("stopped by ") + sigabbrev_np(signal));
    }).detach();
}

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

void pin_to_cores(unsigned count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        give_up("sched_getaffinity failed");
    }
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    if (taken < count || sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
        give_up("cannot pin to " + std::to_string(count) + " cores");
    }
}

target_process::target_process(std::string name, const std::vector<std::string>& argv, output_kind output)
    : name_(std::move(name)) {
    int out[2] = {-1, -1};
    if (output == output_kind::pipe) {
        if (pipe2(out, O_CLOEXEC) != 0) {
            give_up("pipe2 failed");
        }
    } else {
        const std::string file = output_file();
        out[1] = file.empty() ? -1 : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        out[0] = file.empty() ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (out[0] < 0 || out[1] < 0) {
            give_up("cannot make an output file in /dev/shm");
        }
    }
    start(argv, out[1]);
    out_ = out[0];
    for (int i = 0; i < 16; ++i) {
        // Never cleared: the reader only scans what a read has filled in.
        spare_.push_back({std::make_unique_for_overwrite<unsigned char[]>(scan_look_back + chunk_size)});
    }
    if (output == output_kind::pipe) {
        reader_ = std::thread([this] { read_pipe(); });
    } else {
        reader_ = std::thread([this] { follow_file(); });
    }
    scanner_ = std::thread([this] { scan_chunks(); });
    pthread_setname_np(reader_.native_handle(), "reader");
    pthread_setname_np(scanner_.native_handle(), "scanner");
}

// The target's standard output is output; it is registered for give_up before it runs.
void target_process::start(const std::vector<std::string>& argv, int output) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& arg : args) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    // Made before the fork: the child of a threaded process may not allocate.
    std::unique_lock hold(cleanup_lock);
    started_ = steady::now();
    pid_ = fork();
    if (pid_ < 0) {
        hold.unlock();
        give_up("fork failed");
    }
    if (pid_ == 0) {
        // What the driver ignores or leaves to its signal thread, the target must not inherit.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        if (pthread_sigmask(SIG_SETMASK, &none, nullptr) != 0 || dup2(output, STDOUT_FILENO) < 0) {
            _exit(126);
        }
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    live_targets.push_back(pid_);
    close(output);
}

// A target still running is killed, connections and all: every one of them sets
// SO_REUSEADDR, so what it leaves in TIME_WAIT does not keep the next from port 8001.
target_process::~target_process() {
    {
        const std::lock_guard hold(cleanup_lock);
        if (!exited_) {
            stop_family(pid_);
        }
        forget_locked(pid_);
    }
    stopping_ = true;
    reader_.join();
    scanner_.join();
    close(out_);
}

bool target_process::wait_for_exit(std::chrono::milliseconds timeout) {
    exited_ = wait_until(
        [this] {
            const std::lock_guard hold(cleanup_lock);
            const bool reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (reaped) {
                forget_locked(pid_);
            }
            return reaped;
        },
        timeout);
    return exited_;
}

// A peer such as socat serves each client in a process of its own.
double target_process::cpu_seconds() const {
    std::vector<pid_t> family{pid_};
    add_descendants(pid_, family);
    double seconds = 0;
    for (const pid_t member : family) {
        seconds += cpu_seconds_of(member);
    }
    return seconds;
}

long target_process::status_kib(const char* key) const {
    std::ifstream status(proc_path(pid_, "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(std::strlen(key)));
        }
    }
    return -1;
}

int target_process::open_descriptors() const {
    std::error_code error;
    const std::filesystem::directory_iterator entries(proc_path(pid_, "fd"), error);
    return error ? -1 : static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
}

bool target_process::listening() const {
    return listening_on_8001(pid_);
}

target_process::chunk target_process::spare_chunk() {
    std::unique_lock hold(chunks_lock_);
    chunks_changed_.wait(hold, [&] { return !spare_.empty(); });
    chunk spare = std::move(spare_.back());
    spare_.pop_back();
    return spare;
}

void target_process::hand_over(chunk full) {
    {
        const std::lock_guard hold(chunks_lock_);
        full_.push_back(std::move(full));
    }
    chunks_changed_.notify_all();
}

void target_process::give_back(chunk used) {
    {
        const std::lock_guard hold(chunks_lock_);
        spare_.push_back(std::move(used));
    }
    chunks_changed_.notify_all();
}

// Every read is handed on at once, so that a token's time is when its read returned.
void target_process::read_pipe() {
    for (;;) {
        const steady::rep until = counters_.stall_until.load();
        if (until > now_count()) {
            std::this_thread::sleep_until(steady::time_point(steady::duration(until)));
        }
        chunk next = spare_chunk();
        ssize_t got = -1;
        while ((got = read(out_, next.data(), chunk_size)) < 0 && errno == EINTR) {
        }
        next.size = got > 0 ? static_cast<std::size_t>(got) : 0;
        next.read_at = now_count();
        const bool ended = got <= 0;
        hand_over(std::move(next));
        if (ended) {
            return;
        }
    }
}

// Reads the output file as it grows, until the target has been stopped and all is read.
void target_process::follow_file() {
    off_t offset = 0;
    for (;;) {
        chunk next = spare_chunk();
        const bool last = stopping_;
        const ssize_t got = pread(out_, next.data(), chunk_size, offset);
        next.read_at = now_count();
        if (got > 0) {
            offset += got;
            next.size = static_cast<std::size_t>(got);
            hand_over(std::move(next));
            continue;
        }
        const bool ended = last || got < 0;
        next.size = 0;
        if (ended) {
            hand_over(std::move(next));
            return;
        }
        give_back(std::move(next));
        std::this_thread::sleep_for(200us);
    }
}

void target_process::scan_chunks() {
    for (;;) {
        chunk next;
        {
            std::unique_lock hold(chunks_lock_);
            chunks_changed_.wait(hold, [&] { return !full_.empty(); });
            next = std::move(full_.front());
            full_.pop_front();
        }
        if (next.size == 0) {
            return;
        }
        scan(next);
        give_back(std::move(next));
    }
}

void target_process::scan(chunk& full) {
    std::copy(tail_.begin(), tail_.end(), full.bytes.get());
    count_.tokens.clear();
    scan_bytes(full.data(), full.size, count_);
    // The last bytes of this chunk, or of this one and the tail before it.
    std::copy_n(full.bytes.get() + full.size, tail_.size(), tail_.begin());
    for (const std::uint32_t token : count_.tokens) {
        if (token < counters_.token_seen.size() && counters_.token_seen[token].load() == 0) {
            counters_.token_seen[token] = full.read_at;
        }
    }
    counters_.arrivals = count_.arrivals;
    counters_.departures = count_.departures;
    counters_.letters = count_.letters;
    counters_.letter_sum = count_.letter_sum;
    counters_.lines = count_.lines;
    counters_.bytes += full.size;
    counters_.last_byte_at = full.read_at;
}
