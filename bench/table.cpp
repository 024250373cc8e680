// The benchmark's table: a block per scenario, no wider than 100 columns, then the ratios
// of the server's medians to each peer's.
#include "table.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>

namespace {

constexpr std::size_t table_width = 100;

std::string cell_of(const figure& f) {
    char text[96];
    if (f.checked > 0) {
        if (f.held == f.checked) {
            return "yes";
        }
        std::snprintf(text, sizeof text, "NO %u/%u", f.checked - f.held, f.checked);
        return text;
    }
    const auto [low, high] = std::minmax_element(f.values.begin(), f.values.end());
    std::string format = f.format;
    format += f.values.size() > 1 ? " [" + format + "-" + format + "]" : "";
    std::snprintf(text, sizeof text, format.c_str(), median(f.values), *low, *high);
    return text + f.note;
}

using row_key = std::pair<std::string, std::string>;

const figure* find_figure(const column& c, const row_key& key) {
    const auto found = c.second.rows.find(key);
    return found == c.second.rows.end() ? nullptr : &found->second;
}

// Rows as labels, then one cell per column; columns that do not fit beside the labels
// come in a further block.
void print_block(const std::vector<row_key>& keys, const std::vector<std::string>& heads,
                 const std::function<std::string(const row_key&, std::size_t)>& cell) {
    std::size_t label_width = 6;
    for (const row_key& key : keys) {
        label_width = std::max(label_width, key.second.size());
    }
    std::vector<std::size_t> widths;
    for (std::size_t i = 0; i < heads.size(); ++i) {
        std::size_t width = heads[i].size();
        for (const row_key& key : keys) {
            width = std::max(width, cell(key, i).size());
        }
        widths.push_back(width);
    }
    for (std::size_t first = 0; first < heads.size();) {
        std::size_t end = first;
        for (std::size_t used = label_width;
             end < heads.size() && (end == first || used + 2 + widths[end] <= table_width); ++end) {
            used += 2 + widths[end];
        }
        std::printf("  %-*s", static_cast<int>(label_width), "");
        for (std::size_t i = first; i < end; ++i) {
            std::printf("  %-*s", static_cast<int>(widths[i]), heads[i].c_str());
        }
        std::printf("\n");
        for (const row_key& key : keys) {
            std::printf("  %-*s", static_cast<int>(label_width), key.second.c_str());
            for (std::size_t i = first; i < end; ++i) {
                std::printf("  %-*s", static_cast<int>(widths[i]), cell(key, i).c_str());
            }
            std::printf("\n");
        }
        first = end;
    }
}

bool has_median(const figure* f) {
    return f != nullptr && !f->values.empty() && median(f->values) != 0;
}

// Rates are better higher; times, CPU, memory and counts of faults are better lower.
bool higher_is_better(const std::string& label) {
    const char* const rates[] = {"MB/s", "connections/s", "msgs/s out", "lines/s"};
    return std::any_of(std::begin(rates), std::end(rates),
                       [&](const char* rate) { return label.find(rate) != std::string::npos; });
}

// The server's median over each other column's, where the server is one of the shown.
void print_ratios(const std::vector<column>& columns, const std::vector<std::size_t>& shown,
                  const std::vector<row_key>& keys) {
    if (shown.size() < 2 || shown.front() != 0) {
        return;
    }
    std::vector<std::string> heads{"better"};
    for (std::size_t i = 1; i < shown.size(); ++i) {
        heads.push_back(columns[shown[i]].first);
    }
    std::vector<row_key> rated;
    for (const row_key& key : keys) {
        const bool compared = std::any_of(shown.begin() + 1, shown.end(), [&](std::size_t i) {
            return has_median(find_figure(columns[i], key));
        });
        const figure* server = find_figure(columns.front(), key);
        if (server != nullptr && !server->values.empty() && compared) {
            rated.push_back(key);
        }
    }
    if (rated.empty()) {
        return;
    }
    std::printf(
        "  the server's median over each peer's: the server is ahead above 1 where higher is\n"
        "  better, below 1 where lower is\n");
    print_block(rated, heads, [&](const row_key& key, std::size_t i) {
        if (i == 0) {
            return std::string(higher_is_better(key.second) ? "higher" : "lower");
        }
        const figure* peer = find_figure(columns[shown[i]], key);
        if (!has_median(peer)) {
            return std::string("-");
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.2f",
                      median(find_figure(columns.front(), key)->values) / median(peer->values));
        return std::string(text);
    });
}

}  // namespace

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print_section(const std::vector<column>& columns, const std::string& section, const std::string& title) {
    std::vector<row_key> keys;
    std::vector<std::size_t> shown;  // the columns with a figure here
    for (std::size_t i = 0; i < columns.size(); ++i) {
        for (const row_key& key : columns[i].second.order) {
            if (key.first != section) {
                continue;
            }
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                keys.push_back(key);
            }
            if (std::find(shown.begin(), shown.end(), i) == shown.end()) {
                shown.push_back(i);
            }
        }
    }
    if (keys.empty()) {
        return;
    }
    std::printf("\n%s\n", title.c_str());
    std::vector<std::string> heads;
    for (const std::size_t i : shown) {
        heads.push_back(columns[i].first);
    }
    print_block(keys, heads, [&](const row_key& key, std::size_t i) {
        const figure* f = find_figure(columns[shown[i]], key);
        return f == nullptr ? std::string("-") : cell_of(*f);
    });
    print_ratios(columns, shown, keys);
}
