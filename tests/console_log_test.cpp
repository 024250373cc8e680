// Unit tests of the layout of log lines, whole-line console writes and getmiddle.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "console_log.h"

namespace {

// Whether text fits pattern, in which '#' stands for a digit and '*' for the rest.
bool fits(std::string_view text, std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') {
            return true;
        }
        if (i == text.size()) {
            return false;
        }
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) {
            return false;
        }
    }
    return text.size() == pattern.size();
}

// The message lines of text as the layout is meant: the log line of each piece between
// bars, as log_output lays it out.
std::string reference_lines(std::string_view start, std::string_view prefix, std::string_view text) {
    output_buffer lines;
    for (std::size_t from = 0;;) {
        const std::size_t bar = text.find('|', from);
        append_log_line(lines, start, {prefix, text.substr(from, bar - from)});
        if (bar == std::string_view::npos) {
            return {lines.data(), lines.size()};
        }
        from = bar + 1;
    }
}

std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Whole lines for a fixed local time, laid out as the server lays out each of its lines:
// the stamp's fields zero-padded, the level, then the message as it is.
TEST(LogLine, ALineForAFixedTime) {
    const struct {
        std::tm time;
        std::string_view level;
        std::string_view message;
        std::string_view line;
    } cases[] = {
        {local_time(2024, 3, 7, 8, 5, 9), "INFO", "用户127.0.0.1:59112进入",
         "[ 2024-03-07 08:05:09 ] [ INFO ]: 用户127.0.0.1:59112进入\n"},
        {local_time(1999, 12, 31, 23, 59, 59), "INFO", "用户 127.0.0.1:59112 发送信息至服务器: first",
         "[ 1999-12-31 23:59:59 ] [ INFO ]: 用户 127.0.0.1:59112 发送信息至服务器: first\n"},
        {local_time(2024, 3, 7, 8, 5, 9), "WARN", "", "[ 2024-03-07 08:05:09 ] [ WARN ]: \n"},
    };
    for (const auto& c : cases) {
        output_buffer line;
        append_log_line(line, log_line_start(format_time_stamp(c.time), c.level), {c.message});
        EXPECT_EQ(std::string_view(line.data(), line.size()), c.line);
    }
}

// The stamp is the local time of this moment, give or take the second that may turn
// between reading the clock here and there.
TEST(LogLine, ClockGivesTheCurrentLocalTime) {
    time_stamp_clock clock;
    const std::time_t before = std::time(nullptr);
    const std::string stamp(clock.now());
    const std::time_t after = std::time(nullptr);
    const auto local_stamp = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        return format_time_stamp(local);
    };
    EXPECT_TRUE(stamp == local_stamp(before) || stamp == local_stamp(after))
        << stamp << " against " << local_stamp(before);
}

// Everything that comes out of a pipe until its last write end is closed, read by a
// thread of its own so that writers block on a full pipe as on a slow console.
class pipe_reader {
public:
    explicit pipe_reader(int read_end)
        : thread_([this, read_end] {
              char buffer[65536];
              for (ssize_t got; (got = read(read_end, buffer, sizeof buffer)) != 0;) {
                  if (got > 0) {
                      text_.append(buffer, static_cast<std::size_t>(got));
                  } else if (errno != EINTR) {
                      break;
                  }
              }
              close(read_end);
          }) {}

    // Waits for the end of the pipe and returns what came through it.
    std::string text() {
        thread_.join();
        return text_;
    }

private:
    std::string text_;
    std::jthread thread_;
};

// Points standard output at another descriptor for as long as it lives.
class standard_output_on {
public:
    explicit standard_output_on(int fd) : saved_(dup(STDOUT_FILENO)) {
        if (saved_ < 0 || dup2(fd, STDOUT_FILENO) < 0) {
            throw std::runtime_error("redirect standard output: " + error_text(errno));
        }
    }
    ~standard_output_on() {
        dup2(saved_, STDOUT_FILENO);  // nothing to fall back on if this fails
        close(saved_);
    }
    standard_output_on(const standard_output_on&) = delete;
    standard_output_on& operator=(const standard_output_on&) = delete;

private:
    int saved_;
};

// Threads log lines longer than PIPE_BUF at once to standard output on a pipe, where the
// system keeps only writes of up to PIPE_BUF whole: every line must come out whole.
TEST(LogLine, ConcurrentLinesStayWhole) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    pipe_reader reader(ends[0]);
    constexpr int threads = 4;
    constexpr int lines_each = 500;
    constexpr std::size_t body = std::size_t{3} * PIPE_BUF;
    {
        const standard_output_on pipe(ends[1]);
        close(ends[1]);  // standard output is then the pipe's last write end
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                const std::string text = "writer" + std::to_string(t) + std::string(body, 'x');
                for (int i = 0; i < lines_each; ++i) {
                    log_output(text, "INFO");
                }
            });
        }
    }
    const std::string whole = "[ ####-##-## ##:##:## ] [ INFO ]: writer#" + std::string(body, 'x');
    std::istringstream lines(reader.text());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(fits(line, whole)) << "a line of " << line.size() << " bytes: " << line.substr(0, 80);
    }
    EXPECT_EQ(count, threads * lines_each);
}

// The time that a stamp's six fields, the first six groups of match, give as local time.
std::time_t stamped_time(const std::smatch& match) {
    const auto field = [&](std::size_t i) { return std::stoi(match[i].str()); };
    std::tm local = local_time(field(1), field(2), field(3), field(4), field(5), field(6));
    local.tm_isdst = -1;  // as the place's rules have it on that day
    return std::mktime(&local);
}

std::time_t now() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// log_output writes one line with the message unchanged, bars and line breaks included,
// stamped with the local time at which it was written.
TEST(LogLine, LogOutputWritesOneLineWithTheMessageUnchanged) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    pipe_reader reader(ends[0]);
    const std::time_t before = now();
    {
        const standard_output_on pipe(ends[1]);
        close(ends[1]);
        log_output("one|two\nrows|", "INFO");
    }
    const std::time_t after = now();
    const std::string got = reader.text();
    const std::regex line(
        R"(\[ (\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) \] \[ INFO \]: one\|two\nrows\|\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(got, match, line)) << got;
    const std::time_t stamped = stamped_time(match);
    EXPECT_TRUE(stamped >= before && stamped <= after)
        << got << " written between " << before << " and " << after;
}

TEST(Getmiddle, Cases) {
    const struct {
        std::string_view text, front, behind;
        std::optional<std::string> expected;
    } cases[] = {
        {"x[y]z", "[", "]", "y"},     {"x[y[z]w", "[", "]", "y"},
        {"x[yz", "[", "]", "yz"},     {"xyz", "[", "]", std::nullopt},
        {"x[]z", "[", "]", ""},       {"[]", "[", "]", ""},
        {"", "[", "]", std::nullopt}, {"a<<b>>c<<d>>", "<<", ">>", "b"},
        {"a<<<b", "<<", ">>", "<b"},  {"xyz", "[", "", std::nullopt},
        {"ab", "ab", "]", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getmiddle(c.text, c.front, c.behind), c.expected)
            << c.text << " " << c.front << " " << c.behind;
    }
}

TEST(Getmiddle, EmptyFrontOrBehindIsAnError) {
    EXPECT_THROW(getmiddle("x[y]z", "", "]"), std::invalid_argument);
    EXPECT_THROW(getmiddle("", "", ""), std::invalid_argument);
    EXPECT_THROW(getmiddle("x[y]z", "[", ""), std::invalid_argument);
}

// Lays out text after what out already holds, in calls of at most limit bytes each, as
// the printer does for its batches; returns what was added.
std::string laid_out(std::string_view prefix, std::string_view text, std::size_t limit) {
    output_buffer out;
    out.append("before");
    for (std::size_t next = 0; next <= text.size();) {
        const std::size_t size = out.size();
        const std::size_t step = append_message_lines(out, "[ T ] ", prefix, text.substr(next), size + limit);
        EXPECT_GT(out.size(), size) << "each call lays out a line at least";
        next += step;
    }
    return {out.data() + 6, out.size() - 6};
}

void expect_layout(std::string_view text) {
    const std::string expected = reference_lines("[ T ] ", "P: ", text);
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{40}, SIZE_MAX}) {
        EXPECT_EQ(laid_out("P: ", text, limit), expected) << "limit " << limit << ", text \"" << text << "\"";
    }
}

TEST(MessageLines, Cases) {
    const std::string fifteen(15, 'f');
    const std::string sixteen(16, 's');
    const std::string seventeen(17, 'v');
    const std::string cases[] = {
        "",
        "abc",
        "|",
        "||",
        "|abc",
        "abc|",
        "a||b",
        "||a||",
        fifteen,
        sixteen,
        seventeen,
        fifteen + "|" + sixteen + "|" + seventeen,
        seventeen + "||" + sixteen + "|",
        std::string(1000, 'x') + "|" + std::string(99, 'y'),
        "你好，服务器|first\n|\xff\xfe|\x1b[31mred",
        "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5|\xa5\xbd",
    };
    for (const std::string& text : cases) {
        expect_layout(text);
    }
}

// One bar at each place in texts that end within, at and beyond the 16-byte blocks the
// copy works in, and in the same texts without a bar.
TEST(MessageLines, EveryPlaceOfABar) {
    for (std::size_t size = 1; size <= 49; ++size) {
        std::string text(size, 'x');
        expect_layout(text);
        for (std::size_t bar = 0; bar < size; ++bar) {
            text[bar] = '|';
            expect_layout(text);
            text[bar] = 'x';
        }
    }
}

}  // namespace
