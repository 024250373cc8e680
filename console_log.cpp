// Console utilities: the layout of log lines, whole-line console writes and the text
// helpers: UTF-8 decoding with carry-over and getmiddle.
#include "console_log.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

std::string error_text(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);  // the GNU form, which returns the text
}

int interrupt_signal() {
    return SIGRTMIN;
}

void take_interrupt_signal() {
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0;  // no SA_RESTART: the interrupted call returns
    if (sigaction(interrupt_signal(), &interrupt, nullptr) != 0) {
        report_error("sigaction (interrupt signal)", errno);
        std::_Exit(EXIT_FAILURE);
    }
}

namespace {

using steady = std::chrono::steady_clock;

// Waits until the error stream can take more or the deadline passes; returns whether it can.
bool error_stream_writable(steady::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd stream{STDERR_FILENO, POLLOUT, 0};
        const int ready = poll(&stream, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Interrupts the calling thread's system calls with interrupt_signal(), from the deadline
// on and again every 10 ms, in case one came just before the call it was meant for.
class thread_alarm {
public:
    explicit thread_alarm(steady::time_point deadline) {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = interrupt_signal();
        event._sigev_un._tid = gettid();
        if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
            return;
        }
        armed_ = true;
        const auto first = std::max(deadline - steady::now(), steady::duration(std::chrono::milliseconds(1)));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(first);
        itimerspec when{};
        when.it_value = {seconds.count(), std::chrono::nanoseconds(first - seconds).count()};
        when.it_interval = {0, 10'000'000};
        if (timer_settime(timer_, 0, &when, nullptr) != 0) {
            disarm();
        }
    }
    thread_alarm(const thread_alarm&) = delete;
    thread_alarm& operator=(const thread_alarm&) = delete;
    ~thread_alarm() { disarm(); }
    bool armed() const { return armed_; }

private:
    void disarm() {
        if (std::exchange(armed_, false)) {
            timer_delete(timer_);
        }
    }

    timer_t timer_{};
    bool armed_ = false;
};

// A write to a stream that takes none without waiting (a named FIFO, a terminal, a file):
// a plain write, interrupted at the deadline. What was written by then is returned; a
// FIFO takes up to 4096 bytes whole or not at all. Without a timer, nothing is written,
// since nothing would bound the wait.
ssize_t write_until(std::string_view text, steady::time_point deadline) {
    const thread_alarm alarm(deadline);
    if (!alarm.armed()) {
        return 0;
    }
    for (;;) {
        const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
        if (written >= 0 || errno != EINTR || steady::now() >= deadline) {
            return written;
        }
    }
}

}  // namespace

void write_error_stream(std::string_view text, std::chrono::milliseconds patience) {
    const auto deadline = steady::now() + patience;
    while (!text.empty()) {
        // Without waiting, whatever the stream's own mode: shared with the output (2>&1,
        // the journal's one stream), it stalls whenever the output's reader does.
        iovec part{const_cast<char*>(text.data()), text.size()};
        ssize_t written = pwritev2(STDERR_FILENO, &part, 1, -1, RWF_NOWAIT);
        if (written < 0 && errno == EOPNOTSUPP) {
            written = write_until(text, deadline);
            if (written < 0 && errno == EINTR) {
                return;  // held up until the deadline
            }
        }
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0 ||
                   (errno != EINTR && (errno != EAGAIN || !error_stream_writable(deadline)))) {
            return;  // a stream that is broken or gone has nobody left to tell
        }
    }
}

void report_error(std::string_view what, int error) {
    write_error_stream("server: " + std::string(what) + ": " + error_text(error) + "\n");
}

std::string format_time_stamp(const std::tm& local) {
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

std::string log_line_start(std::string_view time_stamp, std::string_view level) {
    std::string start = "[ ";
    start += time_stamp;
    start += " ] [ ";
    start += level;
    start += " ]: ";
    return start;
}

void output_buffer::append(std::string_view bytes) {
    std::copy(bytes.begin(), bytes.end(), room(bytes.size()));  // unlike memcpy, safe for an empty view
    size_ += bytes.size();
}

char* output_buffer::room(std::size_t count) {
    if (capacity_ - size_ < count) {
        const std::size_t capacity = std::max(size_ + count, 2 * capacity_);
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) {
            std::memcpy(grown.get(), data_.get(), size_);
        }
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    return data_.get() + size_;
}

namespace {

// Copies text up to its first bar, or all of it, to out, which has room for text.size()
// bytes; returns the length of what it copied. One pass finds the bar and copies: with
// SSE2, 16 bytes at a time, each block stored whole before it is searched, and the
// bytes stored beyond the bar are the room's, for the next line to overwrite.
std::size_t copy_piece(char* out, std::string_view text) {
    const std::size_t size = text.size();
#ifdef __SSE2__
    if (size >= 16) {
        const __m128i bar = _mm_set1_epi8('|');
        std::size_t i = 0;
        for (; i + 16 <= size; i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), block);
            if (const int bars = _mm_movemask_epi8(_mm_cmpeq_epi8(block, bar)); bars != 0) {
                return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bars)));
            }
        }
        if (i == size) {
            return size;
        }
        // The last 16 bytes, of which those before i are searched already.
        const std::size_t last = size - 16;
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + last));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + last), block);
        const auto bars = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, bar))) >> (i - last);
        return bars != 0 ? i + static_cast<std::size_t>(__builtin_ctz(bars)) : size;
    }
#endif
    const std::size_t length = std::min(text.find('|'), size);
    std::copy_n(text.begin(), length, out);
    return length;
}

}  // namespace

std::size_t append_message_lines(output_buffer& out, std::string_view line_start,
                                 std::string_view message_prefix, std::string_view text, std::size_t limit) {
    const std::size_t head = line_start.size() + message_prefix.size();
    std::size_t next = 0;
    do {
        const std::string_view rest = text.substr(next);
        char* line = out.room(head + rest.size() + 1);
        std::copy(message_prefix.begin(), message_prefix.end(),
                  std::copy(line_start.begin(), line_start.end(), line));
        const std::size_t piece = copy_piece(line + head, rest);
        line[head + piece] = '\n';
        out.grow_by(head + piece + 1);
        next += piece + 1;
    } while (next <= text.size() && out.size() < limit);
    return next;
}

std::string_view time_stamp_clock::now() {
    const std::time_t second = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (second != second_) {
        std::tm local{};
        localtime_r(&second, &local);
        text_ = format_time_stamp(local);
        second_ = second;
    }
    return text_;
}

namespace {

std::mutex console_lock;  // held for the whole of one write_console call

// Waits until a non-blocking standard output (a terminal shared with another program
// may have been switched to it) can take more, or a signal came.
void wait_until_writable() {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    poll(&output, 1, -1);
}

void report_write_failure(int error) {
    static std::chrono::steady_clock::time_point last_report;
    const auto now = std::chrono::steady_clock::now();
    if (last_report.time_since_epoch().count() != 0 && now - last_report < std::chrono::seconds(1)) {
        return;
    }
    last_report = now;
    report_error("write to standard output (trying again)", error);
}

// Whether a failed write may succeed later: the output is full (a disk, a quota, a file
// size limit), a file's storage failed for a moment, or the system is short of memory.
// Any other error never passes (a reader that has gone, a hung-up terminal, a datagram
// socket, a sealed or unwritable file): retrying it would only pile text up.
bool may_pass(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
        case ENOBUFS:
        case ENOMEM:
            return true;
        case EIO: {  // from a terminal, a hang-up; from a file, it may pass
            struct stat output {};
            return fstat(STDOUT_FILENO, &output) == 0 && !S_ISCHR(output.st_mode);
        }
        default:
            return false;
    }
}

constexpr auto first_retry_delay = std::chrono::milliseconds(10);
constexpr auto longest_retry_delay = std::chrono::milliseconds(500);

}  // namespace

console_write write_console_until(std::string_view whole_lines, const std::atomic<int>& stop, int stop_at) {
    const std::lock_guard hold(console_lock);
    auto retry_delay = first_retry_delay;
    console_write result;
    while (result.written < whole_lines.size() && stop.load() < stop_at) {
        const std::string_view rest = whole_lines.substr(result.written);
        const ssize_t written = write(STDOUT_FILENO, rest.data(), rest.size());
        if (written > 0) {
            result.written += static_cast<std::size_t>(written);
            retry_delay = first_retry_delay;
            continue;
        }
        const int error = written == 0 ? ENOSPC : errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN) {
            wait_until_writable();
            continue;
        }
        if (!may_pass(error)) {
            result.error = error;
            return result;
        }
        report_write_failure(error);
        // A pause that a signal cuts short, as one calling the writer away does.
        poll(nullptr, 0, static_cast<int>(retry_delay.count()));
        retry_delay = std::min(retry_delay * 2, longest_retry_delay);
    }
    return result;
}

int write_console(std::string_view whole_lines) {
    static const std::atomic<int> never = 0;
    return write_console_until(whole_lines, never, 1).error;
}

void append_log_line(output_buffer& out, std::string_view line_start,
                     std::initializer_list<std::string_view> message) {
    out.append(line_start);
    for (const std::string_view part : message) {
        out.append(part);
    }
    out.append("\n");
}

void log_output(std::string_view message, std::string_view level) {
    static thread_local time_stamp_clock clock;
    output_buffer line;
    append_log_line(line, log_line_start(clock.now(), level), {message});
    // A log line reports nothing.
    [[maybe_unused]] const int gone = write_console({line.data(), line.size()});
}

std::optional<std::string> getmiddle(std::string_view text, std::string_view front, std::string_view behind) {
    if (front.empty()) {
        throw std::invalid_argument("getmiddle: front is empty");
    }
    const std::size_t found = text.find(front);
    if (found == std::string_view::npos) {
        return std::nullopt;
    }
    if (behind.empty()) {
        throw std::invalid_argument("getmiddle: behind is empty");
    }
    std::string_view stretch = text.substr(found + front.size());
    stretch = stretch.substr(0, stretch.find(front));
    return std::string(stretch.substr(0, stretch.find(behind)));
}

namespace {

enum class step_kind { valid, ill_formed, incomplete };

struct step {
    step_kind kind;
    std::size_t length;
};

// Classifies the character that starts at p[0] (n >= 1) by the well-formed ranges of the
// Unicode standard; an ill-formed length is that of the maximal subpart.
step next_character(const unsigned char* p, std::size_t n) {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return {step_kind::valid, 1};
    }
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;   // overlong forms
        high = lead == 0xF4 ? 0x8F : 0xBF;  // beyond U+10FFFF
    } else {
        return {step_kind::ill_formed, 1};
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i == n) {
            return {step_kind::incomplete, n};
        }
        if (p[i] < low || p[i] > high) {
            return {step_kind::ill_formed, i};
        }
        low = 0x80;
        high = 0xBF;
    }
    return {step_kind::valid, need};
}

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The index of the first byte at or after i that is not ASCII, or n; eight bytes at a time.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    for (std::uint64_t word = 0; i + sizeof word <= n; i += sizeof word) {
        std::memcpy(&word, p + i, sizeof word);
        if ((word & high_bits) != 0) {
            break;
        }
    }
    while (i < n && p[i] < 0x80) {
        ++i;
    }
    return i;
}

// Completes the carried character with the first bytes of input; returns how many
// bytes of input it used.
std::size_t decode_carried(utf8_carry& carry, std::string_view input, std::string& out) {
    // At most four bytes: the carried ones (three at most) and what completes them.
    std::array<unsigned char, 4> joined{};
    std::size_t length = 0;
    for (std::size_t i = 0; i < carry.size && i < carry.bytes.size(); ++i) {
        joined[length++] = carry.bytes[i];
    }
    const std::size_t carried = length;
    for (std::size_t i = 0; i < input.size() && length < joined.size(); ++i) {
        joined[length++] = static_cast<unsigned char>(input[i]);
    }
    const std::size_t taken = length - carried;
    const step s = next_character(joined.data(), length);
    carry.size = 0;
    if (s.kind == step_kind::incomplete) {
        for (std::size_t i = 0; i < length && i < carry.bytes.size(); ++i) {
            carry.bytes[i] = joined[i];
        }
        carry.size = static_cast<std::uint8_t>(length);
        return taken;
    }
    if (s.kind == step_kind::valid) {
        out.append(reinterpret_cast<const char*>(joined.data()), s.length);
    } else {
        out += replacement_character;
    }
    // The carried bytes were a well-formed prefix, so the step covers all of them.
    return s.length - carried;
}

}  // namespace

void decode_utf8(utf8_carry& carry, std::string_view input, std::string& out) {
    if (carry.size > 0) {
        input.remove_prefix(decode_carried(carry, input, out));
        if (carry.size > 0) {
            return;
        }
    }
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t n = input.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            i = skip_ascii(p, i + 1, n);
            continue;
        }
        const step s = next_character(p + i, n - i);
        if (s.kind == step_kind::valid) {
            i += s.length;
            continue;
        }
        out.append(input.data() + run, i - run);
        if (s.kind == step_kind::ill_formed) {
            out += replacement_character;
        } else {
            std::copy_n(p + i, s.length, carry.bytes.begin());
            carry.size = static_cast<std::uint8_t>(s.length);
        }
        i += s.length;
        run = i;
    }
    out.append(input.data() + run, n - run);
}

bool is_whole_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = skip_ascii(p, 0, n); i < n; i = skip_ascii(p, i, n)) {
        const step s = next_character(p + i, n - i);
        if (s.kind != step_kind::valid) {
            return false;
        }
        i += s.length;
    }
    return true;
}

void finish_utf8(utf8_carry& carry, std::string& out) {
    if (carry.size > 0) {
        out += replacement_character;
        carry.size = 0;
    }
}

void append_messages(utf8_carry& carry, std::span<const std::string_view> messages, std::string& out) {
    const std::size_t start = out.size();
    for (const std::string_view message : messages) {
        const std::size_t before = out.size();
        if (before > start) {
            out += '|';
        }
        decode_utf8(carry, message, out);
        if (out.size() == before + 1 && before > start) {
            out.pop_back();  // nothing decoded: no bar either
        }
    }
}
