// Fuzzes the layout of message lines: laid out in calls of a fuzzed size, the lines are
// those of a plain search for bars, one line per piece, and n bars give n + 1 lines.
#include <cstdint>
#include <string>

#include "console_log.h"

namespace {

std::string reference_lines(std::string_view prefix, std::string_view text) {
    std::string lines;
    for (std::size_t from = 0;;) {
        const std::size_t bar = text.find('|', from);
        lines.append(prefix).append(text.substr(from, bar - from)) += '\n';
        if (bar == std::string_view::npos) {
            return lines;
        }
        from = bar + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t limit = data[0];  // bytes per call, as the printer's batches
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    output_buffer out;
    for (std::size_t next = 0; next <= text.size();) {
        next += append_message_lines(out, "[ T ] ", "P: ", text.substr(next), out.size() + limit);
    }
    if (std::string_view(out.data(), out.size()) != reference_lines("[ T ] P: ", text)) {
        __builtin_trap();
    }
    return 0;
}
