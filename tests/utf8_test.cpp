// Unit tests of UTF-8 decoding with carry-over between reads.
#include <gtest/gtest.h>

#include "console_log.h"
#include "utf8_check.h"

namespace {

std::string decode_whole(std::string_view input) {
    return decode_in_reads(input, {});
}

TEST(Utf8, ValidTextIsUnchanged) {
    for (const std::string_view text :
         {"", "plain ascii", "\x7f", "\xC2\x80", "é", "\xDF\xBF", "\xE0\xA0\x80", "中文", "\xED\x9F\xBF",
          "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "😀", "\xF4\x8F\xBF\xBF"}) {
        EXPECT_EQ(decode_whole(text), text);
    }
    const std::string nul("a\0b", 3);
    EXPECT_EQ(decode_whole(nul), nul);
}

TEST(Utf8, IllFormedBytesBecomeOneReplacementPerMaximalSubpart) {
    const struct {
        std::string_view input;
        std::string expected;
    } cases[] = {
        {"\x80", fffd},
        {"a\x80\xBF"
         "b",
         "a" + fffd + fffd + "b"},
        {"\xC0\x80", fffd + fffd},  // overlong two-byte
        {"\xC1\xBF", fffd + fffd},
        {"\xE0\x80\x80", fffds(3)},      // overlong three-byte
        {"\xF0\x80\x80\x80", fffds(4)},  // overlong four-byte
        {"\xED\xA0\x80", fffds(3)},      // surrogate
        {"\xED\xBF\xBF", fffds(3)},
        {"\xF4\x90\x80\x80", fffds(4)},  // beyond U+10FFFF
        {"\xF5", fffd},
        {"\xF8\x88\x80\x80\x80", fffds(5)},
        {"\xFF\xFE", fffd + fffd},
        {"\xE4\xB8"
         "a",
         fffd + "a"},  // truncated, then ASCII
        {"\xF1\x80\x80\xE1\x80\xC2", fffds(3)},
        // The example of the Unicode standard's table 3-8.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
        {"\xE4\xB8", fffd},  // truncated at the end
        {"ok\xF0\x9F\x98", "ok" + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_whole(c.input), c.expected) << testing::PrintToString(std::string(c.input));
    }
}

TEST(Utf8, AnyCutIntoReadsGivesTheSameText) {
    for (const std::string_view text :
         {"é", "中", "😀", "a中b😀c", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
          "\xE0\x80\xED\xA0\x80\xF4\x90"}) {
        const std::string whole = decode_whole(text);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            EXPECT_EQ(decode_in_reads(text, {cut}), whole) << "cut at " << cut;
        }
        std::vector<std::size_t> every_byte;
        for (std::size_t cut = 1; cut < text.size(); ++cut) {
            every_byte.push_back(cut);
        }
        EXPECT_EQ(decode_in_reads(text, every_byte), whole);
    }
}

TEST(Utf8, IncompleteCharacterIsHeldForTheNextRead) {
    utf8_carry carry;
    std::string out;
    decode_utf8(carry, "ab\xE4", out);
    EXPECT_EQ(out, "ab");
    decode_utf8(carry, "\xB8", out);
    EXPECT_EQ(out, "ab") << "a read whose bytes are all held adds nothing";
    decode_utf8(carry, "\xAD!", out);
    EXPECT_EQ(out, "ab中!");
    EXPECT_EQ(carry.size, 0);
}

TEST(Utf8, HeldBytesThatCannotCompleteAreReplaced) {
    utf8_carry carry;
    std::string out;
    decode_utf8(carry, "\xF0\x9F", out);
    decode_utf8(carry, "x", out);
    EXPECT_EQ(out, fffd + "x");
    out.clear();
    decode_utf8(carry, "\xE4\xB8", out);
    finish_utf8(carry, out);
    EXPECT_EQ(out, fffd) << "a tail left at the end is one replacement";
    finish_utf8(carry, out);
    EXPECT_EQ(out, fffd);
}

// One read of several messages gives what as many reads of one message each would give.
TEST(Utf8, MessagesOfOneReadAreJoinedByBars) {
    const struct {
        std::vector<std::string_view> messages;
        std::string expected;
    } cases[] = {
        {{"abc"}, "abc"},
        {{"abc", "def"}, "abc|def"},
        {{"ab\xE4",
          "\xB8\xAD"
          "cd"},
         "ab|中cd"},                                   // a character across the cut
        {{"ab\xE4", "\xB8"}, "ab"},                    // still incomplete: carried, no bar
        {{"\xE4", "\xB8", "\xAD!"}, "中!"},            // messages that decode to nothing
        {{"a|", "b"}, "a||b"},                         // a bar ending a message stays
        {{"a\xFF", "\x80"}, "a" + fffd + "|" + fffd},  // ill-formed on both sides
    };
    for (const auto& c : cases) {
        utf8_carry carry;
        std::string out;
        append_messages(carry, c.messages, out);
        EXPECT_EQ(out, c.expected);
    }
    utf8_carry carry;
    std::string out;
    append_messages(carry, std::vector<std::string_view>{"x\xF0\x9F"}, out);
    append_messages(carry, std::vector<std::string_view>{"\x98\x80y"}, out);
    EXPECT_EQ(out, "x😀y") << "the carry passes from one read to the next";
}

}  // namespace
