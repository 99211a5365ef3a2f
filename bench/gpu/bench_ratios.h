// A benchmark main that prints, after the usual table, each measured road
// against its baseline: the best (lowest) real time (or CPU time) per
// iteration of every benchmark over its repetitions, so that a run with repetitions and
// random interleaving gives the best of N interleaved runs of each, and the
// quotient of the two. A pair whose runs are missing (filtered out,
// skipped) prints nothing.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

namespace kwbench {

struct Ratio {
    const char* label;
    const char* numerator;   // benchmark name as the table prints it
    const char* denominator; // its baseline
    // Against the CPU time per iteration instead of the real time (the
    // whole process's, for benchmarks that measure it).
    bool cpu = false;
};

class BestReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, as the library's own main chooses them.
    BestReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.skipped != benchmark::internal::NotSkipped ||
                run.iterations == 0) {
                continue;
            }
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            const double cpu_seconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
            const auto [it, fresh] = best.try_emplace(run.benchmark_name(), seconds);
            if (!fresh) {
                it->second = std::min(it->second, seconds);
            }
            const auto [cpu_it, cpu_fresh] = best_cpu.try_emplace(run.benchmark_name(), cpu_seconds);
            if (!cpu_fresh) {
                cpu_it->second = std::min(cpu_it->second, cpu_seconds);
            }
            runs_of[run.benchmark_name()] += 1;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> best;
    std::map<std::string, double> best_cpu;
    std::map<std::string, int> runs_of;
};

inline void PrintRatios(const BestReporter& reporter, std::span<const Ratio> ratios) {
    bool header = false;
    for (const Ratio& ratio : ratios) {
        const std::map<std::string, double>& times = ratio.cpu ? reporter.best_cpu : reporter.best;
        const auto a = times.find(ratio.numerator);
        const auto b = times.find(ratio.denominator);
        if (a == times.end() || b == times.end() || b->second <= 0.0) {
            continue;
        }
        if (!header) {
            std::printf("\nBest of the repetitions, against the baseline:\n");
            header = true;
        }
        const int runs = std::min(reporter.runs_of.at(ratio.numerator), reporter.runs_of.at(ratio.denominator));
        std::printf("  %-44s %12.1f ns / %12.1f ns = %6.2f  (best of %d)\n", ratio.label, a->second * 1e9,
                    b->second * 1e9, a->second / b->second, runs);
    }
    std::fflush(stdout);
}

inline int RunWithRatios(int argc, char** argv, std::span<const Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    BestReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintRatios(reporter, ratios);
    return 0;
}

} // namespace kwbench
