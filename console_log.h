// Console utilities: the layout of log lines, whole-line console writes and the text
// helpers: UTF-8 decoding with carry-over and getmiddle.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The system's description of an errno value; safe in any thread, unlike strerror.
std::string error_text(int error);

// How long a write to the error stream may wait for the stream to take it.
constexpr std::chrono::milliseconds error_stream_patience{250};

// The signal that interrupts a thread's write held up by its stream, so that the write
// returns what went out. Its handler does nothing; take_interrupt_signal() installs it,
// once, before any thread starts and before anything is written.
int interrupt_signal();
void take_interrupt_signal();

// Writes text on the error stream, waiting at most patience for the stream to take it;
// what it has not taken by then is dropped. The error stream may be the output itself,
// stalled by a reader that does not read, whatever kind of stream it is (a pipe, a named
// FIFO, a terminal held by Ctrl-S, a socket): no worker, and no stop, waits on it for
// ever. Text of up to 4096 bytes goes into a pipe or a FIFO whole, or not at all.
void write_error_stream(std::string_view text, std::chrono::milliseconds patience = error_stream_patience);

// Writes "server: WHAT: the system's description of error" on the error stream.
void report_error(std::string_view what, int error);

// "YYYY-MM-DD HH:MM:SS" for a broken-down local time.
std::string format_time_stamp(const std::tm& local);

// "[ TIME ] [ LEVEL ]: ", the start of every log line.
std::string log_line_start(std::string_view time_stamp, std::string_view level);

// Bytes laid out for one write. Room is reserved before it is filled, and not filled
// with zeros first, so that a line can be copied before its length is known.
class output_buffer {
public:
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }
    void append(std::string_view bytes);
    // Makes room for at least count more bytes; returns where they go.
    char* room(std::size_t count);
    // Counts count bytes written into the room as laid out.
    void grow_by(std::size_t count) { size_ += count; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Appends one log line: line_start, then the message parts unchanged, then a line break.
// This is what log_output writes; the printer's lines are laid out the same.
void append_log_line(output_buffer& out, std::string_view line_start,
                     std::initializer_list<std::string_view> message);

// Lays out the log lines of text, one for each piece between bars, each as
// append_log_line(out, line_start, {message_prefix, piece}) lays it out (n bars give n + 1
// pieces): line_start, message_prefix, the piece and a line break. Stops after the line
// that brings out to limit bytes or more. Returns where the next piece starts in text, just
// after its bar, or text.size() + 1 once the last piece is laid out.
std::size_t append_message_lines(output_buffer& out, std::string_view line_start,
                                 std::string_view message_prefix, std::string_view text,
                                 std::size_t limit = SIZE_MAX);

// The local time stamp of this moment, formatted again only when the second changes.
class time_stamp_clock {
public:
    std::string_view now();

private:
    std::time_t second_ = -1;
    std::string text_;
};

// Writes whole lines to standard output in one piece: text written by one call never
// interleaves with text written by another thread. An output that may take more later (a
// full disk, a quota, a file size limit, a stalled pipe) is waited out: the error stream
// says so at most once a second, and the rest is written where the output stopped, so
// that nothing is lost or torn. Returns 0 once all is written, or the error of any other
// failure, which cannot pass (a pipe or socket without reader, a hung-up terminal, a
// datagram socket, a sealed or read-only descriptor).
int write_console(std::string_view whole_lines);

// How a write of whole lines ended.
struct console_write {
    int error = 0;            // 0, or the error of a failure that cannot pass
    std::size_t written = 0;  // bytes that went out
};

// As write_console, but ends early, wherever the output has got to, once stop is at least
// stop_at: before the first write, or when a write is interrupted by a signal. A thread
// held up by a stalled output is called away so.
console_write write_console_until(std::string_view whole_lines, const std::atomic<int>& stop, int stop_at);

// Writes one log line, the message unchanged, with the current local time, as
// append_log_line lays it out.
void log_output(std::string_view message, std::string_view level);

// What follows the first `front` in text, up to the next `front`, the first `behind`
// after it, or the end, whichever comes first; no value if `front` does not occur.
// Throws std::invalid_argument for an empty `front`, or an empty `behind` once `front`
// has been found.
std::optional<std::string> getmiddle(std::string_view text, std::string_view front, std::string_view behind);

// The start of a multi-byte character that one read ended in the middle of, kept for the
// same client's next read.
struct utf8_carry {
    std::array<unsigned char, 3> bytes{};
    std::uint8_t size = 0;
};

// Appends input, preceded by any carried bytes, to out as valid UTF-8: every maximal
// ill-formed subpart becomes U+FFFD, and an incomplete character at the end is carried.
void decode_utf8(utf8_carry& carry, std::string_view input, std::string& out);

// Whether text is well-formed UTF-8 that ends on a character boundary, so that it
// decodes to itself when nothing is carried.
bool is_whole_utf8(std::string_view text);

// Appends U+FFFD for a carried incomplete character, if any, and clears the carry.
void finish_utf8(utf8_carry& carry, std::string& out);

// Appends the messages of one read, in order, decoded and joined by bars, as if each had
// come from a read of its own. A message that decodes to nothing (the start of a character
// that the next message completes) adds no bar.
void append_messages(utf8_carry& carry, std::span<const std::string_view> messages, std::string& out);
