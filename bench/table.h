// The benchmark's figures, collected over repetitions, and the table that prints them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// Every value of one figure over the repetitions, or whether a check held in each.
struct figure {
    std::vector<double> values;
    const char* format = "%.3g";
    unsigned held = 0;
    unsigned checked = 0;
    std::string note;  // such as "(1000)" when the target held fewer clients than the row says
};

// The figures of one target, by section and row.
struct figures {
    std::vector<std::pair<std::string, std::string>> order;
    std::map<std::pair<std::string, std::string>, figure> rows;
    std::string section;  // where set and check put rows
    figure& row(const std::string& label) {
        const auto key = std::make_pair(section, label);
        if (rows.count(key) == 0) {
            order.push_back(key);
        }
        return rows[key];
    }
    void set(const std::string& label, double value, const char* format, const std::string& note = "") {
        figure& f = row(label);
        f.values.push_back(value);
        f.format = format;
        f.note = note;
    }
    void check(const std::string& label, bool held) {
        figure& f = row(label);
        f.held += held ? 1 : 0;
        ++f.checked;
    }
};

double median(std::vector<double> values);

// A target's name and its figures: one column of the table.
using column = std::pair<std::string, figures>;

// Prints the rows of one section under its title, a column per target with a figure in
// it, then the server's medians over each other column's (the server is the first column).
void print_section(const std::vector<column>& columns, const std::string& section, const std::string& title);
