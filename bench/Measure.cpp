/*
 * Time readings and small statistics for the benchmark. NowNs and ProcessCpuNs share ClockNs over
 * two POSIX clocks. Median and Percentile reorder copies of their samples, and FormatNs builds its
 * text through the printf-style Format.
 */
#include "bench/Measure.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace varnox::bench {

namespace {
std::int64_t ClockNs(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    // Seconds are widened to 64 bits before the multiplication by 1e9.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

std::int64_t NowNs() {
    return ClockNs(CLOCK_MONOTONIC);
}

std::int64_t ProcessCpuNs() {
    return ClockNs(CLOCK_PROCESS_CPUTIME_ID);
}

double Median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    const std::size_t middle = samples.size() / 2;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(middle),
                     samples.end());
    const double upper = samples[middle];
    if (samples.size() % 2 != 0) return upper;
    // After nth_element nothing before middle is larger than it, so the largest of them is the
    // lower middle. Example: {4, 1, 3, 2} gives upper 3, lower 2 and a median of 2.5.
    const double lower =
        *std::max_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(middle));
    return (lower + upper) / 2;
}

double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // Nearest rank: 10 samples at p = 90 give rank 9 and index 8, p = 0 gives index 0, and p above
    // 100 is clamped to the last sample.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Text longer than 1023 characters is cut off.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string FormatNs(double ns) {
    const double magnitude = std::fabs(ns);
    if (magnitude < 1e3) return Format("%.0f ns", ns);
    // Below 10 us the value gets two decimals and above it one: 4120 ns gives "4.12 us" and 41234
    // ns gives "41.2 us".
    if (magnitude < 1e4) return Format("%.2f us", ns / 1e3);
    if (magnitude < 1e6) return Format("%.1f us", ns / 1e3);
    if (magnitude < 1e7) return Format("%.3f ms", ns / 1e6);
    if (magnitude < 1e9) return Format("%.1f ms", ns / 1e6);
    return Format("%.2f s", ns / 1e9);
}

}  // namespace varnox::bench
