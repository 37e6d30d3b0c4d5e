#pragma once

// One kill trial: a fresh installation of the old version, one or more runs of the driver each
// killed at a chosen point (before its k-th file-system operation, or after some milliseconds),
// then a run to the end. After every kill "version.txt" must name the old version unless every
// file of the release is in place, and nothing outside the installation may have changed; the
// last run must end the update and leave the installation equal to the release.

#include "KillFixture.h"
#include "OpTrace.h"

#include <string>
#include <vector>

namespace KillPoints {

struct Kill
{
    enum Kind
    {
        BeforeOperation, // `value` is the operation's number, counted from 1
        AfterMs          // `value` is the time from the start of the run
    };
    Kind kind = BeforeOperation;
    long value = 0;
};

// How one run of the driver ended.
struct DriverRun
{
    int exitCode = -1;   // the driver's exit code; -1 when it did not end by itself
    bool killed = false; // ended by SIGKILL
    long elapsedMs = 0;
    OpTrace trace;
    std::string output;      // its stdout and stderr
    std::string end() const; // the driver's "end: ..." line, or how it ended without one
};

struct TrialSpec
{
    std::string name; // unique among the trials of one fixture
    std::string kind; // the row of the summary it counts in
    unsigned seed = 0;
    std::vector<Kill> kills;
};

struct TrialResult
{
    TrialSpec spec;
    std::string point;                    // where each kill landed
    std::vector<Phase> phases;            // the phase of each kill that landed
    bool everyKillLanded = true;          // false when a run ended before its kill point
    std::vector<std::string> differences; // what went wrong; empty when the trial passed
    bool passed() const { return differences.empty(); }
};

class KillTrial
{
public:
    explicit KillTrial(const KillFixture& fixture) : _fixture(fixture) {}

    // Runs the driver in `trial`'s installation under the shim, with a trace, killed as `kill`
    // says (null: not killed). `label` names its files beside the trial folder. `windowFiles`
    // above 0 bounds the engine's installation windows to that many files. `failBarriers`, when
    // not empty, names the barriers the shim makes fail ("3", "3+": see killshim.c). Any thread.
    DriverRun runDriver(const std::string& trial, const std::string& label, const Kill* kill, int windowFiles = 0,
                        const std::string& failBarriers = std::string()) const;

    // The whole trial. Any thread; trials with different names may run at once. With
    // MOSSLARK_KILL_KEEP_DIR set, a failed trial's folder and logs are copied there.
    TrialResult run(const TrialSpec& spec) const;

private:
    // The kill rules after a run that was killed; appends to `result`.
    void checkAfterKill(const std::string& trial, const DriverRun& run, const std::string& point, TrialResult& result,
                        bool& newVersionRecorded) const;
    void checkOutside(const std::string& trial, const DriverRun& run, const std::string& when,
                      TrialResult& result) const;

    const KillFixture& _fixture;
};

// Runs the trials on `workers` threads; the results in the order of `specs`.
std::vector<TrialResult> runTrials(const KillFixture& fixture, const std::vector<TrialSpec>& specs, int workers);

} // namespace KillPoints
