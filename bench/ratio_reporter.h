// A console reporter that also prints time ratios of two runs after the benchmarks (ours against
// the anchor measured in the same run).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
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
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    // Prints "<label>: <time of ours / time of theirs>" when both ran.
    void printRatio(const std::string& label, const std::string& ours, const std::string& theirs) const {
        const auto o = times_.find(ours);
        const auto t = times_.find(theirs);
        if (o != times_.end() && t != times_.end() && t->second > 0)
            std::printf("%s: %.2f\n", label.c_str(), o->second / t->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace zbench
