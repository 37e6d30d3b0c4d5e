// The signature checks of the engine: the version document and each update list are taken only
// when their ".sig" verifies under one of the publisher's keys built into the launcher, and a
// list only when it was signed at the accepted version document's time.

#include "autoupdate/AssetsManager.h"

#include "util/FileUtils.h"
#include "util/Signature.h"
#include "util/UpdateLog.h"

#include <ctime>
#include <memory>

namespace AutoUpdate {

namespace {

// The file's exact bytes: no byte-order mark dropped, nothing re-encoded, since the signature
// covers the bytes as the publisher wrote them.
bool readBytes(const std::string& path, std::string& bytes)
{
    std::unique_ptr<char[]> buffer;
    int64_t size = 0;
    if (!readFileBytes(path, buffer, size))
        return false;
    bytes.assign(buffer.get(), static_cast<std::size_t>(size));
    return true;
}

// Why the document at `documentPath` does not verify as `path` below the channel folder; ""
// when it does, with `time` set to its signing time and `document` to its bytes.
std::string signatureProblem(const UpdateConfig& config, const std::string& documentPath, const std::string& sigPath,
                             const std::string& path, std::string& time, std::string& document)
{
    std::vector<std::string> keys;
    for (const std::string& encoded : config.publicKeys) {
        std::string key;
        // An undecodable key trusts nothing; the build refuses one, so this needs no report.
        if (Signature::decodePublicKey(encoded, key))
            keys.push_back(key);
    }
    if (!readBytes(documentPath, document))
        return "document unreadable";
    std::string sigText;
    if (!readBytes(sigPath, sigText))
        return "signature file unreadable";
    const Signature::CheckResult result =
        Signature::checkSignature(sigText, config.channel, path, document.data(), document.size(), keys);
    if (result.verdict != Signature::Verdict::Verified)
        return result.problem.empty() ? std::string("not verified") : result.problem;
    time = result.time;
    return std::string();
}

} // namespace

bool AssetsManager::verifyVersionSignature()
{
    const std::string sigUrl = _config.versionUrl + ".sig?dt=" + _versionStamp;
    std::string time;
    std::string document;
    std::string problem = signatureProblem(_config, _versionDocPath, _versionSigPath, "version", time, document);
    // Times are fixed-width digits, so text order is time order. A stored time that is no time
    // (a hand-edited settings file) is ignored rather than left to refuse every update, and so is
    // a digest stored without a time.
    if (!Signature::isValidTime(_config.acceptedSignatureTime)) {
        _config.acceptedSignatureTime.clear();
        _config.acceptedDocumentDigest.clear();
    }
    const std::string digest = problem.empty() ? Signature::documentDigest(document.data(), document.size()) : "";
    if (problem.empty() && digest.empty())
        problem = "document digest failed";
    if (problem.empty() && time < _config.acceptedSignatureTime)
        problem = "older than the newest accepted " + _config.acceptedSignatureTime;
    // An equal time is the same document fetched again, or another document the publisher signed
    // in the same second: only the bytes tell which. Without a stored digest (an installation that
    // kept the time alone) the equal time is taken once, and its digest kept from then on.
    if (problem.empty() && time == _config.acceptedSignatureTime && !_config.acceptedDocumentDigest.empty() &&
        digest != _config.acceptedDocumentDigest)
        problem = "signed at the newest accepted time " + time + " but not the document accepted then";
    if (problem.empty() && _config.maxSignatureAgeDays > 0) {
        int64_t signedAt = 0;
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        if (!Signature::timeToEpochSeconds(time, signedAt) ||
            signedAt < now - int64_t(_config.maxSignatureAgeDays) * 86400)
            problem = "older than the maximum age";
    }
    if (!problem.empty()) {
        UpdateLog::instance().log("signature check failed:%s %s\n", problem.c_str(), sigUrl.c_str());
        return false;
    }
    _versionSignatureTime = time;
    if (time != _config.acceptedSignatureTime || digest != _config.acceptedDocumentDigest) {
        _config.acceptedSignatureTime = time;
        _config.acceptedDocumentDigest = digest;
        if (_signatureTimeCallback)
            _signatureTimeCallback(time, digest);
    }
    return true;
}

bool AssetsManager::verifyListSignature(const std::string& listUrl)
{
    return verifySignedList(listUrl, _listPath, _listSigPath);
}

bool AssetsManager::verifyDeltaListSignature()
{
    return verifySignedList(_deltaListUrl, _deltaListPath, _deltaListSigPath);
}

bool AssetsManager::verifySignedList(const std::string& listUrl, const std::string& listPath,
                                     const std::string& sigPath)
{
    const std::string sigUrl = listUrl + ".sig";
    // Every host is a base address of the channel folder, so the path below the host is the
    // path the publisher signed, whichever host serves it.
    const std::string& host = hostAt(_hostIndex);
    std::string problem;
    std::string time;
    std::string document;
    if (host.empty() || listUrl.compare(0, host.size(), host) != 0)
        problem = "list address outside its host";
    else
        problem = signatureProblem(_config, listPath, sigPath, listUrl.substr(host.size()), time, document);
    // The release builder signs the version document and every list of one release at one time.
    // A list signed at another time belongs to another release (a rebuilt version, a list the
    // publisher dropped) and may name files that this release does not.
    if (problem.empty() && time != _versionSignatureTime)
        problem = "list signed at " + time + ", the version document at " +
                  (_versionSignatureTime.empty() ? std::string("no accepted time") : _versionSignatureTime);
    if (!problem.empty()) {
        UpdateLog::instance().log("signature check failed:%s %s\n", problem.c_str(), sigUrl.c_str());
        return false;
    }
    return true;
}

} // namespace AutoUpdate
