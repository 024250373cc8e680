// Fuzzes cutting at bars: the pieces hold no bar, there is one more piece than bars, and
// joined with bars they give the text back.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "console_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> pieces;
    cut_at_bars(text, pieces);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].find('|') != std::string_view::npos) {
            __builtin_trap();
        }
        if (i > 0) {
            joined += '|';
        }
        joined += pieces[i];
    }
    if (joined != text ||
        pieces.size() != static_cast<std::size_t>(std::count(text.begin(), text.end(), '|')) + 1) {
        __builtin_trap();
    }
    return 0;
}
