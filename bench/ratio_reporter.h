// A console reporter that also prints time ratios of two runs after the benchmarks (ours against
// the anchor measured in the same run). With repetitions, the ratio is the median of the
// repetitions' ratios (repetition i of ours against repetition i of the anchor).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zbench {

// Keeps each run's time per iteration to print ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
                times_[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
    }
    // The median of the repetitions' ratios of ours to theirs, or a negative value when either
    // did not run.
    double ratio(const std::string& ours, const std::string& theirs) const {
        const auto o = times_.find(ours);
        const auto t = times_.find(theirs);
        if (o == times_.end() || t == times_.end()) return -1;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < o->second.size() && i < t->second.size(); ++i)
            if (t->second[i] > 0) ratios.push_back(o->second[i] / t->second[i]);
        if (ratios.empty()) return -1;
        std::sort(ratios.begin(), ratios.end());
        const std::size_t n = ratios.size();
        return n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    }
    // The median of a benchmark's repetitions' times, or a negative value when it did not run.
    double medianTime(const std::string& name) const {
        const auto t = times_.find(name);
        if (t == times_.end() || t->second.empty()) return -1;
        std::vector<double> sorted = t->second;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    // Prints "<label>: <time of ours / time of theirs>" when both ran.
    void printRatio(const std::string& label, const std::string& ours, const std::string& theirs) const {
        const double r = ratio(ours, theirs);
        if (r >= 0) std::printf("%s: %.2f\n", label.c_str(), r);
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

// benchmark::Initialize with five repetitions unless the command line names a count.
inline void initialize(int* argc, char** argv) {
    static std::vector<char*> args;
    static char repetitions[] = "--benchmark_repetitions=5";
    args.assign(argv, argv + *argc);
    bool named = false;
    for (char* a : args) named = named || std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    if (!named) args.push_back(repetitions);
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    *argc = count;
}

}  // namespace zbench
