/*
 * Puts new signatures beside the documents of the release that the version document names. The run
 * first checks the time and the repository, then collects the document names, signs each text into
 * a staging folder and finally has the writer move the results into place. Existing ".sig" files
 * are first touched in that last step, so a failure while checking or signing leaves them as they
 * were. All documents get the same time, which the repository check demands of the lists and the
 * version document.
 */
#include "RepositoryResigner.h"

#include "NameRules.h"
#include "ReleaseHistory.h"
#include "RepositoryChecker.h"
#include "RepositoryPath.h"
#include "RepositoryWriter.h"
#include "Utf8Path.h"
#include "util/FileUtils.h"
#include "util/ReleaseNotes.h"
#include "util/Signature.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace ReleaseTool {

namespace {

int failure(const std::string& message)
{
    std::fprintf(stderr, "mosslark-release: %s\nmosslark-release: no signature was changed\n", message.c_str());
    return 1;
}

} // namespace

// `_channelDir` is declared before `_channel`, so it is built before `channel` is moved from. The
// signer is held by reference and must outlive this object.
RepositoryResigner::RepositoryResigner(std::string webRoot, std::string channel, const ReleaseSigner& signer,
                                       std::string time)
    : _channelDir(fromPath(toPath(webRoot) / toPath(channel))), _channel(std::move(channel)), _signer(signer),
      _time(std::move(time))
{
}

int RepositoryResigner::run()
{
    if (_time.empty())
        _time = ReleaseSigner::now();
    if (!Signature::isValidTime(_time))
        return failure("the release time " + NameRules::quoted(_time) +
                       " is not YYYYMMDDhhmmss (UTC) naming a real date and time");
    if (!fs::is_directory(toPath(_channelDir)))
        return failure(NameRules::quoted(_channelDir) + " is not a folder" +
                       ReleaseHistory::otherChannelsNote(fromPath(toPath(_channelDir).parent_path()), _channel));
    const std::string previousTime = ReleaseSigner::signedTime(_channelDir + "/version.sig");
    // Text order is time order here because the digits have a fixed width and run from year to
    // second. An equal time passes, and without a previous time there is nothing to compare.
    if (!previousTime.empty() && _time < previousTime)
        return failure("the release time " + _time + " is older than the time of the current version document's " +
                       "signature, " + previousTime + ": launchers that accepted that one refuse it");

    // The documents to sign, relative to the channel folder; the version document last.
    std::vector<std::string> documents;
    std::string versionText;
    if (!RepositoryPath::firstLink(_channelDir, "version").empty() ||
        !readFileString(_channelDir + "/version", versionText))
        return failure("the version document " + NameRules::quoted(_channelDir + "/version") + " cannot be read");
    std::string version;
    if (!RepositoryChecker::documentVersion(versionText, version))
        return failure("the version document " + NameRules::quoted(_channelDir + "/version") +
                       " names no valid version");
    const std::string listFolder = "coredownload/" + version + "/list";
    if (!RepositoryPath::firstLink(_channelDir, listFolder).empty())
        return failure(NameRules::quoted(_channelDir + "/" + listFolder) + " is reached through a link");
    std::error_code error;
    // A folder that cannot be opened sets `error` and skips the loop; the test for full.p below
    // then reports it.
    for (fs::directory_iterator it(toPath(_channelDir + "/" + listFolder), error), end; !error && it != end;
         it.increment(error)) {
        // The extension of "full.p.sig" is ".sig", so old signatures are not signed themselves.
        // is_regular_file() follows links, hence the separate link test.
        if (it->path().extension() == ".p" && it->is_regular_file() && !it->is_symlink())
            documents.push_back(listFolder + "/" + fromPath(it->path().filename()));
    }
    std::sort(documents.begin(), documents.end());
    if (std::find(documents.begin(), documents.end(), listFolder + "/full.p") == documents.end())
        return failure("the version document names " + NameRules::quoted(version) + " but its full list " +
                       NameRules::quoted(_channelDir + "/" + listFolder + "/full.p") + " is missing");
    // The current version's release notes are signed with its lists.
    const std::string notes = ReleaseNotes::pathFor(version);
    if (RepositoryPath::firstLink(_channelDir, notes).empty() &&
        fs::is_regular_file(fs::symlink_status(_channelDir + "/" + notes, error)))
        documents.push_back(notes);
    // Added after the sort to stay last: the writer places lists in the order they were added.
    documents.push_back("version");

    // On an early return below, the writer's destructor removes the staging folder, since nothing
    // was committed.
    RepositoryWriter writer(_channelDir);
    std::string problem;
    if (!writer.begin(problem))
        return failure(problem);
    for (std::size_t i = 0; i < documents.size(); ++i) {
        // The version document is signed from the text already read, the same bytes that gave
        // `version`.
        std::string text = versionText;
        if (documents[i] != "version" && !readFileString(_channelDir + "/" + documents[i], text))
            return failure(NameRules::quoted(_channelDir + "/" + documents[i]) + " cannot be read");
        const std::string signature = _signer.signatureFile(_channel, documents[i], text, _time, problem);
        // Document names contain "/", and staging makes no subfolders, so staged files are
        // numbered instead: the first is "s0.sig".
        const std::string leaf = "s" + std::to_string(i) + ".sig";
        if (signature.empty() || !writer.stageText(leaf, signature, problem))
            return failure(problem);
        // Only the ".sig" files are staged: the documents stay as they are.
        writer.addList(leaf, documents[i] + ".sig");
    }
    if (!writer.commit(problem))
        return failure(problem);
    for (const std::string& document : documents)
        std::printf("signed %s/%s at %s\n", _channelDir.c_str(), document.c_str(), _time.c_str());
    return 0;
}

} // namespace ReleaseTool
