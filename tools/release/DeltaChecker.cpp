/*
 * Tests listed deltas by applying them to the old files kept in the repository. readList turns
 * each well-formed line into an entry, and checkAll runs check on every entry across worker
 * threads, each job using a scratch folder in which the old file is unpacked and the new one
 * built. Lists must be read before checkAll, which returns at once when there are no entries. Jobs
 * store their outcome under their own index, so messages come out in the order the lines were
 * read, whichever job ends first.
 */
#include "DeltaChecker.h"

#include "NameRules.h"
#include "ParallelRunner.h"
#include "Utf8Path.h"
#include "autoupdate/DeltaApplier.h"
#include "platform/platform.h"
#include "util/FileUtils.h"
#include "util/MD5.h"
#include "util/StringUtils.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

namespace fs = std::filesystem;

namespace ReleaseTool {

namespace {

// Takes exactly 32 hex digits and lowers them, so that the string comparisons in check do not
// depend on the letter case used in the list. On failure the output may already be changed.
bool readDigest(const std::string& text, std::string& out)
{
    if (text.size() != 32)
        return false;
    out = text;
    for (char& c : out) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return true;
}

bool readSize(const std::string& text, int64_t& size)
{
    // Eighteen digits at most stay below the int64_t limit of about 9.2e18, so stoll cannot throw.
    // Testing for digits also keeps out signs and blanks, which stoll would accept.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    size = std::stoll(text);
    return true;
}

// The packed file of `name` in `version`'s full list, "" when the list or the line is missing.
std::string packedFileOf(const std::string& channelDir, const std::string& version, const std::string& name)
{
    std::string text;
    if (!readFileString(channelDir + "/coredownload/" + version + "/list/full.p", text))
        return std::string();
    std::vector<std::string> lines;
    splitString(text, '\n', lines);
    for (const std::string& raw : lines) {
        std::vector<std::string> fields;
        splitString(trimString(raw), ',', fields);
        // The packed file's name is the whole line again plus ".p": the line "a.txt,X,12" leads to
        // "update/a.txt,X,12.p". Lines with another number of fields are passed over.
        if (fields.size() == 3 && fields[0] == name)
            return channelDir + "/coredownload/update/" + fields[0] + "," + fields[1] + "," + fields[2] + ".p";
    }
    return std::string();
}

// gzip-unpacks `packed` into `target`; false when it cannot be read to its end or written.
bool unpack(const std::string& packed, const std::string& target)
{
    gzFile in = Platform::openGzipFile(packed, "rb");
    if (!in)
        return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(Platform::openFile(target, "wb"), &std::fclose);
    constexpr int kBlock = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    // When the target cannot be opened the loop is skipped, but the code still goes on to close
    // the gzip handle.
    bool ok = static_cast<bool>(out);
    while (ok) {
        const int read = gzread(in, buffer.get(), kBlock);
        if (read < 0 || (read > 0 && std::fwrite(buffer.get(), 1, static_cast<std::size_t>(read), out.get()) !=
                                         static_cast<std::size_t>(read)))
            ok = false;
        // gzread returns less than it was asked for only at the end of the data or on an error, so
        // a short block is the last one.
        if (read < kBlock)
            break;
    }
    // A gzip stream that breaks off can still deliver bytes without a negative count; the error
    // code tells it apart from a complete one. It must be fetched before gzclose, which frees the
    // handle.
    int code = Z_OK;
    gzerror(in, &code);
    gzclose(in);
    return ok && (code == Z_OK || code == Z_STREAM_END) && out && std::fflush(out.get()) == 0;
}

} // namespace

DeltaChecker::DeltaChecker(std::string channelDir) : _channelDir(std::move(channelDir)) {}

void DeltaChecker::readList(const std::string& path, const std::string& shownName, std::vector<std::string>& problems)
{
    std::string text;
    if (!readFileString(path, text)) {
        problems.push_back(shownName + " cannot be read");
        return;
    }
    // "V/list/delta_OLD.p"
    const std::size_t leaf = shownName.rfind("/delta_");
    // The 9 is "/delta_" (7) plus ".p" (2). In "1.0.4/list/delta_1.0.3.p", 24 characters long, the
    // leaf is at 10, so 5 characters from 17 on give "1.0.3". The caller must pass a name of this
    // shape.
    const std::string oldVersion = shownName.substr(leaf + 7, shownName.size() - leaf - 9);
    std::vector<std::string> lines;
    splitString(text, '\n', lines);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string line = trimString(lines[n]);
        // Blank lines are skipped but still counted, so the line number in a message matches the
        // list as an editor shows it.
        if (line.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        Delta delta;
        delta.where = shownName + " line " + std::to_string(n + 1);
        delta.oldVersion = oldVersion;
        std::vector<std::string> fields;
        splitString(line, ',', fields);
        if (fields.size() != 7) {
            problems.push_back(delta.where + ": has " + std::to_string(fields.size()) +
                               " fields instead of seven (name,md5,size,old md5,old size,new md5,new size)");
            continue;
        }
        delta.name = fields[0];
        // The conditions also fill the entry, from left to right. Since the first failure stops
        // them, a half-filled entry is dropped here and never reaches the stored deltas; the
        // following lines are still read.
        if (!NameRules::fileNameProblem(delta.name).empty() || !readDigest(fields[1], delta.md5) ||
            !readSize(fields[2], delta.size) || !readDigest(fields[3], delta.sourceMd5) ||
            !readSize(fields[4], delta.sourceSize) || !readDigest(fields[5], delta.resultMd5) ||
            !readSize(fields[6], delta.resultSize)) {
            problems.push_back(delta.where + ": " + NameRules::quoted(line) +
                               " is not a name, then three MD5 digests each followed by a size");
            continue;
        }
        _deltas.push_back(std::move(delta));
    }
}

// Goes from the cheap tests to the costly ones and returns at the first that fails, so a message
// names the earliest cause. The size and digest variables are reused, first for the delta and then
// for the unpacked source.
std::string DeltaChecker::check(const Delta& delta, const std::string& workDir, bool& warning) const
{
    warning = false;
    const std::string file =
        _channelDir + "/coredownload/delta/" + delta.md5 + "," + std::to_string(delta.size) + ".zst";
    const std::string shown = delta.where + ": the delta " + NameRules::quoted(file);
    std::string hex;
    int64_t size = -1;
    if (fileSize(file) < 0)
        return shown + " is missing";
    if (!md5HexOfFile(file, hex, size) || size != delta.size || hex != delta.md5)
        return shown + " does not have the listed size and MD5";
    const std::string packed = packedFileOf(_channelDir, delta.oldVersion, delta.name);
    if (packed.empty()) {
        warning = true;
        return shown + " cannot be applied: " + delta.oldVersion + "'s full list, or its line for " +
               NameRules::quoted(delta.name) + ", is not in the repository";
    }
    const std::string source = workDir + "/source";
    const std::string result = workDir + "/result";
    if (!unpack(packed, source) || !md5HexOfFile(source, hex, size))
        return shown + ": the old version's packed file " + NameRules::quoted(packed) + " does not unpack";
    // Compared before applying, so that a wrong old file is reported as such and not as a delta
    // that fails.
    if (size != delta.sourceSize || hex != delta.sourceMd5)
        return shown + ": the old version's file is not the listed source (size " + std::to_string(size) + ", MD5 " +
               hex + ")";
    const AutoUpdate::DeltaOutcome outcome = AutoUpdate::DeltaApplier::apply(source, file, result, delta.resultSize);
    // Both files go before the outcome is looked at, whatever it is. A source left by one of the
    // earlier returns is overwritten by the next job in the folder or removed with the whole work
    // folder.
    removeFile(source);
    removeFile(result);
    if (!outcome.ok)
        return shown + " does not apply: " + outcome.problem;
    if (outcome.resultMd5 != delta.resultMd5)
        return shown + " gives a file with another MD5 than the listed " + delta.resultMd5;
    return std::string();
}

void DeltaChecker::checkAll(int threads, std::vector<std::string>& problems, std::vector<std::string>& warnings) const
{
    if (_deltas.empty())
        return;
    std::error_code error;
    std::random_device random;
    const fs::path work =
        fs::temp_directory_path(error) / ("mosslark-check-" + std::to_string(random()) + std::to_string(random()));
    // create_directories returns false for a folder that already exists, so a name that is already
    // taken counts as a failure and its contents are not touched.
    if (error || !fs::create_directories(work, error)) {
        problems.push_back("the deltas cannot be applied: no temporary folder");
        return;
    }
    const ParallelRunner runner(threads);
    for (int t = 0; t < runner.threads(); ++t)
        fs::create_directories(work / std::to_string(t), error);
    std::vector<std::string> results(_deltas.size());
    // Chars rather than vector<bool>, whose packed bits share bytes: jobs writing neighbouring
    // elements at the same time would race.
    std::vector<char> isWarning(_deltas.size(), 0);
    // Each job takes a slot folder of its own: the threads share out the jobs in index order.
    std::vector<std::atomic<bool>> busy(static_cast<std::size_t>(runner.threads()));
    runner.run(_deltas.size(), [&](std::size_t i) {
        std::size_t slot = 0;
        for (;; slot = (slot + 1) % busy.size()) {
            // Reset for every attempt, because a failed exchange overwrites it with the value
            // found. There are as many slots as threads, so a running job finds a free one: with 0
            // and 1 busy it takes 2.
            bool expected = false;
            if (busy[slot].compare_exchange_strong(expected, true))
                break;
        }
        bool warning = false;
        results[i] = check(_deltas[i], fromPath(work / std::to_string(slot)), warning);
        isWarning[i] = warning ? 1 : 0;
        // Given back only after check has returned, as the next holder uses the same file names.
        busy[slot] = false;
    });
    fs::remove_all(work, error);
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i].empty())
            (isWarning[i] ? warnings : problems).push_back(results[i]);
    }
}

} // namespace ReleaseTool
