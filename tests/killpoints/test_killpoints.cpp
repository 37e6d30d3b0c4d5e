// Kills at any moment. A calibration run traces every file-system operation of an update and
// sorts them into phases; each trial then kills the driver before one of them (or after a random
// time) and checks what the kill left and that a rerun installs the release.
//
// EveryPhase runs one fixed point per phase (scripts/test). Soak runs MOSSLARK_SOAK_TRIALS
// trials drawn from MOSSLARK_SOAK_SEED (scripts/soak) and writes its summary table to
// MOSSLARK_SOAK_SUMMARY (else to stdout), on MOSSLARK_SOAK_WORKERS threads; without
// MOSSLARK_SOAK_TRIALS it is skipped.

#include "KillFixture.h"
#include "KillTrial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace KillPoints {
namespace {

constexpr int kPhaseCount = static_cast<int>(Phase::Count);

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += "\n  " + line;
    return out;
}

int workerCount(int most)
{
    return std::max(1, std::min<int>(most, static_cast<int>(std::thread::hardware_concurrency())));
}

class KillPointsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        fixture = new KillFixture;
        if (!fixture->error().empty())
            return;
        // The calibration: an update without a kill, traced, which must itself succeed.
        const KillTrial trial(*fixture);
        const std::string folder = fixture->makeTrial("calibration");
        calibration = new DriverRun(trial.runDriver(folder, "calibration", nullptr));
        calibrationDifferences = fixture->installDifferences(folder + "/install");
    }

    static void TearDownTestSuite()
    {
        delete calibration;
        calibration = nullptr;
        delete fixture;
        fixture = nullptr;
    }

    void SetUp() override
    {
        ASSERT_EQ(fixture->error(), "");
        ASSERT_EQ(calibration->exitCode, 0) << calibration->output;
        ASSERT_TRUE(calibrationDifferences.empty()) << joined(calibrationDifferences);
        // The read-only file of the old version is replaced: its attribute is cleared first.
        const std::vector<TraceOp>& ops = calibration->trace.ops;
        ASSERT_TRUE(std::any_of(ops.begin(), ops.end(), [](const TraceOp& op) {
            return op.op == "chmod" && op.path == KillFixture::kReadOnlyFile;
        }));
        for (int p = static_cast<int>(Phase::Download); p < kPhaseCount; ++p)
            ASSERT_FALSE(calibration->trace.inPhase(static_cast<Phase>(p)).empty())
                << "the update passed no operation of phase " << phaseName(static_cast<Phase>(p));
    }

    static KillFixture* fixture;
    static DriverRun* calibration;
    static std::vector<std::string> calibrationDifferences;
};

KillFixture* KillPointsTest::fixture = nullptr;
DriverRun* KillPointsTest::calibration = nullptr;
std::vector<std::string> KillPointsTest::calibrationDifferences;

TEST_F(KillPointsTest, EveryPhase)
{
    // The middle operation of each phase; for the version file that is the instant between
    // its new text and its new name.
    std::vector<TrialSpec> specs;
    for (int p = 0; p < kPhaseCount; ++p) {
        const std::vector<const TraceOp*> ops = calibration->trace.inPhase(static_cast<Phase>(p));
        if (ops.empty())
            continue;
        TrialSpec spec;
        spec.name = std::string("phase-") + std::to_string(p);
        spec.kind = std::string("op kill: ") + phaseName(static_cast<Phase>(p));
        spec.kills.push_back({Kill::BeforeOperation, ops[ops.size() / 2]->number});
        specs.push_back(spec);
    }
    for (const TrialResult& result : runTrials(*fixture, specs, workerCount(4))) {
        std::printf("%-26s %s\n", result.spec.kind.c_str(), result.point.c_str());
        SCOPED_TRACE(result.spec.kind + " at " + result.point);
        EXPECT_TRUE(result.passed()) << joined(result.differences);
        ASSERT_TRUE(result.everyKillLanded);
        ASSERT_EQ(result.phases.size(), 1u);
        EXPECT_EQ(result.spec.kind, std::string("op kill: ") + phaseName(result.phases[0]));
    }
    const std::vector<std::string> shared = fixture->sharedDifferences();
    EXPECT_TRUE(shared.empty()) << joined(shared);
}

// A trial from its seed alone, so that one seed of the summary repeats that trial.
TrialSpec soakTrial(unsigned seed, const OpTrace& trace, long calibrationMs)
{
    std::mt19937 random(seed);
    TrialSpec spec;
    spec.seed = seed;
    spec.name = "soak-" + std::to_string(seed);
    const long total = trace.ops.empty() ? 1 : trace.ops.back().number;
    switch (seed % 4) {
    case 0:
    case 1: {
        // The phases in turn, any operation within the phase.
        const Phase phase = static_cast<Phase>((seed / 4) % kPhaseCount);
        const std::vector<const TraceOp*> ops = trace.inPhase(phase);
        spec.kind = std::string("op kill: ") + phaseName(phase);
        const long k = ops.empty() ? 1 : ops[random() % ops.size()]->number;
        spec.kills.push_back({Kill::BeforeOperation, k});
        break;
    }
    case 2:
        // A random instant: between threads, inside an operation, in the middle of a write.
        spec.kind = "timed kill";
        spec.kills.push_back({Kill::AfterMs, static_cast<long>(random() % (calibrationMs + 1))});
        break;
    default:
        // A kill, then a kill of the recovering run at any of its operations.
        spec.kind = "two op kills";
        spec.kills.push_back({Kill::BeforeOperation, 1 + static_cast<long>(random() % total)});
        spec.kills.push_back({Kill::BeforeOperation, 1 + static_cast<long>(random() % total)});
        break;
    }
    return spec;
}

std::string summaryTable(const std::vector<TrialResult>& results, unsigned seed, long seconds)
{
    std::map<std::string, std::pair<int, int>> rows; // kind: run, passed
    std::vector<std::string> kinds;
    for (int p = 0; p < kPhaseCount; ++p)
        kinds.push_back(std::string("op kill: ") + phaseName(static_cast<Phase>(p)));
    kinds.push_back("timed kill");
    kinds.push_back("two op kills");
    int passed = 0;
    int unreached = 0;
    for (const TrialResult& result : results) {
        auto& row = rows[result.spec.kind];
        ++row.first;
        row.second += result.passed() ? 1 : 0;
        passed += result.passed() ? 1 : 0;
        unreached += result.everyKillLanded ? 0 : 1;
    }
    std::ostringstream out;
    out << "kill trials: " << results.size() << " from seed " << seed << " in " << seconds << " s, " << passed
        << " passed";
    if (unreached)
        out << " (" << unreached << " ended before a kill point and were checked as plain updates)";
    out << "\n";
    char line[160];
    std::snprintf(line, sizeof line, "  %-26s %6s %7s\n", "kind", "run", "passed");
    out << line;
    for (const std::string& kind : kinds) {
        const auto row = rows[kind];
        std::snprintf(line, sizeof line, "  %-26s %6d %7d\n", kind.c_str(), row.first, row.second);
        out << line;
    }
    // Where the kills landed, timed ones and second ones included.
    std::vector<int> landed(kPhaseCount, 0);
    for (const TrialResult& result : results)
        for (Phase phase : result.phases)
            ++landed[static_cast<int>(phase)];
    out << "  kills landed per phase:";
    for (int p = 0; p < kPhaseCount; ++p)
        out << (p ? ", " : " ") << phaseName(static_cast<Phase>(p)) << " " << landed[p];
    out << "\n";
    for (const TrialResult& result : results) {
        if (result.passed())
            continue;
        out << "  FAILED seed " << result.spec.seed << " (" << result.spec.kind << "), kill at " << result.point;
        for (const std::string& difference : result.differences)
            out << "\n      " << difference;
        out << "\n";
    }
    return out.str();
}

TEST_F(KillPointsTest, Soak)
{
    const char* trialsText = std::getenv("MOSSLARK_SOAK_TRIALS");
    if (!trialsText || std::atoi(trialsText) <= 0)
        GTEST_SKIP() << "long run: scripts/soak sets MOSSLARK_SOAK_TRIALS";
    const int trials = std::atoi(trialsText);
    const char* seedText = std::getenv("MOSSLARK_SOAK_SEED");
    const unsigned seed = seedText && *seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                                : static_cast<unsigned>(std::random_device()());
    std::printf("kill trials: seed %u, %d trials\n", seed, trials);
    std::fflush(stdout);

    std::vector<TrialSpec> specs;
    for (int i = 0; i < trials; ++i)
        specs.push_back(soakTrial(seed + static_cast<unsigned>(i), calibration->trace, calibration->elapsedMs));
    const auto start = std::chrono::steady_clock::now();
    // Trials mostly wait for the rate-limited server: twice as many workers as cores.
    const char* workersText = std::getenv("MOSSLARK_SOAK_WORKERS");
    const int workers =
        workersText && std::atoi(workersText) > 0 ? std::atoi(workersText) : std::min(8, 2 * workerCount(64));
    const std::vector<TrialResult> results = runTrials(*fixture, specs, workers);
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());

    std::string table = summaryTable(results, seed, seconds);
    const std::vector<std::string> shared = fixture->sharedDifferences();
    if (!shared.empty())
        table += "  FAILED: the repository or the product trees changed" + joined(shared) + "\n";
    if (const char* summary = std::getenv("MOSSLARK_SOAK_SUMMARY"))
        std::ofstream(summary) << table;
    else
        std::printf("%s", table.c_str());
    for (const TrialResult& result : results)
        EXPECT_TRUE(result.passed()) << "seed " << result.spec.seed << " at " << result.point
                                     << joined(result.differences);
    EXPECT_TRUE(shared.empty());
}

} // namespace
} // namespace KillPoints
