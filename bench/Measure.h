// Time and statistics for the benchmark.
#ifndef VARNOX_BENCH_MEASURE_H
#define VARNOX_BENCH_MEASURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace varnox::bench {

// The monotonic clock in nanoseconds: the one the library's time-outs and
// Python's perf_counter_ns() run on.
std::int64_t NowNs();
// CPU time of the calling process, user and system, in nanoseconds.
std::int64_t ProcessCpuNs();

// The median of the samples (the mean of the middle two for an even count);
// 0 for none.
double Median(std::vector<double> samples);
// The p-th percentile (0..100), nearest rank; 0 for none.
double Percentile(std::vector<double> samples, double p);

// "612 ns", "41.2 us", "4.71 ms", "100.4 ms", "2.31 s".
std::string FormatNs(double ns);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace varnox::bench

#endif
