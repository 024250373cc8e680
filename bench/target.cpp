// The process under test, and the reader and scanner of its standard output.
#include "target.h"

#include <fcntl.h>
#include <pthread.h>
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
const char* const output_file = "/dev/shm/bench-output";  // tmpfs: no disk in the way

}  // namespace

void give_up(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::_Exit(1);
}

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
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

target_process::target_process(std::string name, const std::vector<std::string>& argv, output_kind output)
    : name_(std::move(name)) {
    int out[2] = {-1, -1};
    if (output == output_kind::pipe) {
        if (pipe2(out, O_CLOEXEC) != 0) {
            give_up("pipe2 failed");
        }
    } else {
        out[1] = open(output_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        out[0] = open(output_file, O_RDONLY | O_CLOEXEC);
        if (out[0] < 0 || out[1] < 0) {
            give_up(std::string("cannot open ") + output_file);
        }
    }
    started_ = steady::now();
    pid_ = fork();
    if (pid_ < 0) {
        give_up("fork failed");
    }
    if (pid_ == 0) {
        signal(SIGPIPE, SIG_DFL);  // the driver ignores it; the target must not inherit that
        if (dup2(out[1], STDOUT_FILENO) < 0) {
            _exit(126);
        }
        std::vector<std::string> args = argv;
        std::vector<char*> pointers;
        for (std::string& arg : args) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    for (int i = 0; i < 16; ++i) {
        spare_.emplace_back(chunk_size);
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

target_process::~target_process() {
    // Stopped with connections still open, the target would end them first and leave
    // TIME_WAIT on port 8001, which would keep the next target from binding it.
    wait_until([this] { return exited_ || !has_connections(); }, 10s);
    if (!exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    stopping_ = true;
    reader_.join();
    scanner_.join();
    close(out_);
}

bool target_process::wait_for_exit(std::chrono::milliseconds timeout) {
    exited_ = wait_until([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, timeout);
    return exited_;
}

double target_process::cpu_seconds() const {
    return cpu_seconds_of(pid_);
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

bool target_process::has_connections() const {
    const std::vector<tcp_socket> sockets = tcp_sockets_of(pid_);
    return std::any_of(sockets.begin(), sockets.end(), [](const tcp_socket& socket) {
        // State ESTABLISHED (01) or CLOSE_WAIT (08).
        return socket.local.ends_with(port_8001) && (socket.state == "01" || socket.state == "08");
    });
}

bool target_process::listening() const {
    return listening_on_8001(pid_);
}

std::vector<char> target_process::spare_chunk() {
    std::unique_lock hold(chunks_lock_);
    chunks_changed_.wait(hold, [&] { return !spare_.empty(); });
    std::vector<char> chunk = std::move(spare_.back());
    spare_.pop_back();
    chunk.resize(chunk_size);
    return chunk;
}

void target_process::hand_over(std::vector<char> chunk) {
    {
        const std::lock_guard hold(chunks_lock_);
        full_.push_back(std::move(chunk));
    }
    chunks_changed_.notify_all();
}

void target_process::read_pipe() {
    for (;;) {
        const steady::rep until = counters_.stall_until.load();
        if (until > steady::now().time_since_epoch().count()) {
            std::this_thread::sleep_until(steady::time_point(steady::duration(until)));
        }
        std::vector<char> chunk = spare_chunk();
        ssize_t got = -1;
        while ((got = read(out_, chunk.data(), chunk.size())) < 0 && errno == EINTR) {
        }
        chunk.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        const bool ended = got <= 0;
        hand_over(std::move(chunk));
        if (ended) {
            return;
        }
    }
}

// Reads the output file as it grows, until the target has been stopped and all is read.
void target_process::follow_file() {
    off_t offset = 0;
    for (;;) {
        std::vector<char> chunk = spare_chunk();
        const bool last = stopping_;
        const ssize_t got = pread(out_, chunk.data(), chunk.size(), offset);
        if (got > 0) {
            offset += got;
            chunk.resize(static_cast<std::size_t>(got));
            hand_over(std::move(chunk));
            continue;
        }
        if (last || got < 0) {
            hand_over({});
            return;
        }
        {
            const std::lock_guard hold(chunks_lock_);
            spare_.push_back(std::move(chunk));
        }
        std::this_thread::sleep_for(200us);
    }
}

void target_process::scan_chunks() {
    for (;;) {
        std::vector<char> chunk;
        {
            std::unique_lock hold(chunks_lock_);
            chunks_changed_.wait(hold, [&] { return !full_.empty(); });
            chunk = std::move(full_.front());
            full_.pop_front();
        }
        if (chunk.empty()) {
            return;
        }
        scan(chunk.data(), chunk.size());
        {
            const std::lock_guard hold(chunks_lock_);
            spare_.push_back(std::move(chunk));
        }
        chunks_changed_.notify_all();
    }
}

namespace {

struct chunk_count {
    std::uint64_t letters = 0;
    std::uint64_t letter_sum = 0;
    std::uint64_t lines = 0;
    std::uint64_t arrivals = 0;
    std::uint64_t departures = 0;
};

// Counts over bytes[from, to), looking back up to four bytes before each line break for
// the end of an arrival line ("入\n") or a departure line ("了...\n"). Simple comparisons
// over blocks short enough for narrow sums, which the compiler turns into vector code.
chunk_count count_bytes(const unsigned char* bytes, std::size_t from, std::size_t to) {
    chunk_count count;
    constexpr std::size_t block_size = 255;  // at most 255 of anything: 8-bit counts
    for (std::size_t block = from; block < to; block += block_size) {
        std::uint8_t letters = 0;
        std::uint16_t sum = 0;  // 255 letters of at most 'z' fit
        std::uint8_t lines = 0;
        std::uint8_t arrivals = 0;
        std::uint8_t departures = 0;
        const std::size_t end = std::min(to, block + block_size);
        for (std::size_t i = block; i < end; ++i) {
            const unsigned char byte = bytes[i];
            const bool letter = static_cast<unsigned char>(byte - 'a') < 26;
            const bool newline = byte == '\n';
            letters += letter;
            sum += letter ? byte : 0;
            lines += newline;
            arrivals += newline & (bytes[i - 1] == 0xA5) & (bytes[i - 2] == 0x85) & (bytes[i - 3] == 0xE5);
            departures += newline & (bytes[i - 1] == '.') & (bytes[i - 2] == '.') & (bytes[i - 3] == '.') &
                          (bytes[i - 4] == 0x86);
        }
        count.letters += letters;
        count.letter_sum += sum;
        count.lines += lines;
        count.arrivals += arrivals;
        count.departures += departures;
    }
    return count;
}

}  // namespace

double scanner_megabytes_per_second(std::size_t line_length) {
    std::vector<unsigned char> lines(std::size_t{1} << 20);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lines[i] = i % line_length == line_length - 1 ? '\n' : static_cast<unsigned char>('a' + i % 26);
    }
    constexpr int rounds = 1024;
    std::uint64_t seen = 0;
    const auto start = steady::now();
    for (int round = 0; round < rounds; ++round) {
        seen += count_bytes(lines.data(), 16, lines.size()).lines;
    }
    const double seconds = seconds_since(start);
    return seen == 0 ? 0 : static_cast<double>(lines.size() - 16) * rounds / 1e6 / seconds;
}

void target_process::scan(const char* data, std::size_t size) {
    const std::string_view chunk(data, size);
    // The first bytes of a chunk are counted together with the tail of the previous one,
    // so that the look-back never leaves the buffer.
    const std::size_t head = std::min<std::size_t>(size, 16);
    const std::string joint = tail_ + std::string(chunk.substr(0, head));
    const auto* joint_bytes = reinterpret_cast<const unsigned char*>(joint.data());
    const chunk_count first = count_bytes(joint_bytes, tail_.size(), joint.size());
    const chunk_count rest = count_bytes(reinterpret_cast<const unsigned char*>(data), head, size);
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
    tail_ = std::string(16 - head, ' ') + std::string(chunk.substr(size - head));
    counters_.arrivals += first.arrivals + rest.arrivals;
    counters_.departures += first.departures + rest.departures;
    counters_.letters += first.letters + rest.letters;
    counters_.letter_sum += first.letter_sum + rest.letter_sum;
    counters_.lines += first.lines + rest.lines;
    counters_.bytes += size;
    counters_.last_byte_at = now;
}
