#pragma once

// The closing lines of every benchmark program: after the runs, one line per case and peer,
//   ratio <case> vs <peer>: <number>
// where the number is the peer's time divided by ours, so that above 1 ours is faster and a run can be
// judged at a glance. The times are the ones the benchmark reporter shows, per iteration (every benchmark
// here runs on one thread, pinned to one core); a benchmark that runs more than once (repetitions, or
// registered twice to alternate with its peer) counts with the median of its runs. A pair whose rows were
// filtered out or failed prints no line.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench_ratio {

struct Ratio {
    std::string case_name;  // as printed
    std::string peer;       // as printed: rapidjson, rapidjson-strict, simdjson, nlohmann, valijson, ...
    std::string ours;       // benchmark names, without the suffixes of their options (/iterations:5, /real_time)
    std::string theirs;
};

// Shows every run through the reporter the command line asks for and keeps its time per iteration.
class GatheringReporter : public benchmark::BenchmarkReporter {
public:
    explicit GatheringReporter(benchmark::BenchmarkReporter* display) : display_(display) {}

    bool ReportContext(Context const& context) override { return display_->ReportContext(context); }
    void ReportRuns(std::vector<Run> const& runs) override {
        for (Run const& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            // The time the benchmark is timed by: real time where it asks for it (UseRealTime, where
            // waiting on I/O is part of the work), otherwise CPU time, which another process on the same
            // core does not inflate. In seconds, so that rows with different display units compare.
            bool const real = !run.run_name.time_type.empty();
            double const total = real ? run.real_accumulated_time : run.cpu_accumulated_time;
            times_[name].push_back(total / static_cast<double>(run.iterations));
        }
        display_->ReportRuns(runs);
    }
    void Finalize() override { display_->Finalize(); }

    // The median of the runs of `name`; 0 when it did not run.
    double time(std::string const& name) const {
        auto const found = times_.find(name);
        if (found == times_.end() || found->second.empty()) return 0.0;
        std::vector<double> values = found->second;
        std::sort(values.begin(), values.end());
        std::size_t const middle = values.size() / 2;
        return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
    }

private:
    benchmark::BenchmarkReporter* display_;
    std::map<std::string, std::vector<double>> times_;
};

// Runs the benchmarks selected on the command line, then prints the ratio lines. Returns main's result.
inline int run(int argc, char** argv, std::vector<Ratio> const& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::unique_ptr<benchmark::BenchmarkReporter> display(benchmark::CreateDefaultDisplayReporter());
    GatheringReporter reporter(display.get());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    for (Ratio const& ratio : ratios) {
        double const ours = reporter.time(ratio.ours);
        double const theirs = reporter.time(ratio.theirs);
        if (ours <= 0.0 || theirs <= 0.0) continue;
        std::printf("ratio %s vs %s: %.2f\n", ratio.case_name.c_str(), ratio.peer.c_str(), theirs / ours);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace bench_ratio
