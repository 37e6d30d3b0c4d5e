/*
 * Checks one channel folder of a finished repository and prints what it finds. run() reads the
 * version document first, because the version and signing time found there decide how strictly the
 * lists are judged. The lists then fill a queue of packed files, which are read and unpacked in
 * parallel once all lists are known, while delta lists go to a separate checker. Findings gather
 * in two shared lists, problems and warnings, which are printed at the end; only problems make the
 * exit status 1.
 */
#include "RepositoryChecker.h"

#include "NameClaims.h"
#include "NameRules.h"
#include "ParallelRunner.h"
#include "ReleaseHistory.h"
#include "RepositoryPath.h"
#include "Utf8Path.h"
#include "platform/platform.h"
#include "util/FileUtils.h"
#include "util/MD5.h"
#include "util/ReleaseNotes.h"
#include "util/Signature.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tinyxml2.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace ReleaseTool {

namespace {

bool isHexDigest(const std::string& text)
{
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Accepts digits only, so signs and spaces are refused. At most 18 digits always fit into 64 bits,
// so the conversion cannot throw for a number out of range.
bool parseSize(const std::string& text, int64_t& size)
{
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    size = std::stoll(text);
    return true;
}

} // namespace

RepositoryChecker::RepositoryChecker(std::string webRoot, std::string channel, int threads,
                                     std::vector<std::string> publicKeys)
    : _webRoot(std::move(webRoot)), _channel(std::move(channel)), _threads(threads), _publicKeys(std::move(publicKeys)),
      _deltas(std::string())
{
    // The delta checker needs this joined path, which is only known here, so the one made in the
    // initializer list is replaced.
    _channelDir = fromPath(toPath(_webRoot) / toPath(_channel));
    _deltas = DeltaChecker(_channelDir);
}

// Gives "" when no link is found. Callers ask this before they open or test a path, because the
// ordinary file tests follow links and would accept the target.
std::string RepositoryChecker::linkProblem(const std::string& relative) const
{
    const std::string link = RepositoryPath::firstLink(_channelDir, relative);
    if (link.empty())
        return std::string();
    return NameRules::quoted(link) + " is a link, which is not followed: a repository holds real files and folders";
}

// Gives the version without reporting anything. On false `version` is empty, whether the text is
// not well-formed, names no version or names one that breaks the version rule.
bool RepositoryChecker::documentVersion(const std::string& content, std::string& version)
{
    version.clear();
    tinyxml2::XMLDocument document(true, tinyxml2::COLLAPSE_WHITESPACE);
    // XML allows a single root element, while the document has its elements side by side; the
    // wrapper makes it parse.
    const std::string wrapped = "<root>" + content + "</root>";
    if (document.Parse(wrapped.c_str(), wrapped.size()) != tinyxml2::XML_SUCCESS || !document.FirstChildElement())
        return false;
    for (const tinyxml2::XMLElement* element = document.FirstChildElement()->FirstChildElement(); element;
         element = element->NextSiblingElement()) {
        // An element without text does not replace an earlier value: a version of 1.2 followed by
        // an empty "UpdateVersion" stays 1.2.
        if (std::strcmp(element->Name(), "UpdateVersion") == 0 && element->GetText())
            version = element->GetText();
    }
    // Tested after the loop, on the last value only, so an invalid last version is not replaced by
    // a valid earlier one.
    if (!NameRules::versionProblem(version).empty())
        version.clear();
    return !version.empty();
}

// `required` decides whether a missing, unreadable, malformed or unverified signature is a problem
// or only a warning; a link is a problem in both cases. The call for "version" must come before
// the others, since it stores the time that they are compared with.
void RepositoryChecker::checkSignature(const std::string& relative, const std::string& content, bool required)
{
    const std::string shown = NameRules::quoted(_channelDir + "/" + relative + ".sig");
    std::vector<std::string>& report = required ? _problems : _warnings;
    const std::string link = linkProblem(relative + ".sig");
    if (!link.empty()) {
        _problems.push_back(link);
        return;
    }
    std::error_code error;
    if (!fs::exists(toPath(_channelDir + "/" + relative + ".sig"), error)) {
        // Without keys nothing says the repository is meant to be signed.
        if (!_publicKeys.empty())
            report.push_back(shown + " is missing" + (required ? "" : " (an older version's list)"));
        return;
    }
    std::string text;
    if (!readFileString(_channelDir + "/" + relative + ".sig", text)) {
        report.push_back(shown + " cannot be read");
        return;
    }
    const Signature::CheckResult result =
        Signature::checkSignature(text, _channel, relative, content.data(), content.size(), _publicKeys);
    // The branches exclude each other. Without keys an unverified signature is not reported but
    // passes on to the time branches, so signing times are compared even then. If the version
    // document's own signature is malformed or fails under the given keys, no time is stored and
    // the lists are not compared with one.
    if (result.verdict == Signature::Verdict::Malformed)
        report.push_back(shown + " is malformed: " + result.problem);
    else if (result.verdict == Signature::Verdict::NotVerified && !_publicKeys.empty())
        report.push_back(shown +
                         " does not verify under any of the public keys (signed with another key, or "
                         "the document changed after signing at " +
                         result.time + ")" + (required ? "" : " (an older version's list)"));
    else if (relative == "version")
        _versionSignatureTime = result.time;
    else if (required && !_versionSignatureTime.empty() && result.time != _versionSignatureTime)
        // Launchers take a list only when it was signed at the version document's time.
        _problems.push_back(shown + " is signed at " + result.time + ", the version document at " +
                            _versionSignatureTime +
                            ": launchers refuse the list (rebuild the version or --resign the repository)");
    // Counts signatures that failed to verify as well: the number says how many files had the
    // right form, which is what the note at the end of run() is about.
    if (result.verdict != Signature::Verdict::Malformed)
        ++_signatures;
}

void RepositoryChecker::checkNotes()
{
    // Launchers ask only for the notes of the version they are offered.
    if (_version.empty())
        return;
    const std::string relative = ReleaseNotes::pathFor(_version);
    const std::string path = _channelDir + "/" + relative;
    std::error_code error;
    // Looks at the entry itself and not at a link's target, so a dangling link counts as present
    // and is reported below instead of passing for absent notes.
    if (!fs::exists(fs::symlink_status(path, error)))
        return;
    const std::string link = linkProblem(relative);
    if (!link.empty()) {
        _problems.push_back(link);
        return;
    }
    const std::string shown = "the release notes " + NameRules::quoted(path);
    std::string content;
    if (!fs::is_regular_file(path, error)) {
        _problems.push_back(shown + " are not a file");
        return;
    }
    // Tested before reading, so that an oversized file is never loaded.
    if (fs::file_size(path, error) > ReleaseNotes::kMaxBytes) {
        _problems.push_back(shown + " are larger than " + std::to_string(ReleaseNotes::kMaxBytes / 1024) +
                            " KiB: launchers do not show them");
        return;
    }
    if (!readFileString(path, content)) {
        _problems.push_back(shown + " cannot be read");
        return;
    }
    const std::string problem = ReleaseNotes::contentProblem(content);
    if (!problem.empty()) {
        _problems.push_back(shown + ": " + problem + ": launchers do not show them");
        return;
    }
    // Set only once the content has passed, so the summary mentions the notes only when launchers
    // can show them. A fault in their signature does not take this back.
    _hasNotes = true;
    checkSignature(relative, content, true);
}

// Fills `_version` and, through checkSignature(), the signing time. Later steps rely on both, so
// this runs before them.
void RepositoryChecker::checkVersionDocument()
{
    const std::string path = _channelDir + "/version";
    const std::string link = linkProblem("version");
    if (!link.empty()) {
        _problems.push_back(link);
        return;
    }
    std::string content;
    if (!readFileString(path, content)) {
        _problems.push_back("the version document " + NameRules::quoted(path) + " cannot be read");
        return;
    }
    // Done before parsing, so the signing time is known for the lists even when the XML turns out
    // to be malformed.
    checkSignature("version", content, true);
    // Read as the launcher reads it: wrapped in an enclosing element, entities decoded, white
    // space collapsed, top-level elements only, the last "UpdateVersion" winning.
    tinyxml2::XMLDocument document(true, tinyxml2::COLLAPSE_WHITESPACE);
    const std::string wrapped = "<root>" + content + "</root>";
    if (document.Parse(wrapped.c_str(), wrapped.size()) != tinyxml2::XML_SUCCESS || !document.FirstChildElement()) {
        _problems.push_back("the version document " + NameRules::quoted(path) + " is not well-formed XML");
        return;
    }
    // Every "FullUpdatePackUrl" is checked, while for the version only the last element with text
    // counts.
    for (const tinyxml2::XMLElement* element = document.FirstChildElement()->FirstChildElement(); element;
         element = element->NextSiblingElement()) {
        const char* text = element->GetText();
        if (std::strcmp(element->Name(), "UpdateVersion") == 0 && text)
            _version = text;
        if (std::strcmp(element->Name(), "FullUpdatePackUrl") == 0 && text) {
            const std::string problem = NameRules::fullPackUrlProblem(text);
            if (!problem.empty())
                _problems.push_back("the version document's FullUpdatePackUrl " + NameRules::quoted(text) + " " +
                                    problem);
        }
    }
    if (_version.empty()) {
        _problems.push_back("the version document " + NameRules::quoted(path) + " has no UpdateVersion");
        return;
    }
    const std::string problem = NameRules::versionProblem(_version);
    if (!problem.empty()) {
        // Not put into a path: it could lead anywhere.
        _problems.push_back("the version document's version " + NameRules::quoted(_version) + " " + problem);
        return;
    }
    // Only the presence of the full list is tested here; its content is checked when run() comes
    // to it among the other lists.
    const std::string fullList = _channelDir + "/coredownload/" + _version + "/list/full.p";
    const std::string listLink = linkProblem("coredownload/" + _version + "/list/full.p");
    if (!listLink.empty())
        _problems.push_back(listLink);
    else if (!fs::is_regular_file(toPath(fullList)))
        _problems.push_back("the version document names " + NameRules::quoted(_version) + " but its full list " +
                            NameRules::quoted(fullList) + " is missing");
}

// Checks one list and queues its good entries in `_packed`. `shownName` is the path below
// "coredownload", such as "1.2/list/full.p"; the slash in the prefix test for the current version
// keeps "1.20/list/full.p" from counting as a list of 1.2. A faulty line is normally skipped after
// its first fault, and the lines after it are still checked.
void RepositoryChecker::checkList(const std::string& path, const std::string& shownName)
{
    ++_lists;
    std::string text;
    if (!readFileString(path, text)) {
        _problems.push_back(shownName + " cannot be read");
        return;
    }
    // Launchers fetch only the lists of the version that the version document names.
    checkSignature("coredownload/" + shownName, text, !_version.empty() && shownName.rfind(_version + "/", 0) == 0);
    std::vector<std::string> lines;
    splitString(text, '\n', lines);
    std::set<std::string> names;
    std::set<std::string> lowerNames;
    // The launcher keeps each packed file under its listed name and unpacks it beside, to the
    // name without its last suffix.
    std::vector<std::string> clashes;
    NameClaims claims(clashes);
    bool hasDeleteList = false;
    // Blank lines are counted too, so the reported number is the one an editor shows.
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string line = trimString(lines[n]);
        const std::string where = shownName + " line " + std::to_string(n + 1) + ": ";
        // The launcher skips blank lines; a final line end leaves one.
        if (line.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        std::vector<std::string> fields;
        splitString(line, ',', fields);
        if (fields.size() != 3) {
            _problems.push_back(where + "has " + std::to_string(fields.size()) +
                                " fields instead of three (name,md5,size)");
            continue;
        }
        const std::string& name = fields[0];
        const std::string& md5 = fields[1];
        int64_t size = 0;
        std::string problem = NameRules::fileNameProblem(name);
        // The dot must be in the last part of the path: "data.v1/readme" has one, but only in a
        // folder name, so it is refused.
        const std::size_t lastSlash = name.rfind('/');
        if (problem.empty() && name.find('.', lastSlash == std::string::npos ? 0 : lastSlash) == std::string::npos)
            problem = "has no suffix for the launcher to drop";
        // For example "data/a.txt.gz" installs as "data/a.txt". A listed name can pass while the
        // shortened one does not make sense: "data/.gz" would leave "data/".
        if (problem.empty()) {
            // The launcher installs the name without its last suffix: that must be a file's name too.
            const std::string installedProblem = NameRules::fileNameProblem(name.substr(0, name.rfind('.')));
            if (!installedProblem.empty())
                problem =
                    "installs as " + NameRules::quoted(name.substr(0, name.rfind('.'))) + ", which " + installedProblem;
        }
        if (problem.empty()) {
            const std::string launcherFile = NameRules::launcherFileProblem(name.substr(0, name.rfind('.')));
            if (!launcherFile.empty())
                problem =
                    "installs as " + NameRules::quoted(name.substr(0, name.rfind('.'))) + ", which " + launcherFile;
        }
        if (!problem.empty()) {
            _problems.push_back(where + "the name " + NameRules::quoted(name) + " " + problem);
            continue;
        }
        if (!isHexDigest(md5)) {
            _problems.push_back(where + NameRules::quoted(md5) + " is not an MD5 digest of 32 hexadecimal digits");
            continue;
        }
        if (!parseSize(fields[2], size)) {
            _problems.push_back(where + NameRules::quoted(fields[2]) + " is not a size in bytes");
            continue;
        }
        // An exact repeat is dropped here, so it does not also raise a name clash. Names that
        // differ only in case are reported but go on, because each has a packed file of its own to
        // check.
        if (!names.insert(name).second) {
            _problems.push_back(where + NameRules::quoted(name) + " is listed twice");
            continue;
        }
        if (!lowerNames.insert(NameRules::foldCase(name)).second)
            _problems.push_back(where + NameRules::quoted(name) +
                                " differs only in letter case from another name (they clash on Windows)");
        // Claims the installed name and the listed one together, since the launcher has both files
        // on disk. Clashes come out after the loop, when all names are known.
        claims.claimFile(name.substr(0, name.rfind('.')), name, name);
        if (name == "deletefile.list.gz")
            hasDeleteList = true;
        // The digest is compared in lower case, but the path below uses the digest and size
        // exactly as the list spells them, because they are part of the file's name.
        std::string lowered = md5;
        for (char& c : lowered)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string relative = "coredownload/update/" + name + "," + md5 + "," + fields[2] + ".p";
        _packed.push_back(PackedFile{_channelDir + "/" + relative, relative, lowered, size, shownName});
    }
    for (const std::string& clash : clashes)
        _problems.push_back(shownName + ": " + clash);
    // Without it an installation keeps the "deletefile.list" of an older update in force.
    if (!hasDeleteList)
        _problems.push_back(shownName + " has no \"deletefile.list.gz\" entry");
}

// Expects pairs of full path and path below "coredownload". It looks for older releases whose
// launchers would ask the current version for a patch list that is not there.
void RepositoryChecker::checkPatchLists(const std::vector<std::pair<std::string, std::string>>& lists)
{
    if (_version.empty())
        return;
    std::set<std::string> shown;
    for (const auto& list : lists)
        shown.insert(list.second);
    // A missing or linked full list is already reported; without it, complaints about patch lists
    // would add nothing.
    if (!shown.count(_version + "/list/full.p"))
        return;
    // Every version released into this repository may still be installed somewhere. Its
    // launchers ask the current version for a patch list when the first two components agree.
    std::vector<std::string> stranded;
    std::string newest; // the newest other release: most likely the one before the current, with most users
    // Only a full list marks a release: "1.1/list/full.p" yields 1.1, while patch and delta lists
    // are passed over. The set is in text order, where "1.10" comes before "1.9", so the newest
    // has to be found with compareVersions().
    for (const std::string& name : shown) {
        const std::string version = name.substr(0, name.find('/'));
        if (name != version + "/list/full.p" || version == _version || !NameRules::versionProblem(version).empty())
            continue;
        if (newest.empty() || ReleaseHistory::compareVersions(version, newest) > 0)
            newest = version;
        // The newest release is noted before this test, so it may be one that takes the full list
        // anyway; all stranded versions are then older ones and give only warnings.
        if (ReleaseHistory::asksForPatchList(version, _version) &&
            !shown.count(_version + "/list/patch_" + version + ".p"))
            stranded.push_back(version);
    }
    for (const std::string& version : stranded) {
        const bool latest = version == newest;
        (latest ? _problems : _warnings)
            .push_back("installations at " + version + " find no patch list " +
                       NameRules::quoted(_channelDir + "/coredownload/" + _version + "/list/patch_" + version + ".p") +
                       " (" + version + " is " + (latest ? "the newest other" : "an older") +
                       " release in the repository): rebuild " + _version + " with --previous " + version + "=DIR");
    }
}

// Returns the first fault found, or "" when the file is good. It runs on several threads at once,
// so it only reads members and hands its message back instead of adding it to the shared lists.
// The cheap size test comes before the whole file is read.
std::string RepositoryChecker::checkPackedFile(const PackedFile& file) const
{
    const std::string shown = NameRules::quoted(file.path) + " (named in " + file.firstList + ")";
    const std::string link = linkProblem(file.relative);
    if (!link.empty())
        return shown + ": " + link;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(toPath(file.path), error);
    if (error)
        return shown + " is missing";
    if (static_cast<int64_t>(size) != file.size)
        return shown + " has " + std::to_string(size) + " bytes instead of " + std::to_string(file.size);

    std::FILE* input = Platform::openFile(file.path.c_str(), "rb");
    if (!input)
        return shown + " cannot be read";
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // 15 is the largest window size; adding 16 makes zlib accept only the gzip format and check
    // its header and trailer.
    inflateInit2(&stream, 16 + 15);
    constexpr std::size_t kBlock = 256 * 1024;
    std::unique_ptr<unsigned char[]> in(new unsigned char[kBlock]);
    std::unique_ptr<unsigned char[]> out(new unsigned char[kBlock]);
    Orvane::MD5 digest;
    std::string problem;
    bool ended = false; // the current gzip member has ended
    bool anyData = false;
    std::size_t got = 0;
    // Reading goes on to the end even after the data proved bad, because the digest must cover the
    // whole file.
    while ((got = std::fread(in.get(), 1, kBlock, input)) > 0) {
        anyData = true;
        digest.append(in.get(), static_cast<int64_t>(got));
        stream.next_in = in.get();
        stream.avail_in = static_cast<uInt>(got);
        // Also while the output is full: inflate may hold more output for no further input.
        while (problem.empty() && (stream.avail_in > 0 || stream.avail_out == 0)) {
            // A member can end just as it fills the output, with no input left. Leaving here keeps
            // the next test from reading a byte that is not there; the next block, if any, carries
            // on from this state.
            if (ended) {
                if (stream.avail_in == 0)
                    break;
                // gzip allows members one after another; anything else after the end is not gzip.
                if (stream.next_in[0] != 0x1f) {
                    problem = "has bytes after the end of its gzip data";
                    break;
                }
                // Resets the decoder but keeps the input position, so the next member starts at
                // the byte just tested.
                inflateReset(&stream);
                ended = false;
            }
            // The same buffer is overwritten each time: the unpacked bytes are not needed, only
            // the fact that they unpack.
            stream.next_out = out.get();
            stream.avail_out = static_cast<uInt>(kBlock);
            const int status = inflate(&stream, Z_NO_FLUSH);
            if (status == Z_STREAM_END)
                ended = true;
            else if (status == Z_BUF_ERROR)
                break; // needs more input
            else if (status != Z_OK)
                problem = std::string("is not valid gzip data (") + (stream.msg ? stream.msg : "inflate error") + ")";
        }
    }
    // A read error ends the loop just like the end of the file. It is reported first, because
    // digest and gzip state then cover only part of the file.
    const bool readError = std::ferror(input) != 0;
    std::fclose(input);
    inflateEnd(&stream);
    if (readError)
        return shown + " cannot be read";
    // Comes before the gzip result, as a file with other bytes than listed explains a failure to
    // unpack as well. The listed digest was put in lower case by checkList().
    if (digest.toHex(true) != file.md5)
        return shown + " does not have the listed MD5 " + file.md5;
    if (!problem.empty())
        return shown + " " + problem;
    // If the last member never reached its end, the file was cut short; an empty file falls under
    // this too.
    if (!anyData || !ended)
        return shown + " does not unpack: its gzip data ends early";
    return std::string();
}

int RepositoryChecker::run()
{
    if (!fs::is_directory(toPath(_channelDir))) {
        std::printf("problem: %s is not a folder%s\n", NameRules::quoted(_channelDir).c_str(),
                    ReleaseHistory::otherChannelsNote(_webRoot, _channel).c_str());
        return 1;
    }
    // Must come first: the list checks depend on the version and signing time it stores.
    checkVersionDocument();

    // Every version's lists, so that a repository that accumulates releases is checked whole.
    std::vector<std::pair<std::string, std::string>> lists;
    std::error_code error;
    const fs::path coredownload = toPath(_channelDir) / "coredownload";
    const std::string coredownloadLink = linkProblem("coredownload");
    if (!coredownloadLink.empty())
        _problems.push_back(coredownloadLink);
    // A default iterator equals the end iterator, so when "coredownload" is a link the loop below
    // does not run.
    fs::directory_iterator it;
    if (coredownloadLink.empty())
        it = fs::directory_iterator(coredownload, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::string version = fromPath(it->path().filename());
        // These two hold the packed files and the deltas, not a version.
        if (version == "update" || version == "delta")
            continue;
        // Asked before the folder test, which follows links. The path covers the version's folder
        // and its "list" folder in one call.
        const std::string link = linkProblem("coredownload/" + version + "/list");
        if (!link.empty()) {
            _problems.push_back(link);
            continue;
        }
        if (!it->is_directory())
            continue;
        // Has its own error code, so a version without a readable "list" folder does not end the
        // walk over the other versions.
        std::error_code listError;
        for (fs::directory_iterator list(it->path() / "list", listError);
             !listError && list != fs::directory_iterator(); list.increment(listError)) {
            // Signatures are passed over here, since "full.p.sig" has the extension ".sig"; they
            // are checked along with their list.
            if (list->path().extension() != ".p")
                continue;
            if (list->is_symlink())
                _problems.push_back(
                    linkProblem("coredownload/" + version + "/list/" + fromPath(list->path().filename())));
            else if (list->is_regular_file())
                lists.emplace_back(fromPath(list->path()), version + "/list/" + fromPath(list->path().filename()));
        }
    }
    // Folder order is not fixed, so sorting keeps the messages in the same order from run to run.
    // It also settles which list is named for a packed file that several share.
    std::sort(lists.begin(), lists.end());
    for (const auto& list : lists) {
        // Delta lists have lines of another form, so they go to the delta checker; only their
        // signature is checked here, when the text can be read.
        if (list.second.find("/list/delta_") == std::string::npos) {
            checkList(list.first, list.second);
            continue;
        }
        ++_lists;
        std::string text;
        if (readFileString(list.first, text))
            checkSignature("coredownload/" + list.second, text,
                           !_version.empty() && list.second.rfind(_version + "/", 0) == 0);
        _deltas.readList(list.first, list.second, _problems);
    }
    checkPatchLists(lists);
    checkNotes();

    // Each packed file once, however many lists name it.
    std::map<std::string, std::size_t> unique;
    // Digest and size are part of the path, so entries with the same path expect the same content.
    // The first one stays and names its list in messages.
    std::vector<PackedFile> files;
    for (const PackedFile& file : _packed) {
        if (unique.emplace(file.path, files.size()).second)
            files.push_back(file);
    }
    // One slot per file lets the threads write without a lock and keeps the messages in file
    // order.
    std::vector<std::string> results(files.size());
    // One message for the shared folder replaces the same message for each packed file in it.
    const std::string updateLink = linkProblem("coredownload/update");
    if (!updateLink.empty())
        _problems.push_back(updateLink + "; its packed files are not checked");
    else
        ParallelRunner(_threads).run(files.size(), [&](std::size_t i) { results[i] = checkPackedFile(files[i]); });
    for (const std::string& result : results) {
        if (!result.empty())
            _problems.push_back(result);
    }

    // Comes after the loop over the lists, which has handed every delta list to readList() by
    // then.
    _deltas.checkAll(_threads, _problems, _warnings);

    for (const std::string& warning : _warnings)
        std::printf("warning: %s\n", warning.c_str());
    for (const std::string& problem : _problems)
        std::printf("problem: %s\n", problem.c_str());
    // Without keys an unverified signature raises no problem, so this note keeps a clean result
    // from being taken for a verified one.
    if (_publicKeys.empty() && _signatures > 0)
        std::printf("note: the repository is signed, but without --pub-key its %zu \".sig\" files were checked for "
                    "form only, not verified: give the public keys the launchers trust\n",
                    _signatures);
    std::printf("checked %s: version %s, %zu lists%s, %zu packed files, %zu deltas: %s\n",
                NameRules::quoted(_channelDir).c_str(), _version.empty() ? "(none)" : _version.c_str(), _lists,
                _hasNotes ? ", release notes" : "", files.size(), _deltas.deltas(),
                _problems.empty() ? "no problems" : (std::to_string(_problems.size()) + " problems").c_str());
    return _problems.empty() ? 0 : 1;
}

} // namespace ReleaseTool
