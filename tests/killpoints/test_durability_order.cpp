// The order of the durability barriers in a whole update, read from the kill shim's trace of an
// update without a kill: each installed file's data reaches the disk before its move, the moves
// and the removals of "deletefile.list" (and the names of the folders the update made) reach it
// before the version record, the version record's text before its name and its name after;
// there is no flush per move; and the unpacked files waiting for their moves never exceed one
// installation window. Run with the engine's own window and with windows of a few files, so that
// the update passes several windows; with a listed version file in windows of one to three files,
// where the barriers flush file by file; and with each barrier failing in turn, where nothing
// that relies on a failed barrier may be recorded as done.

#include "KillFixture.h"
#include "KillTrial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace KillPoints {
namespace {

namespace fs = std::filesystem;

const std::string kCache = std::string("caches/") + KillFixture::kNewVersion + "/";
const std::string kOldRecord = std::string("ver=") + KillFixture::kOldVersion;
const std::string kNewRecord = std::string("ver=") + KillFixture::kNewVersion;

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

// A barrier that the shim made fail: it guarantees nothing.
bool failedBarrier(const TraceOp& op)
{
    return isBarrier(op) && op.flags == 1;
}

// A move into place: a rename out of the version cache into the installation.
bool isMove(const TraceOp& op)
{
    return op.op == "rename" && startsWith(op.path, kCache) && !op.path2.empty() && !startsWith(op.path2, "caches/");
}

// The position of the first barrier in (from, to) that held and covers `path`: a syncfs (of the
// one file system the installation is on), or an fsync or fdatasync of the path itself; npos for
// none.
std::size_t barrierBetween(const std::vector<TraceOp>& ops, std::size_t from, std::size_t to, const std::string& path)
{
    for (std::size_t i = from + 1; i < to && i < ops.size(); ++i) {
        if (isBarrier(ops[i]) && !failedBarrier(ops[i]) && (ops[i].op == "syncfs" || ops[i].path == path))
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

// The version record: the rename that puts "version.txt" in place, from "version.txt.new" or from
// the listed version file unpacked in the cache; npos when there is none.
std::size_t versionRecord(const std::vector<TraceOp>& ops)
{
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const TraceOp& op = ops[i];
        if (op.op == "rename" && op.path2 == "version.txt" &&
            (op.path == "version.txt.new" || op.path == kCache + "version.txt"))
            return i;
    }
    return std::string::npos;
}

struct Order
{
    std::size_t moves = 0;
    std::size_t mostWaiting = 0; // unpacked files waiting for their moves at one time
    std::vector<std::string> problems;
    bool recordDurable = false; // a barrier after the version record made its name durable
};

// What the version record at `version` relies on, checked against the barriers that held.
// `oldTree` is the installed version's tree: a folder it lacks is one the update made.
Order checkOrder(const std::vector<TraceOp>& ops, std::size_t version, const std::string& oldTree)
{
    Order order;
    std::size_t waiting = 0;
    const auto problem = [&](const TraceOp& op, const std::string& what) {
        order.problems.push_back(describe(op) + ": " + what);
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const TraceOp& op = ops[i];
        if (op.phase == Phase::Unpack && opensForWriting(op) && startsWith(op.path, kCache))
            order.mostWaiting = std::max(order.mostWaiting, ++waiting);
        // A folder the update made is a new name in its parent; a removed file a name gone.
        const bool installed = !startsWith(op.path, "caches");
        const bool madeFolder = installed && op.op == "mkdir" && !fs::exists(oldTree + "/" + op.path);
        const bool removedOldFile = installed && op.phase == Phase::OldFiles && op.op == "unlink";
        if ((madeFolder || removedOldFile) && barrierBetween(ops, i, version, folderOf(op.path)) == std::string::npos)
            problem(op, "the version record may reach the disk before this change of " + folderOf(op.path));
        if (!isMove(op) || i == version)
            continue;
        ++order.moves;
        waiting -= waiting > 0 ? 1 : 0;
        const std::size_t written = lastWriteOpen(ops, i, op.path);
        if (written == std::string::npos)
            problem(op, "moved without being unpacked");
        else if (barrierBetween(ops, written, i, op.path) == std::string::npos)
            problem(op, "moved before its data was made durable");
        if (i > version)
            problem(op, "moved after the version record");
        else if (barrierBetween(ops, i, version, folderOf(op.path2)) == std::string::npos)
            problem(op, "the version record may reach the disk before this move");
    }
    // The version record: its text, then its name, then its folder.
    const TraceOp& record = ops[version];
    const std::size_t text = lastWriteOpen(ops, version, record.path);
    if (text == std::string::npos)
        problem(record, "the version record was never written");
    else if (barrierBetween(ops, text, version, record.path) == std::string::npos)
        problem(record, "the version record's name may reach the disk before its text");
    order.recordDurable = barrierBetween(ops, version, ops.size(), ".") != std::string::npos;
    return order;
}

std::string oldTree(const KillFixture& fixture)
{
    return fixture.root() + "/product/" + KillFixture::kOldVersion;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += "\n  " + line;
    return out;
}

std::size_t barrierCount(const std::vector<TraceOp>& ops)
{
    return static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), isBarrier));
}

// A small product for the version-file cases: the update's one window holds the listed version
// file and `files` - 1 others, so that every barrier flushes file by file. With 1 file the lists
// name the version file alone; with 2 the other is "deletefile.list", which removes a file from
// a folder no move touches; with 3 there is also a file in two new folders.
KillFixture::TreeMaker versionFileProduct(int files)
{
    return [files](const std::string& oldTree, const std::string& newTree) {
        for (const std::string& tree : {oldTree, newTree}) {
            TestSupport::writeFile(tree + "/readme.txt", "Mosslark\n");
            TestSupport::writeFile(tree + "/data/a.dat", TestSupport::randomBytes(5000, 1));
            TestSupport::writeFile(tree + "/old/keep.txt", "kept\n");
        }
        if (files == 2)
            TestSupport::writeFile(oldTree + "/old/gone.txt", "dropped in the new version\n");
        if (files == 3)
            TestSupport::writeFile(newTree + "/fresh/sub/new.txt", "new in a new folder\n");
    };
}

// The fixtures, each made on first use and kept for the rest of the program's tests: "product"
// (the kill tests' product) and "version-N" (versionFileProduct(N) with "version.txt" listed).
class Fixtures : public ::testing::Environment
{
public:
    static KillFixture& get(const std::string& name)
    {
        std::unique_ptr<KillFixture>& fixture = all()[name];
        if (!fixture) {
            if (name == "product") {
                fixture = std::make_unique<KillFixture>();
            } else {
                const int files = std::stoi(name.substr(8));
                fixture = std::make_unique<KillFixture>(versionFileProduct(files));
                if (fixture->error().empty()) {
                    EXPECT_TRUE(fixture->addListedFile("version.txt.gz", kNewRecord, files == 1));
                }
            }
        }
        return *fixture;
    }
    void TearDown() override { all().clear(); }

private:
    static std::map<std::string, std::unique_ptr<KillFixture>>& all()
    {
        static std::map<std::string, std::unique_ptr<KillFixture>> fixtures;
        return fixtures;
    }
};

::testing::Environment* const kFixtures = ::testing::AddGlobalTestEnvironment(new Fixtures);

class DurabilityOrder : public ::testing::TestWithParam<int>
{
};

TEST_P(DurabilityOrder, BarriersComeBeforeWhatDependsOnThem)
{
    KillFixture& fixture = Fixtures::get("product");
    ASSERT_EQ(fixture.error(), "");
    const int windowFiles = GetParam();
    const std::string trial = fixture.makeTrial("window-" + std::to_string(windowFiles));
    const DriverRun run = KillTrial(fixture).runDriver(trial, "update", nullptr, windowFiles);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> differences = fixture.installDifferences(trial + "/install");
    EXPECT_TRUE(differences.empty()) << differences.front();

    const std::vector<TraceOp>& ops = run.trace.ops;
    const std::size_t version = versionRecord(ops);
    ASSERT_NE(version, std::string::npos);
    EXPECT_EQ(ops[version].path, "version.txt.new");
    const Order order = checkOrder(ops, version, oldTree(fixture));
    EXPECT_TRUE(order.problems.empty()) << joined(order.problems);
    EXPECT_TRUE(order.recordDurable);
    EXPECT_GT(order.moves, 50u);

    // A barrier per window and a few for the renames and the version record, not one per move.
    const std::size_t windows = windowFiles > 0 ? (order.moves + windowFiles - 1) / windowFiles : 1;
    EXPECT_LE(barrierCount(ops), windows + 4) << order.moves << " moves";
    if (windowFiles > 0) {
        EXPECT_LE(order.mostWaiting, static_cast<std::size_t>(windowFiles));
    }
}

// 0: the engine's own window, which holds this whole update.
INSTANTIATE_TEST_SUITE_P(Windows, DurabilityOrder, ::testing::Values(0, 16));

class ListedVersionFile : public ::testing::TestWithParam<int>
{
};

// The listed version file waits outside its window's barrier until everything else is in place:
// it gets a barrier of its own before its rename, whatever the window holds besides.
TEST_P(ListedVersionFile, ItsTextReachesTheDiskBeforeItsName)
{
    KillFixture& fixture = Fixtures::get("version-" + std::to_string(GetParam()));
    ASSERT_EQ(fixture.error(), "");
    const std::string trial = fixture.makeTrial("listed");
    const DriverRun run = KillTrial(fixture).runDriver(trial, "update", nullptr);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> differences = fixture.installDifferences(trial + "/install");
    EXPECT_TRUE(differences.empty()) << differences.front();
    EXPECT_EQ(TestSupport::readFile(trial + "/install/version.txt"), kNewRecord);

    const std::vector<TraceOp>& ops = run.trace.ops;
    const std::size_t version = versionRecord(ops);
    ASSERT_NE(version, std::string::npos);
    EXPECT_EQ(ops[version].path, kCache + "version.txt");
    const Order order = checkOrder(ops, version, oldTree(fixture));
    EXPECT_TRUE(order.problems.empty()) << joined(order.problems);
    EXPECT_TRUE(order.recordDurable);
    EXPECT_EQ(order.moves, static_cast<std::size_t>(GetParam() - 1));
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const TraceOp& op) { return op.op == "syncfs"; }), 0)
        << "these barriers should flush file by file";
}

INSTANTIATE_TEST_SUITE_P(WindowFiles, ListedVersionFile, ::testing::Values(1, 2, 3));

class FailingBarrier : public ::testing::TestWithParam<const char*>
{
};

// Each barrier of an update fails in turn, alone or with every later one (a disk that has begun
// to fail). The update ends, finished or failed; a finished one relies on no failed barrier, a
// failed one leaves the old version recorded unless the failure came after the record; and the
// next update installs the release.
TEST_P(FailingBarrier, NothingRecordedReliesOnIt)
{
    KillFixture& fixture = Fixtures::get(GetParam());
    ASSERT_EQ(fixture.error(), "");
    const KillTrial trials(fixture);
    const DriverRun calibration = trials.runDriver(fixture.makeTrial("calibration"), "update", nullptr);
    ASSERT_EQ(calibration.exitCode, 0) << calibration.output;
    const std::size_t barriers = barrierCount(calibration.trace.ops);
    ASSERT_GT(barriers, 2u);

    std::vector<std::string> cases;
    for (std::size_t b = 1; b <= barriers; ++b) {
        cases.push_back(std::to_string(b));
        cases.push_back(std::to_string(b) + "+");
    }
    // Each case is a failing update and a rerun; a few at a time.
    const auto runCase = [&](const std::string& failing) {
        std::vector<std::string> problems;
        const std::string trial = fixture.makeTrial("fail-" + failing);
        const DriverRun run = trials.runDriver(trial, "failing", nullptr, 0, failing);
        const std::vector<TraceOp>& ops = run.trace.ops;
        const std::size_t version = versionRecord(ops);
        const std::string recorded = TestSupport::readFile(trial + "/install/version.txt");
        if (run.exitCode != 0 && run.exitCode != 1)
            problems.push_back("the update did not end: " + run.end());
        if (std::none_of(ops.begin(), ops.end(), failedBarrier))
            problems.push_back("no barrier failed");
        if (version != std::string::npos) {
            const Order order = checkOrder(ops, version, oldTree(fixture));
            problems.insert(problems.end(), order.problems.begin(), order.problems.end());
            // The record stands; only the barrier after it can have failed, and then the update
            // says so.
            if (run.exitCode == 0 && !order.recordDurable)
                problems.push_back("finished, but the version record's name was never made durable");
            if (run.exitCode == 1 && order.recordDurable)
                problems.push_back("failed although every barrier the version record relies on held");
        } else if (recorded != kOldRecord) {
            problems.push_back("no version record, but version.txt holds \"" + recorded + "\"");
        }
        if (run.exitCode == 0 && recorded != kNewRecord)
            problems.push_back("finished, but version.txt holds \"" + recorded + "\"");
        const DriverRun rerun = trials.runDriver(trial, "rerun", nullptr);
        if (rerun.exitCode != 0 && !(rerun.exitCode == 3 && recorded == kNewRecord))
            problems.push_back("the next update did not finish: " + rerun.end());
        for (const std::string& line : fixture.installDifferences(trial + "/install"))
            problems.push_back("after the next update: " + line);
        for (std::string& line : problems)
            line = "barrier " + failing + " failing (" + run.end() + "): " + line;
        return problems;
    };
    std::vector<std::string> problems;
    constexpr std::size_t kAtOnce = 4;
    for (std::size_t first = 0; first < cases.size(); first += kAtOnce) {
        std::vector<std::future<std::vector<std::string>>> running;
        for (std::size_t i = first; i < std::min(cases.size(), first + kAtOnce); ++i)
            running.push_back(std::async(std::launch::async, runCase, cases[i]));
        for (auto& result : running)
            for (const std::string& line : result.get())
                problems.push_back(line);
    }
    EXPECT_TRUE(problems.empty()) << barriers << " barriers" << joined(problems);
}

INSTANTIATE_TEST_SUITE_P(Products, FailingBarrier, ::testing::Values("product", "version-3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "product" ? std::string("Product")
                                                                         : std::string("ListedVersionFile");
                         });

} // namespace
} // namespace KillPoints
