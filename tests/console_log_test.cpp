// Unit tests of the log line, whole-line console writes, getmiddle and cutting at bars.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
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

TEST(LogLine, TimeStampFieldsAreZeroPadded) {
    EXPECT_EQ(format_time_stamp(local_time(2024, 3, 7, 8, 5, 9)), "2024-03-07 08:05:09");
    EXPECT_EQ(format_time_stamp(local_time(1999, 12, 31, 23, 59, 59)), "1999-12-31 23:59:59");
}

TEST(LogLine, Layout) {
    const struct {
        std::string_view message;
        std::string expected;
    } cases[] = {
        {"hello", "[ 2024-03-07 08:05:09 ] [ INFO ]: hello\n"},
        {"", "[ 2024-03-07 08:05:09 ] [ INFO ]: \n"},
        {"one\ntwo", "[ 2024-03-07 08:05:09 ] [ INFO ]: one\ntwo\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        append_log_line(line, "2024-03-07 08:05:09", "INFO", {c.message});
        EXPECT_EQ(line, c.expected);
    }
    std::string joined;
    append_log_line(joined, "2024-03-07 08:05:09", "WARN", {"a", "", "b c"});
    EXPECT_EQ(joined, "[ 2024-03-07 08:05:09 ] [ WARN ]: ab c\n");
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

// Standard output is pointed at a file while threads log at once; every line must come
// out whole.
TEST(LogLine, ConcurrentLinesStayWhole) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fileno(file), STDOUT_FILENO), 0);
    constexpr int threads = 4;
    constexpr int lines_each = 2000;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                const std::string text = "writer" + std::to_string(t) + std::string(200, 'x');
                for (int i = 0; i < lines_each; ++i) {
                    log_output(text, "INFO");
                }
            });
        }
    }
    ASSERT_GE(dup2(saved, STDOUT_FILENO), 0);
    close(saved);
    std::rewind(file);
    std::string all;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        all.append(buffer, got);
    }
    std::fclose(file);
    const std::string whole = "[ ####-##-## ##:##:## ] [ INFO ]: writer#" + std::string(200, 'x');
    std::istringstream lines(all);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(fits(line, whole)) << line;
    }
    EXPECT_EQ(count, threads * lines_each);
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

TEST(CutAtBars, Cases) {
    const struct {
        std::string_view text;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"abc", {"abc"}},
        {"", {""}},
        {"a|b", {"a", "b"}},
        {"a|", {"a", ""}},
        {"|", {"", ""}},
        {"||a||", {"", "", "a", "", ""}},
        {"line\nbreak|\x1b[31mred", {"line\nbreak", "\x1b[31mred"}},
    };
    std::vector<std::string_view> pieces;
    for (const auto& c : cases) {
        cut_at_bars(c.text, pieces);
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

}  // namespace
