// The order of the durability barriers in a whole update, read from the kill shim's trace of an
// update without a kill: each installed file's data reaches the disk before its move, the moves
// reach it before the version record, the version record's text before its name and its name
// after; there is no flush per move; and the unpacked files waiting for their moves never
// exceed one installation window. Run with the engine's own window and with windows of a few
// files, so that the update passes several windows.

#include "KillFixture.h"
#include "KillTrial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace KillPoints {
namespace {

const std::string kCache = std::string("caches/") + KillFixture::kNewVersion + "/";

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool opensForWriting(const TraceOp& op)
{
    return (op.op == "open" || op.op == "fopen") && changesFiles(op);
}

// A move into place: a rename out of the version cache into the installation.
bool isMove(const TraceOp& op)
{
    return op.op == "rename" && startsWith(op.path, kCache) && !op.path2.empty() && !startsWith(op.path2, "caches/");
}

// The position of the first barrier in (from, to) that covers `path`: a syncfs (of the one file
// system the installation is on), or an fsync or fdatasync of the path itself; npos for none.
std::size_t barrierBetween(const std::vector<TraceOp>& ops, std::size_t from, std::size_t to, const std::string& path)
{
    for (std::size_t i = from + 1; i < to && i < ops.size(); ++i) {
        if (isBarrier(ops[i]) && (ops[i].op == "syncfs" || ops[i].path == path))
            return i;
    }
    return std::string::npos;
}

// The position of the last op before `before` that opens `path` for writing; npos for none.
std::size_t lastWriteOpen(const std::vector<TraceOp>& ops, std::size_t before, const std::string& path)
{
    for (std::size_t i = before; i-- > 0;) {
        if (ops[i].path == path && opensForWriting(ops[i]))
            return i;
    }
    return std::string::npos;
}

class DurabilityOrder : public ::testing::TestWithParam<int>
{
protected:
    static void SetUpTestSuite() { fixture = new KillFixture; }
    static void TearDownTestSuite()
    {
        delete fixture;
        fixture = nullptr;
    }
    static KillFixture* fixture;
};

KillFixture* DurabilityOrder::fixture = nullptr;

TEST_P(DurabilityOrder, BarriersComeBeforeWhatDependsOnThem)
{
    ASSERT_EQ(fixture->error(), "");
    const int windowFiles = GetParam();
    const std::string trial = fixture->makeTrial("window-" + std::to_string(windowFiles));
    const DriverRun run = KillTrial(*fixture).runDriver(trial, "update", nullptr, windowFiles);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> differences = fixture->installDifferences(trial + "/install");
    EXPECT_TRUE(differences.empty()) << differences.front();

    const std::vector<TraceOp>& ops = run.trace.ops;
    const auto versionMove = std::find_if(ops.begin(), ops.end(), [](const TraceOp& op) {
        return op.op == "rename" && op.path == "version.txt.new" && op.path2 == "version.txt";
    });
    ASSERT_NE(versionMove, ops.end());
    const std::size_t version = static_cast<std::size_t>(versionMove - ops.begin());

    std::size_t moves = 0;
    std::size_t waiting = 0; // unpacked files not moved yet
    std::size_t mostWaiting = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const TraceOp& op = ops[i];
        if (op.phase == Phase::Unpack && opensForWriting(op) && startsWith(op.path, kCache))
            mostWaiting = std::max(mostWaiting, ++waiting);
        if (!isMove(op))
            continue;
        ++moves;
        waiting -= waiting > 0 ? 1 : 0;
        SCOPED_TRACE(describe(op));
        const std::size_t written = lastWriteOpen(ops, i, op.path);
        ASSERT_NE(written, std::string::npos) << "moved without being unpacked";
        EXPECT_NE(barrierBetween(ops, written, i, op.path), std::string::npos)
            << "moved before its data was made durable";
        EXPECT_LT(i, version) << "moved after the version record";
        EXPECT_NE(barrierBetween(ops, i, version, folderOf(op.path2)), std::string::npos)
            << "the version record may reach the disk before this move";
    }
    EXPECT_GT(moves, 50u);

    // The version record: its text, then its name, then its folder.
    const std::size_t text = lastWriteOpen(ops, version, "version.txt.new");
    ASSERT_NE(text, std::string::npos);
    EXPECT_NE(barrierBetween(ops, text, version, "version.txt.new"), std::string::npos);
    EXPECT_NE(barrierBetween(ops, version, ops.size(), "."), std::string::npos);

    // A barrier per window and a few for the renames and the version record, not one per move.
    const std::size_t barriers = static_cast<std::size_t>(
        std::count_if(ops.begin(), ops.end(), [](const TraceOp& op) { return isBarrier(op); }));
    const std::size_t windows = windowFiles > 0 ? (moves + windowFiles - 1) / windowFiles : 1;
    EXPECT_LE(barriers, windows + 4) << moves << " moves";
    if (windowFiles > 0) {
        EXPECT_LE(mostWaiting, static_cast<std::size_t>(windowFiles));
    }
}

// 0: the engine's own window, which holds this whole update.
INSTANTIATE_TEST_SUITE_P(Windows, DurabilityOrder, ::testing::Values(0, 16));

} // namespace
} // namespace KillPoints
