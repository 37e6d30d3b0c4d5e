/*
 * Judges release notes in two separate steps that keep no state. contentProblem looks at the bytes
 * alone, while signatureProblem passes them to Signature::checkSignature and then compares signing
 * times. Both answer with a text in which empty means no problem, so a caller must test for
 * emptiness. The path goes into the signed message, so signer and checker must use the same
 * string.
 */
#include "util/ReleaseNotes.h"

#include "util/Signature.h"

namespace ReleaseNotes {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(const std::string& bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        unsigned long code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        // The lead byte itself counts, hence "<=": a three-byte form cut to two bytes gives 2 <= 2
        // and is refused before the loop can read past the end.
        if (bytes.size() - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Indexed by extra. E0 80 80 yields 0, below 0x800, and ED A0 80 yields the surrogate
        // 0xD800; both are refused.
        const unsigned long smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

std::string pathFor(const std::string& version)
{
    return "coredownload/" + version + "/notes.html";
}

std::string contentProblem(const std::string& bytes)
{
    if (bytes.empty())
        return "empty";
    if (bytes.size() > kMaxBytes)
        return "larger than " + std::to_string(kMaxBytes / 1024) + " KiB";
    // A zero byte is valid UTF-8, so isUtf8 would let it pass.
    if (bytes.find('\0') != std::string::npos)
        return "holds a zero byte";
    if (!isUtf8(bytes))
        return "not UTF-8 text";
    return std::string();
}

std::string signatureProblem(const std::string& bytes, const std::string& sigText, const std::string& channel,
                             const std::string& path, const std::vector<std::string>& publicKeys,
                             const std::string& versionTime)
{
    const Signature::CheckResult result =
        Signature::checkSignature(sigText, channel, path, bytes.data(), bytes.size(), publicKeys);
    // An empty return means verified, so a failing verdict must never pass on an empty text.
    if (result.verdict != Signature::Verdict::Verified)
        return result.problem.empty() ? std::string("not verified") : result.problem;
    // Signed with the version document, like the lists: notes of another time belong to another
    // build of this version.
    if (result.time != versionTime)
        return "signed at " + result.time + ", the version document at " +
               (versionTime.empty() ? std::string("no accepted time") : versionTime);
    return std::string();
}

} // namespace ReleaseNotes
