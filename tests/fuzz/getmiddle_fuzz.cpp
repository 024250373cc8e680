// Fuzzes getmiddle against a plain reading of its rule.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "console_log.h"

namespace {

// What follows the first front, up to the next front or the end (the stretch), cut at the
// first behind that lies wholly in the stretch.
std::optional<std::string> reference(const std::string& text, const std::string& front,
                                     const std::string& behind) {
    std::size_t start = std::string::npos;
    for (std::size_t i = 0; i + front.size() <= text.size(); ++i) {
        if (text.compare(i, front.size(), front) == 0) {
            start = i + front.size();
            break;
        }
    }
    if (start == std::string::npos) {
        return std::nullopt;
    }
    std::size_t stretch_end = start;
    while (stretch_end < text.size() && text.compare(stretch_end, front.size(), front) != 0) {
        ++stretch_end;
    }
    std::size_t end = start;
    while (end < stretch_end &&
           !(end + behind.size() <= stretch_end && text.compare(end, behind.size(), behind) == 0)) {
        ++end;
    }
    return text.substr(start, end - start);
}

}  // namespace

// The first two bytes give the lengths of front and behind; the rest is text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t front_size = std::min<std::size_t>(data[0] % 4, rest.size());
    const std::size_t behind_size = std::min<std::size_t>(data[1] % 4, rest.size() - front_size);
    const std::string front = rest.substr(0, front_size);
    const std::string behind = rest.substr(front_size, behind_size);
    const std::string text = rest.substr(front_size + behind_size);
    std::optional<std::string> got;
    bool threw = false;
    try {
        got = getmiddle(text, front, behind);
    } catch (const std::invalid_argument&) {
        threw = true;
    }
    if (front.empty()) {
        if (!threw) {
            __builtin_trap();
        }
        return 0;
    }
    const std::optional<std::string> expected = reference(text, front, behind);
    const bool should_throw = behind.empty() && expected.has_value();
    if (threw != should_throw || (!threw && got != expected)) {
        __builtin_trap();
    }
    return 0;
}
