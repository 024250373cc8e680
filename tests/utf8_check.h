// Helpers for the tests and fuzzers of UTF-8 decoding: an independent check that text is
// well-formed, and decoding a stream as a client's reads would cut it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "console_log.h"

// U+FFFD, what the server puts in place of each ill-formed sequence, and n of them in a row.
inline const std::string fffd = "\xEF\xBF\xBD";
inline std::string fffds(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += fffd;
    }
    return text;
}

inline bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        std::size_t length = 1;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (byte(i + k) < low || byte(i + k) > high) {
                return false;
            }
            low = 0x80;
            high = 0xBF;
        }
        i += length;
    }
    return true;
}

// Decodes input fed as reads cut at the given offsets, finishing at the end.
inline std::string decode_in_reads(std::string_view input, const std::vector<std::size_t>& cuts) {
    utf8_carry carry;
    std::string out;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        decode_utf8(carry, input.substr(from, cut - from), out);
        from = cut;
    }
    decode_utf8(carry, input.substr(from), out);
    finish_utf8(carry, out);
    return out;
}
