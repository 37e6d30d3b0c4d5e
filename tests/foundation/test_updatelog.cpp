/*
 * Checks the update log from outside: a child process runs one named scenario in a fresh temporary
 * folder, and the test compares the return values it printed and the log file it left there. The
 * log empties its file on the first line a process writes, so a test that needs earlier content
 * must put it in place before starting the child.
 */
#include "TestSupport.h"

#include <QDir>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

const char kLogName[] = "auto_update_log.txt";

// Runs one scenario of the child program in `dir`; returns what it printed.
std::string runScenario(const std::string& scenario, const TempDir& dir)
{
    std::string output;
    const int rc = TestSupport::runProcess(UPDATELOG_CHILD, {scenario}, &output, 120000, dir.path());
    EXPECT_EQ(rc, 0) << scenario << ": " << output;
    return output;
}

std::vector<int> numbers(const std::string& text)
{
    std::istringstream in(text);
    std::vector<int> values;
    // Extraction stops at the end of the text or at the first token that is not an integer, so
    // stray output shortens the list and the comparison fails.
    for (int v; in >> v;)
        values.push_back(v);
    return values;
}

// The 20-byte "YYYY-MM-DD hh:mm:ss " time stamp.
bool isPrefix(const std::string& s)
{
    static const std::regex prefix("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ");
    return s.size() == 20 && std::regex_match(s, prefix);
}

} // namespace

TEST(UpdateLog, LineLengthsCutAndFirstLineEmptiesTheFile)
{
    TempDir dir;
    writeFile(dir.file(kLogName), "the previous run's lines\n");
    const std::vector<int> results = numbers(runScenario("lines", dir));
    // The cut lines return 1018 + 4 marker bytes = 1022; the second returns 20 + 997 = 1017. The
    // three -1 are writes with a null pointer, a zero length and a negative length.
    EXPECT_EQ(results, (std::vector<int>{1022, 1017, 20, 1022, -1, -1, -1, 4}));

    const std::string log = TestSupport::readTextFile(dir.file(kLogName));
    ASSERT_EQ(log.size(), std::size_t(1022 + 1017 + 20 + 1022 + 4));
    std::size_t at = 0;
    // Each call consumes the next n bytes, so the checks below must stay in file order.
    auto take = [&](std::size_t n) {
        const std::string part = log.substr(at, n);
        at += n;
        return part;
    };

    // Exactly 1018 bytes: the whole line, its "\n" included, then the marker.
    EXPECT_TRUE(isPrefix(take(20)));
    EXPECT_EQ(take(998), std::string(997, 'a') + "\n");
    EXPECT_EQ(take(4), "...\n");
    // 1017 bytes: as it is.
    EXPECT_TRUE(isPrefix(take(20)));
    EXPECT_EQ(take(997), std::string(996, 'b') + "\n");
    // The empty message: the prefix and nothing else.
    EXPECT_TRUE(isPrefix(take(20)));
    // The long line: its first 1018 bytes and the marker.
    EXPECT_TRUE(isPrefix(take(20)));
    // 20 + 998 = 1018 bytes are kept, so the message's own "\n" is lost and the marker's ends the
    // line.
    EXPECT_EQ(take(998), std::string(998, 'c'));
    EXPECT_EQ(take(4), "...\n");
    EXPECT_EQ(take(4), "raw\n");
}

TEST(UpdateLog, RunThatNeverLogsLeavesThePreviousFile)
{
    TempDir dir;
    writeFile(dir.file(kLogName), "the previous run's lines\n");
    // The printed text is not needed, but runScenario still checks the exit code.
    runScenario("none", dir);
    EXPECT_EQ(readFile(dir.file(kLogName)), "the previous run's lines\n");
}

TEST(UpdateLog, FailedOpenIsTriedAgain)
{
    TempDir dir;
    // A folder with the log's name makes the first open fail. It must stay empty, because the
    // child removes it with rmdir before its second call, which then returns 20 + 7 = 27.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.file(kLogName))));
    EXPECT_EQ(numbers(runScenario("retry", dir)), (std::vector<int>{-1, 27}));
    const std::string log = TestSupport::readTextFile(dir.file(kLogName));
    ASSERT_EQ(log.size(), 27u);
    EXPECT_EQ(log.substr(20), "second\n");
}

TEST(UpdateLog, TwoThreadsWriteWholeLines)
{
    TempDir dir;
    runScenario("threads", dir);
    std::istringstream in(TestSupport::readTextFile(dir.file(kLogName)));
    const std::regex line("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} thread ([01]) line (\\d{5}) "
                          "payload payload payload payload");
    // The line number expected next from each thread; a lost, repeated or reordered line breaks
    // the match.
    int next[2] = {0, 0};
    int count = 0;
    for (std::string text; std::getline(in, text); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << "line " << count << ": " << text;
        const int thread = std::stoi(m[1]);
        // Each thread's lines arrive whole and in its own order.
        ASSERT_EQ(std::stoi(m[2]), next[thread]) << "line " << count;
        ++next[thread];
    }
    EXPECT_EQ(count, 20000);
    EXPECT_EQ(next[0], 10000);
    EXPECT_EQ(next[1], 10000);
}
