/*
 * Prints the goal table. It has one column per run, up to the longest run list, then the range,
 * goal text, verdict and the range on other CPUs, each column padded to its widest cell. Verdict
 * judges each row, and PrintGoals counts "n/a" together with "NOT MET" as missed and returns that
 * count. The notes follow the table, wrapped at 100 columns.
 */
#include "bench/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench/Measure.h"

namespace varnox::bench {

namespace {

// NaN prints as "-"; otherwise the row's decimals apply, so 1.0456 with 3 decimals prints "1.046".
std::string Figure(const GoalRow& row, double value) {
    if (std::isnan(value)) return "-";
    return Format("%.*f", row.decimals, value);
}

// Any NaN makes the whole range "-", and so does an empty list, since low stays NaN. With 2
// decimals, {1.02, 0.98, 1.05} gives "0.98..1.05".
std::string Range(const GoalRow& row, const std::vector<double>& values) {
    double low = NAN;
    double high = NAN;
    for (const double v : values) {
        if (std::isnan(v)) return "-";
        low = std::isnan(low) ? v : std::min(low, v);
        high = std::isnan(high) ? v : std::max(high, v);
    }
    if (std::isnan(low)) return "-";
    return Figure(row, low) + ".." + Figure(row, high);
}

// With limit 1.10, a value of 1.10 meets a "<=" goal but not a strict one.
bool Meets(const GoalRow& row, double value) {
    return row.strict ? value < row.limit : value <= row.limit;
}

// Prints `text` in lines of at most 100 columns, continuation lines indented.
void PrintWrapped(const std::string& text) {
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > 100) {
            std::printf("%s\n", line.c_str());
            line = "  ";
        }
        line += (line.empty() || line == "  " ? "" : " ") + word;
        at = end + 1;
    }
    if (!line.empty()) std::printf("%s\n", line.c_str());
}

}  // namespace

// Information rows are never judged. NaN is checked before any comparison, so an unmeasured run
// gives "n/a" even when another run misses.
std::string Verdict(const GoalRow& row) {
    if (!row.isGoal) return "info";
    if (row.runs.empty()) return "n/a";
    for (const double v : row.runs) {
        if (std::isnan(v)) return "n/a";
    }
    for (const double v : row.runs) {
        if (!Meets(row, v)) return "NOT MET";
    }
    return "met";
}

int PrintGoals(const std::vector<GoalRow>& rows) {
    std::size_t runs = 0;
    for (const GoalRow& r : rows) runs = std::max(runs, r.runs.size());
    std::vector<std::string> headers = {"Figure (client and responder on one CPU)"};
    for (std::size_t i = 0; i < runs; ++i) headers.push_back(Format("Run %zu", i + 1));
    headers.insert(headers.end(), {"Range", "Goal", "Result", "Other CPUs"});
    std::vector<std::vector<std::string>> cells;
    for (const GoalRow& r : rows) {
        std::vector<std::string> line = {r.label};
        for (std::size_t i = 0; i < runs; ++i) {
            // Rows with fewer runs than the widest row are padded with "-".
            line.push_back(i < r.runs.size() ? Figure(r, r.runs[i]) : "-");
        }
        line.push_back(Range(r, r.runs));
        line.push_back(r.isGoal ? r.goal : "-");
        line.push_back(Verdict(r));
        // A row without other-CPU figures leaves the cell blank; "-" there means a NaN among them.
        line.push_back(r.other.empty() ? "" : Range(r, r.other));
        cells.push_back(line);
    }
    std::vector<std::size_t> widths(headers.size());
    for (std::size_t c = 0; c < headers.size(); ++c) {
        widths[c] = headers[c].size();
        for (const auto& line : cells) widths[c] = std::max(widths[c], line[c].size());
    }
    auto print = [&](const std::vector<std::string>& line) {
        std::string text;
        for (std::size_t c = 0; c < line.size(); ++c) {
            std::string cell = line[c];
            // Only inner columns are padded to width plus a 2-space gap; trailing spaces are
            // stripped after.
            if (c + 1 < line.size()) cell.resize(widths[c] + 2, ' ');
            text += cell;
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::printf("%s\n", text.c_str());
    };
    print(headers);
    std::size_t total = 0;
    // The rule spans the widths plus gaps, minus the last gap: widths 10 and 5 give 12 + 7 - 2 =
    // 17 dashes.
    for (const std::size_t w : widths) total += w + 2;
    std::printf("%s\n", std::string(total - 2, '-').c_str());
    for (const auto& line : cells) print(line);

    int missed = 0;
    int met = 0;
    for (const GoalRow& r : rows) {
        const std::string v = Verdict(r);
        // Information rows count as neither, so the "of N" total counts goal rows only.
        met += v == "met";
        missed += v == "NOT MET" || v == "n/a";
    }
    std::printf("\nNotes:\n");
    for (const GoalRow& r : rows) {
        if (!r.note.empty()) PrintWrapped("- " + r.label + ": " + r.note);
    }
    std::printf("\nGoals met in every run: %d of %d\n", met, met + missed);
    return missed;
}

}  // namespace varnox::bench
