/*
 * Builds a release from a tree of files and the trees of earlier versions, and publishes it in a
 * channel folder. run() drives it: validate() collects problems and loads the input, then
 * packAll(), findChanges(), makeDeltas() and writeLists() stage their output through one
 * RepositoryWriter, and commit() follows only if all of them succeeded. The steps hand results on
 * through members, so their order is fixed. `_entries` is indexed like `_tree.files()`, `_deltas`
 * by the position in `_options.previous`, and `_changed` by both, earlier version first.
 */
#include "ReleaseBuilder.h"

#include "DeltaBuilder.h"
#include "NameRules.h"
#include "PackQueue.h"
#include "Packer.h"
#include "ParallelRunner.h"
#include "ProgressReporter.h"
#include "ReleaseHistory.h"
#include "RepositoryChecker.h"
#include "RepositoryPath.h"
#include "RepositoryWriter.h"
#include "Utf8Path.h"
#include "platform/platform.h"
#include "util/FileUtils.h"
#include "util/ReleaseNotes.h"
#include "util/Signature.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <set>

namespace fs = std::filesystem;

namespace ReleaseTool {

namespace {

// Compared with case-folded names in collectRemovedNames(), so it has to stay lower case.
const char* const kDeleteListName = "deletefile.list";

// Goes byte by byte: the five characters replaced are ASCII, so the bytes of a multi-byte UTF-8
// character pass through unchanged.
std::string xmlEscaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Byte for byte, because a digest match is not proof and the reads cost the same.
// 1 when equal, 0 when different, -1 when either cannot be read.
int sameContent(const std::string& a, const std::string& b)
{
    // 1 MiB, taken twice from the heap for each call; several worker threads may be in here at
    // once.
    constexpr std::size_t kBlock = 1 << 20;
    std::FILE* fa = Platform::openFile(a.c_str(), "rb");
    std::FILE* fb = Platform::openFile(b.c_str(), "rb");
    int result = -1;
    if (fa && fb) {
        std::unique_ptr<char[]> ba(new char[kBlock]);
        std::unique_ptr<char[]> bb(new char[kBlock]);
        for (;;) {
            const std::size_t na = std::fread(ba.get(), 1, kBlock, fa);
            const std::size_t nb = std::fread(bb.get(), 1, kBlock, fb);
            // Tested before the lengths, because a read error also shortens a block and would
            // otherwise pass for a difference in content.
            if (std::ferror(fa) || std::ferror(fb)) {
                result = -1;
                break;
            }
            // The length test comes first, so memcmp() compares only bytes that both reads have
            // just delivered.
            if (na != nb || std::memcmp(ba.get(), bb.get(), na) != 0) {
                result = 0;
                break;
            }
            // A short block of equal length means that both files ended together. Two equal files
            // of exactly 1 MiB need a second round, which reads 0 bytes from each, compares
            // nothing and ends here.
            if (na < kBlock) {
                result = 1;
                break;
            }
        }
    }
    if (fa)
        std::fclose(fa);
    if (fb)
        std::fclose(fb);
    return result;
}

// Compares whole path components, so /srv/tree2 is not inside /srv/tree, while a folder counts as
// inside itself. Both paths are made absolute and resolved first, so that relative paths, ".." and
// links compare by where they lead; weakly_canonical() also accepts a path whose last parts do not
// exist yet, such as a channel folder before its first release.
bool isInside(const std::string& inner, const std::string& outer)
{
    std::error_code error;
    const fs::path in = fs::weakly_canonical(fs::absolute(toPath(inner), error), error);
    const fs::path out = fs::weakly_canonical(fs::absolute(toPath(outer), error), error);
    if (error)
        return false;
    auto o = out.begin();
    auto i = in.begin();
    for (; o != out.end(); ++o, ++i) {
        if (o->empty())
            continue; // a trailing separator
        // When `inner` runs out first, it lies above `outer`.
        if (i == in.end() || *i != *o)
            return false;
    }
    return true;
}

} // namespace

// One line of a list, such as "a.txt.gz,MD5,120". The size and the MD5 are those of the packed
// file, not of the file in the tree.
std::string ReleaseBuilder::Entry::line() const
{
    return listName + "," + md5 + "," + std::to_string(size) + "\n";
}

// With the MD5 and the size in the name, new content of a file gets a new path in
// coredownload/update and lies beside the old one instead of replacing it.
std::string ReleaseBuilder::Entry::packedName() const
{
    return listName + "," + md5 + "," + std::to_string(size) + ".p";
}

// Seven fields: the list name, then MD5 and size of the delta, of the old file it starts from and
// of the file it yields. The list name is passed in because a delta holds only the index of its
// file.
std::string ReleaseBuilder::Delta::line(const std::string& listName) const
{
    return listName + "," + md5 + "," + std::to_string(size) + "," + sourceMd5 + "," + std::to_string(sourceSize) +
           "," + resultMd5 + "," + std::to_string(resultSize) + "\n";
}

// Carries no name of the file it belongs to, so two deltas with the same bytes map to one path in
// coredownload/delta.
std::string ReleaseBuilder::Delta::fileName() const
{
    return md5 + "," + std::to_string(size) + ".zst";
}

// `interrupted` may be null. Only the pointer is kept, so the flag has to outlive the builder.
ReleaseBuilder::ReleaseBuilder(ReleaseOptions options, const std::atomic<bool>* interrupted)
    : _options(std::move(options)), _interrupted(interrupted)
{
}

// The folder that the paths given to the writer, such as "coredownload/update/...", are relative
// to.
std::string ReleaseBuilder::channelDir() const
{
    return fromPath(toPath(_options.webRoot) / toPath(_options.channel));
}

// Does not stop at the first problem, so that one run shows all it can find, and returns true only
// if it added none itself; what `problems` held before does not count. It also prepares the later
// steps: it settles the release time, loads the keys and the notes, scans the trees and collects
// the removed names.
bool ReleaseBuilder::validate(std::vector<std::string>& problems)
{
    const std::size_t before = problems.size();
    std::string problem = NameRules::versionProblem(_options.version);
    if (!problem.empty())
        problems.push_back("the version " + NameRules::quoted(_options.version) + " " + problem);
    problem = NameRules::channelProblem(_options.channel);
    if (!problem.empty())
        problems.push_back("the channel " + NameRules::quoted(_options.channel) + " " + problem);
    if (!_options.fullPackUrl.empty()) {
        problem = NameRules::fullPackUrlProblem(_options.fullPackUrl);
        if (!problem.empty())
            problems.push_back("the full-pack address " + NameRules::quoted(_options.fullPackUrl) + " " + problem);
    }

    if (!_options.releaseTime.empty() && !Signature::isValidTime(_options.releaseTime))
        problems.push_back("the release time " + NameRules::quoted(_options.releaseTime) +
                           " is not YYYYMMDDhhmmss (UTC) naming a real date and time");
    const std::string versionSignature = channelDir() + "/version.sig";
    // Settled before the checks below, which compare the time with the one already published.
    if (_options.releaseTime.empty()) {
        _options.releaseTime = ReleaseSigner::now();
        // Two runs in one second (a script releasing two versions): the second takes the next
        // second, since one time names one release.
        int64_t seconds = 0;
        // Going through epoch seconds carries into minutes, hours and days: a time ending in
        // 235959 is followed by 000000 of the next day, which adding 1 to the digits would not
        // give.
        if (_options.releaseTime == ReleaseSigner::signedTime(versionSignature) &&
            Signature::timeToEpochSeconds(_options.releaseTime, seconds))
            _options.releaseTime = Signature::timeFromEpochSeconds(seconds + 1);
    }
    _signer.load(_options.signKeys, problems);
    std::error_code sigStatus;
    if (_options.signKeys.empty() && fs::exists(toPath(versionSignature), sigStatus)) {
        // Signing launchers would refuse the unsigned version document: every one of them would
        // stop updating.
        problems.push_back("the repository is signed (" + NameRules::quoted(versionSignature) +
                           " exists): give --sign-key, or remove that file to publish unsigned");
    } else if (!_options.signKeys.empty()) {
        const std::string previousTime = ReleaseSigner::signedTime(versionSignature);
        // The time has a fixed width and runs from the year down to the second, so comparing the
        // strings compares the times. The validity test keeps a malformed time, reported above,
        // out of this.
        if (!previousTime.empty() && Signature::isValidTime(_options.releaseTime) &&
            _options.releaseTime < previousTime)
            problems.push_back("the release time " + _options.releaseTime +
                               " is older than the time of the current version document's signature, " + previousTime +
                               ": launchers that accepted that one refuse it");
        else if (!previousTime.empty() && _options.releaseTime == previousTime &&
                 NameRules::versionProblem(_options.version).empty()) {
            // versionDocument() needs nothing but the options, so this can be found before
            // anything is staged. Publishing the same document again at the same time is allowed.
            // The other documents get this test in stageDocument(), once their text exists.
            const std::string problem = sameTimeProblem("version", versionDocument());
            if (!problem.empty())
                problems.push_back(problem);
        }
    }

    validateAgainstRepository(problems);
    // The order of the tests matters: the size is looked at before the file is read into memory,
    // and contentProblem() sees only text that was read. Later steps tell by an empty `_notes`
    // that there are no notes.
    if (!_options.notesFile.empty()) {
        const std::string shown = "the release notes " + NameRules::quoted(_options.notesFile);
        std::error_code notesError;
        if (!fs::is_regular_file(_options.notesFile, notesError))
            problems.push_back(shown + " are not a file");
        else if (fs::file_size(_options.notesFile, notesError) > ReleaseNotes::kMaxBytes)
            problems.push_back(shown + " are larger than " + std::to_string(ReleaseNotes::kMaxBytes / 1024) + " KiB");
        else if (!readFileString(_options.notesFile, _notes))
            problems.push_back(shown + " cannot be read");
        else if (!(problem = ReleaseNotes::contentProblem(_notes)).empty())
            problems.push_back(shown + ": " + problem);
    }

    // Two entries of one version would both write patch_VERSION.p. insert() gives false for the
    // second, and only versions that passed the tests before it get into the set.
    std::set<std::string> seen;
    for (const PreviousRelease& previous : _options.previous) {
        problem = NameRules::versionProblem(previous.version);
        if (!problem.empty())
            problems.push_back("the previous version " + NameRules::quoted(previous.version) + " " + problem);
        else if (previous.version == _options.version)
            problems.push_back("the previous version " + NameRules::quoted(previous.version) +
                               " is the version being released");
        else if (!seen.insert(previous.version).second)
            problems.push_back("the previous version " + NameRules::quoted(previous.version) + " is given twice");
    }

    // The contents are checked only after a successful scan, so that a tree that could not be read
    // is not reported as empty as well.
    if (_tree.scan(_options.tree, problems)) {
        _tree.validateForRelease(problems);
        // An empty tree is a wrong path far more often than a release, and it would remove
        // every file of every installation through "deletefile.list".
        if (_tree.files().empty())
            problems.push_back("the tree " + NameRules::quoted(_options.tree) + " holds no files");
    }
    // Runs parallel to `_options.previous`: one index stands for the version and its tree in all
    // later steps.
    _previousTrees.resize(_options.previous.size());
    bool previousOk = true;
    // The scan stands to the left of &&, so every tree is scanned and its problems reported even
    // after one has failed.
    for (std::size_t i = 0; i < _options.previous.size(); ++i)
        previousOk = _previousTrees[i].scan(_options.previous[i].tree, problems) && previousOk;

    std::error_code error;
    // An output that does not exist yet is fine; only something other than a folder in its place
    // is a problem.
    if (fs::exists(toPath(_options.webRoot), error) && !fs::is_directory(toPath(_options.webRoot), error))
        problems.push_back("the output " + NameRules::quoted(_options.webRoot) + " is not a folder");
    else if (fs::exists(toPath(channelDir()), error) && !fs::is_directory(toPath(channelDir()), error))
        problems.push_back("the output " + NameRules::quoted(channelDir()) + " is not a folder");
    std::vector<std::string> trees{_options.tree};
    for (const PreviousRelease& previous : _options.previous)
        trees.push_back(previous.tree);
    // Files written into a tree would lie among those that the next scan of it finds.
    for (const std::string& tree : trees) {
        if (isInside(channelDir(), tree))
            problems.push_back("the output " + NameRules::quoted(channelDir()) + " is inside the tree " +
                               NameRules::quoted(tree));
    }

    // Only with complete trees: a file missed by a failed scan of the new tree would look removed
    // and end up in the delete list.
    if (problems.size() == before && previousOk)
        collectRemovedNames();
    return problems.size() == before;
}

// Finds options that are valid by themselves but wrong for what is already published: a channel
// that does not exist beside others that do, a step back to an older version, and a missing patch
// list for the version that is current now. It reads the repository and changes nothing.
void ReleaseBuilder::validateAgainstRepository(std::vector<std::string>& problems) const
{
    std::error_code error;
    if (!_options.channelGiven && !fs::exists(toPath(channelDir()), error)) {
        // Most likely a forgotten --channel: the release would start a channel no launcher asks.
        const std::string note = ReleaseHistory::otherChannelsNote(_options.webRoot, _options.channel);
        // Without a note, the missing folder is taken for the start of a new repository and
        // passes.
        if (!note.empty())
            problems.push_back("there is no channel folder " + NameRules::quoted(channelDir()) + note + " (--channel " +
                               _options.channel + " starts that channel beside them)");
        return;
    }
    std::string text;
    std::string current;
    // `text` and `current` are filled from left to right within this condition, so the order of
    // the tests is fixed. A `version` reached through a link counts as no current release. An
    // invalid new version ends it here too: validate() has reported it already, and comparing it
    // would only add confusing messages.
    if (!RepositoryPath::firstLink(channelDir(), "version").empty() ||
        !readFileString(channelDir() + "/version", text) || !RepositoryChecker::documentVersion(text, current) ||
        !NameRules::versionProblem(_options.version).empty() || current == _options.version)
        return; // no current release, or a rebuild of it
    if (!_options.allowOlder && ReleaseHistory::compareVersions(_options.version, current) < 0)
        problems.push_back("the version " + _options.version + " is older than the repository's current version " +
                           current + ": launchers at " + current + " would go back to " + _options.version +
                           "; give --allow-older to release it all the same");
    // Only the version published now matters here. With 1.4 published and 1.5 being released,
    // --previous 1.4=DIR is what makes patch_1.4.p in the list folder of 1.5.
    bool fromCurrent = false;
    for (const PreviousRelease& previous : _options.previous)
        fromCurrent = fromCurrent || previous.version == current;
    if (!fromCurrent && !_options.noPatchFromCurrent && ReleaseHistory::asksForPatchList(current, _options.version))
        problems.push_back("installations at the repository's current version " + current + " ask for coredownload/" +
                           _options.version + "/list/patch_" + current +
                           ".p, which this run would not make: give --previous " + current + "=DIR (" + current +
                           "'s release tree), or --no-patch-from-current to leave them without it");
}

// Finds the files of the earlier trees that the new tree no longer has. The set merges a name
// found in several trees and sorts the names, so the delete list does not depend on the order of
// the --previous options.
void ReleaseBuilder::collectRemovedNames()
{
    std::set<std::string> removed;
    for (const ReleaseTree& previous : _previousTrees) {
        for (const TreeFile& file : previous.files()) {
            // A file now spelt differently only in case is the same file on Windows: removing the
            // old spelling after the update would remove the new file.
            if (_tree.containsIgnoringCase(file.name))
                continue;
            const std::string lowered = NameRules::foldCase(file.name);
            // Never the launcher's own version record or the list itself.
            if (lowered == "version.txt" || lowered == kDeleteListName)
                continue;
            // Nor a file of the launcher that an earlier release shipped by mistake: removing it
            // after the update would take the user's settings, the lock or the running launcher.
            if (!NameRules::launcherFileProblem(file.name).empty()) {
                // Does not stop the release: the name is left out of the list, and run() prints
                // the warning once validation has passed.
                _warnings.push_back("warning: " + NameRules::quoted(file.name) + " of " +
                                    NameRules::quoted(previous.root()) +
                                    " is the launcher's own and is not named in \"deletefile.list\"");
                continue;
            }
            const std::string problem = NameRules::fileNameProblem(file.name);
            if (!problem.empty()) {
                _warnings.push_back("warning: " + NameRules::quoted(file.name) + " of " +
                                    NameRules::quoted(previous.root()) +
                                    " is gone but cannot be named in \"deletefile.list\": it " + problem);
                continue;
            }
            removed.insert(file.name);
        }
    }
    _removedNames.assign(removed.begin(), removed.end());
}

// Fills `_deleteListEntry` and `_entries`, which makeDeltas() and writeLists() read, so it has to
// run before them. Nothing is registered with addPacked() until every file has been packed, so a
// failure here leaves the writer without a packed file to publish.
bool ReleaseBuilder::packAll(RepositoryWriter& writer, std::string& error)
{
    const Packer packer(_options.level);
    std::string deleteList;
    // Joined without escaping, as in "a.txt,b.txt"; collectRemovedNames() has already dropped the
    // names that NameRules refuses. With no removed names the list is empty, yet it is packed and
    // published all the same.
    for (const std::string& name : _removedNames)
        deleteList += (deleteList.empty() ? "" : ",") + name;
    const PackResult packedList = packer.packBytes(deleteList, writer.stagedPath("deletefile.gz"));
    if (!packedList.ok) {
        error = packedList.error;
        return false;
    }
    _deleteListEntry = Entry{std::string(kDeleteListName) + ".gz", packedList.md5, packedList.size};

    const std::vector<TreeFile>& files = _tree.files();
    // Largest first, so that the big files do not start last and leave the other cores idle.
    std::vector<std::size_t> order(files.size());
    // Only the indices are sorted. `files` stays in tree order, which `_entries` and `_changed`
    // rely on. Sizes 5, 90 and 40 give the order 1, 2, 0, and files of equal size keep their tree
    // order.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
    int64_t totalBytes = 0;
    for (const TreeFile& file : files)
        totalBytes += file.size;

    std::vector<PackTask> tasks;
    tasks.reserve(files.size());
    // The staged name carries the index of the file, not of the job: p7.gz is always files[7], and
    // the addPacked() loop at the end finds it by that index.
    for (std::size_t i : order)
        tasks.push_back(PackTask{files[i].path, writer.stagedPath("p" + std::to_string(i) + ".gz"), files[i].size});
    ProgressReporter progress("packing", files.size(), totalBytes);
    progress.start();
    // One queue for all threads: the large files' blocks and the small files alike, so that no
    // thread waits while there is something to pack. Each file's bytes are the same either way.
    std::vector<PackResult> results;
    const std::size_t failed =
        PackQueue(packer, _options.jobs)
            .run(
                tasks, results, [&](std::size_t done, int64_t bytes) { progress.add(done, bytes); }, _interrupted);
    progress.stop();
    // Tested before `failed`, so that tasks left undone by an interruption are not reported as a
    // packing error.
    if (_interrupted && *_interrupted) {
        error = "interrupted";
        return false;
    }
    if (failed < tasks.size()) {
        error = "cannot pack " + NameRules::quoted(tasks[failed].source) + ": " + results[failed].error;
        return false;
    }
    _entries.assign(files.size(), Entry());
    // Leads from job order back to tree order: with the order 1, 2, 0, results[0] belongs to
    // files[1].
    for (std::size_t job = 0; job < order.size(); ++job) {
        const std::size_t i = order[job];
        if (!results[job].ok) {
            error = "packing failed";
            return false;
        }
        _entries[i] = Entry{files[i].name + ".gz", results[job].md5, results[job].size};
    }

    writer.addPacked("deletefile.gz", "coredownload/update/" + _deleteListEntry.packedName(), _deleteListEntry.md5,
                     _deleteListEntry.size);
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        writer.addPacked("p" + std::to_string(i) + ".gz", "coredownload/update/" + _entries[i].packedName(),
                         _entries[i].md5, _entries[i].size);
        _packedBytes += _entries[i].size;
    }
    return true;
}

// Sets `_changed[p][i]` to whether file i differs from the one in earlier version p. All start as
// true, and only pairs with the same name and size are read, since a new file or another size
// already settles it. Old sizes 10 and 20 against new sizes 10 and 25 leave one comparison; the
// second file stays marked as changed.
bool ReleaseBuilder::findChanges(std::string& error)
{
    const std::vector<TreeFile>& files = _tree.files();
    // A pair that has to be read, as indices into `_previousTrees` and `files`. `old` points to a
    // record of the earlier tree, so the trees must not be rescanned while these are in use.
    struct Comparison
    {
        std::size_t previous;
        std::size_t file;
        const TreeFile* old;
    };
    std::vector<Comparison> comparisons;
    int64_t bytes = 0;
    _changed.assign(_previousTrees.size(), std::vector<bool>(files.size(), true));
    for (std::size_t p = 0; p < _previousTrees.size(); ++p) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const TreeFile* old = _previousTrees[p].find(files[i].name);
            if (old && old->size == files[i].size) {
                comparisons.push_back(Comparison{p, i, old});
                bytes += old->size;
            }
        }
    }
    if (comparisons.empty())
        return true;

    // Each job writes only its own element, so no lock is needed. That would not hold for
    // `_changed`, whose vector<bool> packs neighbours into shared bytes, so it is filled
    // afterwards on this thread.
    std::vector<int> results(comparisons.size(), -1);
    ProgressReporter progress("comparing with the previous versions", comparisons.size(), bytes);
    progress.start();
    ParallelRunner(_options.jobs).run(comparisons.size(), [&](std::size_t c) {
        // The runner calls every job regardless, so after an interruption the remaining ones
        // return at once.
        if (_interrupted && *_interrupted)
            return;
        results[c] = sameContent(comparisons[c].old->path, files[comparisons[c].file].path);
        progress.add(1, comparisons[c].old->size);
    });
    progress.stop();
    // Has to come before the results are read: a skipped job still holds -1 and would be reported
    // as a file that cannot be compared.
    if (_interrupted && *_interrupted) {
        error = "interrupted";
        return false;
    }
    for (std::size_t c = 0; c < comparisons.size(); ++c) {
        if (results[c] < 0) {
            error = "cannot compare " + NameRules::quoted(comparisons[c].old->path) + " with " +
                    NameRules::quoted(files[comparisons[c].file].path);
            return false;
        }
        _changed[comparisons[c].previous][comparisons[c].file] = results[c] == 0;
    }
    return true;
}

// Makes a delta for each changed file that an earlier version has under the same name and that now
// has at least `deltaMin` bytes. A new file has nothing to start from and is left to its packed
// form. It reads `_changed` and `_entries`, so findChanges() and packAll() have to come first.
bool ReleaseBuilder::makeDeltas(RepositoryWriter& writer, std::string& error)
{
    const std::vector<TreeFile>& files = _tree.files();
    // One file can get a delta from each earlier version, so a job is named by both indices. They
    // also make up the staged name, which keeps the threads from writing to the same file:
    // d0_3.zst is file 3 starting from the first --previous.
    struct Job
    {
        std::size_t previous;
        std::size_t file;
        const TreeFile* old;
    };
    std::vector<Job> jobs;
    int64_t bytes = 0;
    // Sized before the early return below, because writeLists() and run() index it by version even
    // when there are no deltas.
    _deltas.assign(_previousTrees.size(), {});
    for (std::size_t p = 0; p < _previousTrees.size(); ++p) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const TreeFile* old = _previousTrees[p].find(files[i].name);
            if (!old || !_changed[p][i] || files[i].size < _options.deltaMin)
                continue;
            jobs.push_back(Job{p, i, old});
            bytes += files[i].size;
        }
    }
    if (jobs.empty())
        return true;
    // Largest first, so that the big files do not start last and leave the other cores idle.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [&](const Job& a, const Job& b) { return files[a.file].size > files[b.file].size; });

    const DeltaBuilder builder(_options.deltaLevel);
    std::vector<DeltaResult> results(jobs.size());
    // Records that a job was skipped, so that its untouched result is not taken for a delta that
    // failed.
    std::atomic<bool> cancel{false};
    ProgressReporter progress("making deltas", jobs.size(), bytes);
    progress.start();
    // One delta per thread: each is made single-threaded, so its bytes never depend on --jobs.
    ParallelRunner(_options.jobs).run(jobs.size(), [&](std::size_t j) {
        if (cancel || (_interrupted && *_interrupted)) {
            cancel = true;
            return;
        }
        const std::string leaf = "d" + std::to_string(jobs[j].previous) + "_" + std::to_string(jobs[j].file) + ".zst";
        results[j] = builder.make(jobs[j].old->path, files[jobs[j].file].path, writer.stagedPath(leaf), _interrupted);
        progress.add(1, files[jobs[j].file].size);
    });
    progress.stop();
    if (cancel || (_interrupted && *_interrupted)) {
        error = "interrupted";
        return false;
    }
    // Runs on this thread after all jobs have returned, so `_deltas`, the counter and the writer's
    // registrations need no lock.
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const Job& job = jobs[j];
        const DeltaResult& result = results[j];
        // Has to be spelt exactly as in the job above, which staged the file under this name.
        const std::string leaf = "d" + std::to_string(job.previous) + "_" + std::to_string(job.file) + ".zst";
        // Tested before `ok`, because a file too large for a delta is no error: it is counted, and
        // the packed file remains the way to update it.
        if (result.tooLarge) {
            ++_deltasTooLarge;
            continue;
        }
        if (!result.ok) {
            error = "cannot make the delta of " + NameRules::quoted(files[job.file].path) + " from " +
                    NameRules::quoted(job.old->path) + ": " + result.error;
            return false;
        }
        // A delta that saves little is not worth a second way of updating the file.
        if (static_cast<double>(result.size) >= _options.deltaMaxRatio * static_cast<double>(_entries[job.file].size)) {
            // The dropped delta was never given to addPacked(), so failing to remove its staged
            // file is no reason to fail the release.
            std::error_code ignored;
            fs::remove(toPath(writer.stagedPath(leaf)), ignored);
            continue;
        }
        Delta delta;
        delta.file = job.file;
        delta.md5 = result.md5;
        delta.size = result.size;
        delta.sourceMd5 = result.oldMd5;
        // The source and result sizes are those of the plain files as scanned, while `size` is
        // that of the delta itself.
        delta.sourceSize = job.old->size;
        delta.resultMd5 = result.newMd5;
        delta.resultSize = files[job.file].size;
        writer.addPacked(leaf, "coredownload/delta/" + delta.fileName(), delta.md5, delta.size);
        _deltas[job.previous].push_back(delta);
    }
    // The jobs ran largest first; this puts the deltas of each version back in tree order. A file
    // occurs at most once per version, so there are no ties.
    for (std::vector<Delta>& deltas : _deltas)
        std::sort(deltas.begin(), deltas.end(), [](const Delta& a, const Delta& b) { return a.file < b.file; });
    return true;
}

// Stages the text documents from the results of the earlier steps: the full list, a patch list for
// each earlier version, the delta lists, the notes and last the version document. `signatureLeaf`
// is shared by all the calls; stageDocument() sets it anew each time, and it is empty when the
// release is unsigned.
bool ReleaseBuilder::writeLists(RepositoryWriter& writer, std::string& error)
{
    const std::string listDir = "coredownload/" + _options.version + "/list/";
    // A null `changed` takes every file, for the full list; otherwise only the files marked true
    // are taken. The lines are sorted, so equal entries give equal text, which sameTimeProblem()
    // needs to accept a rebuild signed at the same time.
    const auto listText = [&](const std::vector<bool>* changed) {
        // Every list carries the current "deletefile.list": the installed one stays in force
        // until an update replaces it.
        std::vector<std::string> lines{_deleteListEntry.line()};
        for (std::size_t i = 0; i < _entries.size(); ++i) {
            if (!changed || (*changed)[i])
                lines.push_back(_entries[i].line());
        }
        std::sort(lines.begin(), lines.end());
        std::string text;
        for (const std::string& line : lines)
            text += line;
        return text;
    };

    std::string signatureLeaf;
    if (!stageDocument(writer, "full.p", listDir + "full.p", listText(nullptr), signatureLeaf, error))
        return false;
    writer.addList("full.p", listDir + "full.p", signatureLeaf);
    for (std::size_t p = 0; p < _options.previous.size(); ++p) {
        const std::string leaf = "patch_" + _options.previous[p].version + ".p";
        if (!stageDocument(writer, leaf, listDir + leaf, listText(&_changed[p]), signatureLeaf, error))
            return false;
        writer.addList(leaf, listDir + leaf, signatureLeaf);
        // The deltas beside the patch list, only when there are any: a launcher takes a missing
        // delta list for "no deltas".
        if (_deltas[p].empty())
            continue;
        std::vector<std::string> lines;
        // Takes the list name from `_entries`, as the patch list does, so a file is called the
        // same in both.
        for (const Delta& delta : _deltas[p])
            lines.push_back(delta.line(_entries[delta.file].listName));
        std::sort(lines.begin(), lines.end());
        std::string text;
        for (const std::string& line : lines)
            text += line;
        const std::string deltaLeaf = "delta_" + _options.previous[p].version + ".p";
        if (!stageDocument(writer, deltaLeaf, listDir + deltaLeaf, text, signatureLeaf, error))
            return false;
        writer.addList(deltaLeaf, listDir + deltaLeaf, signatureLeaf);
    }
    if (!_notes.empty()) {
        const std::string notesPath = ReleaseNotes::pathFor(_options.version);
        if (!stageDocument(writer, "notes.html", notesPath, _notes, signatureLeaf, error))
            return false;
        writer.addList("notes.html", notesPath, signatureLeaf);
    }
    if (!stageDocument(writer, "version", "version", versionDocument(), signatureLeaf, error))
        return false;
    // Given to the writer apart from the lists, since this is the document that points launchers
    // to the new version.
    writer.setVersionDocument("version", "version", signatureLeaf);
    return true;
}

// Returns an empty string when `text` may be signed at the release time: the published signature
// carries another time, or the published document has the same bytes. A published document that is
// signed at this time but cannot be read counts as different.
std::string ReleaseBuilder::sameTimeProblem(const std::string& path, const std::string& text) const
{
    const std::string current = channelDir() + "/" + path;
    if (ReleaseSigner::signedTime(current + ".sig") != _options.releaseTime)
        return std::string();
    std::string bytes;
    if (readFileString(current, bytes) && bytes == text)
        return std::string();
    // Launchers that took the current document take another one of the same time only when it is
    // the same document; a list of that time is taken beside either.
    return NameRules::quoted(current) + " is signed at " + _options.releaseTime +
           ", the release time, with other content: signing other content at the same time would let a replay of "
           "either pass; give a later --release-time";
}

// Stages `text` as `leaf` and, when there are keys, its signature beside it. `signatureLeaf` is
// cleared first, so a caller that reuses one variable never passes on the signature of the
// document before. The signer gets the channel and the published `path`, not the staged name,
// which is why `path` has to match the one registered with the writer.
bool ReleaseBuilder::stageDocument(RepositoryWriter& writer, const std::string& leaf, const std::string& path,
                                   const std::string& text, std::string& signatureLeaf, std::string& error)
{
    signatureLeaf.clear();
    if (!writer.stageText(leaf, text, error))
        return false;
    if (_signer.empty())
        return true;
    // The version document had this test in validate(). `error` doubles as the result: it is empty
    // again when there is no problem.
    if (path != "version") {
        error = sameTimeProblem(path, text);
        if (!error.empty())
            return false;
    }
    const std::string signature = _signer.signatureFile(_options.channel, path, text, _options.releaseTime, error);
    if (signature.empty() || !writer.stageText(leaf + ".sig", signature, error))
        return false;
    signatureLeaf = leaf + ".sig";
    return true;
}

// The signature goes first, so a stop between the two leaves notes without a signature and not a
// signature without its notes. symlink_status() does not follow links, so a link in either place
// is left alone. Failures are passed over, because the release is already published by then.
void ReleaseBuilder::removeEarlierNotes()
{
    // Notes of an earlier build of this version would be shown as this build's.
    const std::string notes = channelDir() + "/" + ReleaseNotes::pathFor(_options.version);
    for (const std::string& path : {notes + ".sig", notes}) {
        std::error_code error;
        if (fs::is_regular_file(fs::symlink_status(path, error)) && fs::remove(path, error))
            std::fprintf(stderr, "mosslark-release: removed %s of an earlier build of %s (no --notes given)\n",
                         path.c_str(), _options.version.c_str());
    }
}

// Depends on the options alone, so validate() can compare the very text that writeLists() stages
// later.
std::string ReleaseBuilder::versionDocument() const
{
    // Elements only, no enclosing element and no declaration: the launcher wraps the text itself.
    std::string document = "<UpdateVersion>" + xmlEscaped(_options.version) + "</UpdateVersion>\n";
    if (!_options.fullPackUrl.empty())
        document += "<FullUpdatePackUrl>" + xmlEscaped(_options.fullPackUrl) + "</FullUpdatePackUrl>\n";
    return document;
}

// Returns 0 when the release was published and 1 otherwise. What comes after commit() only tidies
// up and reports, and cannot turn the result into a failure.
int ReleaseBuilder::run()
{
    std::vector<std::string> problems;
    if (!validate(problems)) {
        for (const std::string& problem : problems)
            std::fprintf(stderr, "mosslark-release: %s\n", problem.c_str());
        std::fprintf(stderr, "mosslark-release: nothing was written\n");
        return 1;
    }
    for (const std::string& warning : _warnings)
        std::fprintf(stderr, "mosslark-release: %s\n", warning.c_str());

    RepositoryWriter writer(channelDir());
    std::string error;
    // && stops at the first step that fails, which leaves its message in `error`; the later steps
    // would lack its results.
    bool ok = writer.begin(error) && packAll(writer, error) && findChanges(error) && makeDeltas(writer, error) &&
              writeLists(writer, error);
    // Catches an interruption during writeLists(), which does not look at the flag. This is the
    // last look at it before commit().
    if (ok && _interrupted && *_interrupted) {
        error = "interrupted";
        ok = false;
    }
    if (ok)
        ok = writer.commit(error);
    if (!ok) {
        writer.abort();
        std::fprintf(stderr, "mosslark-release: %s\n", error.c_str());
        std::fprintf(stderr, "mosslark-release: the release was not written\n");
        return 1;
    }
    for (const std::string& repaired : writer.repaired())
        std::fprintf(stderr, "mosslark-release: %s did not have the MD5 and size of its name: written again\n",
                     repaired.c_str());
    const std::string listFolder = "coredownload/" + _options.version + "/list";
    // Done only after commit(), so a run that fails leaves the lists of the earlier build in
    // place.
    for (const std::string& removed : writer.pruneFolder(listFolder)) {
        // Launchers at that version now find no patch list: say so, and how to make one.
        std::string note =
            "mosslark-release: removed " + listFolder + "/" + removed + " of an earlier build of " + _options.version;
        // "patch_" has 6 characters and ".p" has 2, so more than 8 means that there is a version
        // between them. patch_1.4.p has 11, and substr(6, 3) gives 1.4. A signature such as
        // patch_1.4.p.sig does not end in ".p" and gets the short note.
        if (removed.rfind("patch_", 0) == 0 && removed.size() > 8 &&
            removed.compare(removed.size() - 2, 2, ".p") == 0) {
            const std::string old = removed.substr(6, removed.size() - 8);
            note += "; launchers at " + old + " find no patch list until --previous " + old + "=DIR makes one";
        }
        std::fprintf(stderr, "%s\n", note.c_str());
    }

    if (_notes.empty())
        removeEarlierNotes();

    int64_t treeBytes = 0;
    for (const TreeFile& file : _tree.files())
        treeBytes += file.size;
    const double mib = 1024.0 * 1024.0;
    std::printf("released %s into %s: %zu files (%.1f MiB, packed %.1f MiB); %zu packed files written, %zu already "
                "present\n",
                _options.version.c_str(), channelDir().c_str(), _tree.files().size(),
                static_cast<double>(treeBytes) / mib, static_cast<double>(_packedBytes) / mib, writer.packedWritten(),
                writer.packedKept());
    for (std::size_t p = 0; p < _options.previous.size(); ++p) {
        // Includes new files, because findChanges() leaves them marked as changed.
        const std::size_t changed = std::count(_changed[p].begin(), _changed[p].end(), true);
        std::printf("  patch from %s: %zu new or changed files\n", _options.previous[p].version.c_str(), changed);
        if (!_deltas[p].empty()) {
            int64_t deltaBytes = 0;
            int64_t packedBytes = 0;
            for (const Delta& delta : _deltas[p]) {
                deltaBytes += delta.size;
                // Adds up the packed size of the same files, so the line compares the download
                // with deltas to the one without.
                packedBytes += _entries[delta.file].size;
            }
            std::printf("  deltas from %s: %zu %s, %.1f MiB instead of %.1f MiB packed\n",
                        _options.previous[p].version.c_str(), _deltas[p].size(),
                        _deltas[p].size() == 1 ? "file" : "files", static_cast<double>(deltaBytes) / mib,
                        static_cast<double>(packedBytes) / mib);
        }
    }
    std::printf("  deletefile.list: %zu %s\n", _removedNames.size(), _removedNames.size() == 1 ? "name" : "names");
    if (_deltasTooLarge > 0)
        std::printf("  %zu changed %s of 2 GiB or more: no delta, launchers download the packed file\n",
                    _deltasTooLarge, _deltasTooLarge == 1 ? "file" : "files");
    if (!_notes.empty())
        std::printf("  release notes: %zu bytes\n", _notes.size());
    if (!_signer.empty())
        std::printf("  signed at %s with %zu %s\n", _options.releaseTime.c_str(), _options.signKeys.size(),
                    _options.signKeys.size() == 1 ? "key" : "keys");
    return 0;
}

} // namespace ReleaseTool
