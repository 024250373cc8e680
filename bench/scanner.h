// Counts what a target wrote, as fast as the bytes come: the driver's scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Bytes before the scanned range that the scanner may look back at; a caller keeps the
// end of the previous chunk there.
constexpr std::size_t scan_look_back = 16;

struct scan_count {
    std::uint64_t letters = 0;  // bytes a-z: only payload carries them
    std::uint64_t letter_sum = 0;
    std::uint64_t lines = 0;
    std::uint64_t arrivals = 0;         // line breaks after "入"
    std::uint64_t departures = 0;       // line breaks after "."
    std::vector<std::uint32_t> tokens;  // the numbers of the "Q1234567Q" tokens that end here
};

// Counts over bytes[0, size); bytes[-scan_look_back, 0) must be readable.
void scan_bytes(const unsigned char* bytes, std::size_t size, scan_count& count);

// The rate at which the scanner counts lines of this length held in memory but in no
// cache, as bytes that a reader has not touched lately are.
double scanner_megabytes_per_second(std::size_t line_length);
