// Fuzzes UTF-8 decoding: the output is always valid, valid input comes out unchanged, and
// any cutting of the input into reads gives the same output as one read.
#include <cstdint>
#include <string>
#include <vector>

#include "console_log.h"
#include "utf8_check.h"

// The first byte chooses where the rest is cut into reads.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string whole = decode_in_reads(input, {});
    if (!valid_utf8(whole) || (valid_utf8(input) && whole != input)) {
        __builtin_trap();
    }
    std::vector<std::size_t> cuts;
    const std::size_t stride = data[0] % 7 + 1;
    for (std::size_t cut = stride; cut < input.size(); cut += stride + (cut % 3)) {
        cuts.push_back(cut);
    }
    if (decode_in_reads(input, cuts) != whole) {
        __builtin_trap();
    }
    if (!input.empty() && decode_in_reads(input, {data[0] % input.size()}) != whole) {
        __builtin_trap();
    }
    return 0;
}
