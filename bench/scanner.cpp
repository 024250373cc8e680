// The driver's scanner: one pass that turns each 64 bytes into bit masks and counts their
// bits, so that it stays far faster than any target writes.
#include "scanner.h"

#include <bit>
#include <chrono>

#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace {

// The last byte of an arrival line's "入" (E5 85 A5).
constexpr unsigned char arrival_end = 0xA5;

bool is_letter(unsigned char byte) {
    return static_cast<unsigned char>(byte - 'a') < 26;
}

// A token "Q" + 7 digits + "Q" whose last byte is at bytes[at].
void note_token(const unsigned char* bytes, std::size_t at, scan_count& count) {
    const unsigned char* token = bytes + at - 8;
    if (token[0] != 'Q') {
        return;
    }
    std::uint32_t number = 0;
    for (int i = 1; i < 8; ++i) {
        if (static_cast<unsigned char>(token[i] - '0') > 9) {
            return;
        }
        number = number * 10 + (token[i] - '0');
    }
    count.tokens.push_back(number);
}

void scan_scalar(const unsigned char* bytes, std::size_t from, std::size_t to, scan_count& count) {
    for (std::size_t i = from; i < to; ++i) {
        const unsigned char byte = bytes[i];
        const bool letter = is_letter(byte);
        count.letters += letter ? 1 : 0;
        count.letter_sum += letter ? byte : 0;
        if (byte == '\n') {
            ++count.lines;
            count.arrivals += bytes[i - 1] == arrival_end ? 1 : 0;
            count.departures += bytes[i - 1] == '.' ? 1 : 0;
        } else if (byte == 'Q') {
            note_token(bytes, i, count);
        }
    }
}

#ifdef __AVX2__

struct masks {
    std::uint64_t letters, newlines, arrival_ends, dots, tokens;
};

std::uint64_t bits(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// One 32-byte half: its letter mask, and the sum of its letters added to sum.
__m256i letters_of(__m256i bytes, __m256i& sum) {
    const __m256i offset = _mm256_sub_epi8(bytes, _mm256_set1_epi8('a'));
    const __m256i letter = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, _mm256_set1_epi8(25)), offset);
    sum = _mm256_add_epi64(sum, _mm256_sad_epu8(_mm256_and_si256(bytes, letter), _mm256_setzero_si256()));
    return letter;
}

masks masks_of(const unsigned char* block, __m256i& sum) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    const auto equal = [&](char c) {
        const __m256i wanted = _mm256_set1_epi8(c);
        return bits(_mm256_cmpeq_epi8(low, wanted), _mm256_cmpeq_epi8(high, wanted));
    };
    const std::uint64_t letters = bits(letters_of(low, sum), letters_of(high, sum));
    return {letters, equal('\n'), equal(static_cast<char>(arrival_end)), equal('.'), equal('Q')};
}

#endif

}  // namespace

void scan_bytes(const unsigned char* bytes, std::size_t size, scan_count& count) {
    std::size_t done = 0;
#ifdef __AVX2__
    __m256i sum = _mm256_setzero_si256();
    // Bit 0 of the next block's look-back masks: the byte before it.
    std::uint64_t arrival_carry = bytes[-1] == arrival_end ? 1 : 0;
    std::uint64_t dot_carry = bytes[-1] == '.' ? 1 : 0;
    for (; done + 64 <= size; done += 64) {
        const masks m = masks_of(bytes + done, sum);
        count.letters += static_cast<unsigned>(std::popcount(m.letters));
        count.lines += static_cast<unsigned>(std::popcount(m.newlines));
        count.arrivals +=
            static_cast<unsigned>(std::popcount(m.newlines & (m.arrival_ends << 1 | arrival_carry)));
        count.departures += static_cast<unsigned>(std::popcount(m.newlines & (m.dots << 1 | dot_carry)));
        arrival_carry = m.arrival_ends >> 63;
        dot_carry = m.dots >> 63;
        for (std::uint64_t tokens = m.tokens; tokens != 0; tokens &= tokens - 1) {
            note_token(bytes, done + static_cast<unsigned>(std::countr_zero(tokens)), count);
        }
    }
    alignas(32) std::uint64_t sums[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), sum);
    count.letter_sum += sums[0] + sums[1] + sums[2] + sums[3];
#endif
    scan_scalar(bytes, done, size, count);
}

double scanner_megabytes_per_second(std::size_t line_length) {
    // Four times the largest caches of a machine such as this one.
    const std::size_t size = std::size_t{512} << 20;
    std::vector<unsigned char> lines(size + scan_look_back, ' ');
    for (std::size_t i = 0; i < size; ++i) {
        lines[scan_look_back + i] =
            i % line_length == line_length - 1 ? '\n' : static_cast<unsigned char>('a' + i % 26);
    }
    scan_count count;
    const auto start = std::chrono::steady_clock::now();
    scan_bytes(lines.data() + scan_look_back, size, count);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return count.lines == 0 ? 0 : static_cast<double>(size) / 1e6 / seconds;
}
