// The benchmark's table: each goal as a ratio per run, its range over the
// runs, and a verdict that follows the worst run.
#ifndef VARNOX_BENCH_REPORT_H
#define VARNOX_BENCH_REPORT_H

#include <string>
#include <vector>

namespace varnox::bench {

struct GoalRow {
    std::string label;
    std::string goal;           // as printed: "<= 1.10"
    double limit = 0;           // the bound the goal names
    bool strict = false;        // "<" instead of "<="
    bool isGoal = true;         // false: printed for information only
    std::vector<double> runs;   // the figure of each run (NaN: not measured)
    std::vector<double> other;  // the same on different CPUs, when measured
    int decimals = 3;           // of each figure
    std::string note;
};

// "met" when every run meets the goal, "NOT MET" when one does not, "n/a"
// when a run could not measure it.
std::string Verdict(const GoalRow& row);

// Prints the table and the notes; returns the number of goals not met
// (unmeasured ones included).
int PrintGoals(const std::vector<GoalRow>& rows);

}  // namespace varnox::bench

#endif
