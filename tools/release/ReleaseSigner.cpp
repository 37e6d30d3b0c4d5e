/*
 * Loads the private keys, signs documents with them and creates new key files. load() keeps the
 * PEM text of each accepted key, and signatureFile() later signs one message with every kept key
 * and formats the results as one text. The static functions need no loaded keys: they create a key
 * file, give the current time and read the time out of an existing signature file.
 */
#include "ReleaseSigner.h"

#include "NameRules.h"
#include "platform/platform.h"
#include "util/Signature.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace ReleaseTool {

namespace {

bool readSmallFile(const std::string& path, std::string& text)
{
    text.clear();
    std::FILE* file = Platform::openFile(path.c_str(), "rb");
    if (!file)
        return false;
    // The size is tested after each block, so reading stops at 64 KiB; a longer file is cut there
    // and still counts as read, which leaves the verdict to the parsing of the text.
    char buffer[4096];
    std::size_t got = 0;
    // A key file is a few hundred bytes; anything large is not one.
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1 << 16))
        text.append(buffer, got);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

} // namespace

bool ReleaseSigner::load(const std::vector<std::string>& keyFiles, std::vector<std::string>& problems)
{
    // The list may already hold messages from other checks, so success means that it has not
    // grown, not that it is empty.
    const std::size_t before = problems.size();
    // Duplicates are found by public key and not by path, so the same key stored in two files is
    // noticed too.
    std::set<std::string> publicKeys;
    for (const std::string& path : keyFiles) {
        std::string pem;
        std::string publicKey;
        if (!readSmallFile(path, pem))
            problems.push_back("the signing key " + NameRules::quoted(path) + " cannot be read");
        else if (!Signature::publicKeyOfPrivateKey(pem, publicKey))
            problems.push_back("the signing key " + NameRules::quoted(path) +
                               " is not an Ed25519 private key in PEM (--gen-key makes one)");
        else if (!publicKeys.insert(publicKey).second)
            problems.push_back("the signing key " + NameRules::quoted(path) + " is given twice");
        else
            _keys.push_back(pem);
    }
    return problems.size() == before;
}

std::string ReleaseSigner::signatureFile(const std::string& channel, const std::string& path,
                                         const std::string& document, const std::string& time, std::string& error) const
{
    Signature::SignatureFile file{time, {}};
    // Channel, path and time go into the message along with the document, so whoever checks the
    // signature has to supply the same values.
    const std::string message = Signature::signedMessage(channel, path, time, document.data(), document.size());
    // One failing key gives up the whole file, so a caller never receives a text with only some of
    // the signatures.
    for (const std::string& key : _keys) {
        std::string signature;
        if (!Signature::signMessage(key, message, signature)) {
            error = "cannot sign " + NameRules::quoted(path);
            return std::string();
        }
        file.signatures.push_back(signature);
    }
    const std::string text = Signature::formatSignatureFile(file);
    if (text.empty())
        error = "cannot sign " + NameRules::quoted(path) + " at the time " + NameRules::quoted(time);
    return text;
}

int ReleaseSigner::generateKeyFile(const std::string& path)
{
    std::string pem;
    std::string publicKey;
    if (!Signature::generateKey(pem, publicKey)) {
        std::fprintf(stderr, "mosslark-release: cannot generate a key\n");
        return 1;
    }
    // Created with owner-only access from the start, so the key is never readable by others,
    // and never over an existing file: that may be the only copy of a key in use.
    bool exists = false;
    std::string error;
    if (!Platform::createPrivateFile(path, pem, exists, error)) {
        std::fprintf(stderr, "mosslark-release: cannot create %s: %s\n", NameRules::quoted(path).c_str(),
                     exists ? "it exists (a key is never overwritten)" : error.c_str());
        return 1;
    }
    // Only the public key goes to stdout, so a script can capture it; every other message goes to
    // stderr.
    std::printf("%s\n", Signature::base64Encode(publicKey).c_str());
    std::fflush(stdout); // before the note on stderr, for a reader of both
    std::fprintf(stderr,
                 "mosslark-release: wrote the private key %s; keep it secret. Its public key (above) goes into "
                 "MOSSLARK_UPDATE_PUBKEY and --check --pub-key\n",
                 NameRules::quoted(path).c_str());
    return 0;
}

std::string ReleaseSigner::now()
{
    return Signature::timeFromEpochSeconds(static_cast<int64_t>(std::time(nullptr)));
}

// Reads the time without verifying any signature. A missing, unreadable or malformed file gives
// the same empty result.
std::string ReleaseSigner::signedTime(const std::string& path)
{
    std::string text;
    Signature::SignatureFile file;
    std::string problem;
    if (!readSmallFile(path, text) || !Signature::parseSignatureFile(text, file, problem))
        return std::string();
    return file.time;
}

} // namespace ReleaseTool
