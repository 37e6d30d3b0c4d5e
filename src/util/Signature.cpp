/*
 * Makes and checks Ed25519 signature files with OpenSSL. Signer and checker must agree on the
 * exact bytes that signedMessage builds, so checkSignature first parses the signature text, takes
 * the time from it, rebuilds the message and then tries the signatures against the keys. Private
 * keys travel as PEM, public keys and signatures as raw bytes that become base64 in text. The
 * calendar functions use integer arithmetic alone, and parsing and formatting both rely on
 * isValidTime. The state shared between calls is OpenSSL's per-thread error queue, which failed()
 * empties.
 */
#include "util/Signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

namespace Signature {

const char* const kFormatLine = "mosslark-signature 1";

namespace {

// These deleters let unique_ptr release each OpenSSL object with its own free function on every
// return path.
struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The trailing blank belongs to each prefix. Both must stay arrays, since sizeof minus the
// terminating zero gives the length to skip: 5 here and 8 for the signature prefix.
const char kTimePrefix[] = "time ";
const char kSignaturePrefix[] = "ed25519 ";

// OpenSSL keeps its errors in a per-thread queue; a failure here must not leave entries behind
// for an unrelated caller (libcurl's TLS code reads the same queue).
template <typename T> T failed(T value)
{
    // Empties the whole queue of this thread, including entries that were there before the failing
    // call.
    ERR_clear_error();
    return value;
}

// Null stands both for text that cannot be read and for a readable key of another type, so callers
// need a single test.
Pkey readPrivateKey(const std::string& pem)
{
    // The BIO reads pem's memory in place, so pem must stay alive and unchanged while the BIO is
    // in use.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return Pkey();
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        return failed(Pkey());
    return key;
}

bool rawPublicKey(EVP_PKEY* key, std::string& publicKey)
{
    unsigned char raw[kPublicKeySize];
    // Goes in as the room in raw and comes back as the number of bytes written.
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != kPublicKeySize)
        return failed(false);
    publicKey.assign(reinterpret_cast<const char*>(raw), length);
    return true;
}

bool writePrivateKey(EVP_PKEY* key, std::string& pem)
{
    Bio bio(BIO_new(BIO_s_mem()));
    // PEM_write_bio_PrivateKey writes PKCS#8 ("BEGIN PRIVATE KEY"), unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return failed(false);
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text must be copied out before bio is
    // destroyed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || !data)
        return failed(false);
    pem.assign(data, static_cast<std::size_t>(length));
    return true;
}

// The inverse of kAlphabet. "=" gives -1 like any foreign character, which is how base64Decode
// refuses padding in the wrong place.
int alphabetIndex(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month indexes the table unchecked and must be 1 to 12; isValidTime tests it before calling.
int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian); no time zone or C library
// involved, so the result is the same on every platform.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, so a leap day is the last day of its year; January and
    // February belong to the year before.
    year -= month <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for
    // negative years, which keeps yearOfEra within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
    // 61 for May.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the day count of 1970-01-01 from 0000-03-01. That date has era 4 and dayOfEra
    // 135080, and 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// Checks neither range nor characters; callers pass text that isValidTime accepted, or, inside
// isValidTime, text already known to be 14 digits.
int digits(const std::string& text, std::size_t start, std::size_t count)
{
    int value = 0;
    for (std::size_t i = start; i < start + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

} // namespace

std::string signedMessage(const std::string& channel, const std::string& path, const std::string& time,
                          const char* document, std::size_t size)
{
    std::string message;
    // 32 covers the 20 characters of the format line and the four line ends, so the appends need
    // no further allocation.
    message.reserve(32 + channel.size() + path.size() + time.size() + size);
    message.append(kFormatLine).append("\n");
    message.append(channel).append("\n");
    message.append(path).append("\n");
    message.append(time).append("\n");
    // An empty document may come with a null pointer, which is not touched then.
    if (size > 0)
        message.append(document, size);
    return message;
}

bool parseSignatureFile(const std::string& text, SignatureFile& file, std::string& problem)
{
    file = SignatureFile();
    if (text.empty()) {
        problem = "empty file";
        return false;
    }
    // This also guarantees that the search for a line end below succeeds, so end is never npos,
    // and that lines holds at least one entry.
    if (text.back() != '\n') {
        problem = "last line has no line end";
        return false;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        // Only one CR is taken off; a second one stays in the line and is refused as a control
        // character.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    for (const std::string& line : lines) {
        for (char c : line) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
                problem = "control or non-ASCII character";
                return false;
            }
        }
    }
    if (lines[0] != kFormatLine) {
        problem = "first line is not \"" + std::string(kFormatLine) + "\"";
        return false;
    }
    // rfind with position 0 tests whether the line starts with the prefix. The size test must come
    // first, as a file of one line has no lines[1].
    if (lines.size() < 2 || lines[1].rfind(kTimePrefix, 0) != 0 ||
        !isValidTime(lines[1].substr(sizeof kTimePrefix - 1))) {
        problem = "second line is not \"time YYYYMMDDhhmmss\"";
        return false;
    }
    file.time = lines[1].substr(sizeof kTimePrefix - 1);
    if (lines.size() < 3) {
        problem = "no ed25519 line";
        return false;
    }
    // Every remaining line must be a signature, so a blank line at the end makes the whole file
    // malformed.
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::string signature;
        // The line must have exactly 8 + 88 characters. The decoded size still needs its own test,
        // because 88 characters can stand for 64, 65 or 66 bytes, depending on the padding.
        if (line.rfind(kSignaturePrefix, 0) != 0 || line.size() != sizeof kSignaturePrefix - 1 + kSignatureBase64Size ||
            !base64Decode(line.substr(sizeof kSignaturePrefix - 1), signature) || signature.size() != kSignatureSize) {
            problem = "line " + std::to_string(i + 1) + " is not \"ed25519\" and 88 base64 characters";
            file = SignatureFile();
            return false;
        }
        file.signatures.push_back(signature);
    }
    problem.clear();
    return true;
}

std::string formatSignatureFile(const SignatureFile& file)
{
    if (!isValidTime(file.time) || file.signatures.empty())
        return std::string();
    std::string text = std::string(kFormatLine) + "\n" + kTimePrefix + file.time + "\n";
    for (const std::string& signature : file.signatures) {
        if (signature.size() != kSignatureSize)
            return std::string();
        // 64 bytes encode to (64 + 2) / 3 * 4 = 88 characters, the length parseSignatureFile
        // demands.
        text += kSignaturePrefix + base64Encode(signature) + "\n";
    }
    return text;
}

bool verifyMessage(const std::string& publicKey, const std::string& message, const std::string& signature)
{
    if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize)
        return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
    MdCtx context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return failed(false);
    // Ed25519 is one-shot: no digest is given and the whole message goes in one call.
    const int result =
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // Only 1 means verified; a mismatch gives 0 and other errors may be negative, so the result
    // must not be used as a truth value.
    return result == 1 ? true : failed(false);
}

CheckResult checkSignature(const std::string& sigText, const std::string& channel, const std::string& path,
                           const char* document, std::size_t size, const std::vector<std::string>& publicKeys)
{
    CheckResult result;
    SignatureFile file;
    if (!parseSignatureFile(sigText, file, result.problem)) {
        result.verdict = Verdict::Malformed;
        return result;
    }
    // Set before any signature is tried, so a NotVerified result carries a time that nothing
    // vouches for; look at the verdict first.
    result.time = file.time;
    const std::string message = signedMessage(channel, path, file.time, document, size);
    // One matching pair is enough, so a file signed with several keys verifies for a caller that
    // holds just one of them.
    for (const std::string& signature : file.signatures) {
        for (const std::string& key : publicKeys) {
            if (verifyMessage(key, message, signature)) {
                result.verdict = Verdict::Verified;
                result.problem.clear();
                return result;
            }
        }
    }
    result.verdict = Verdict::NotVerified;
    result.problem = publicKeys.empty() ? "no public key" : "no signature verifies under a trusted key";
    return result;
}

bool signMessage(const std::string& privateKeyPem, const std::string& message, std::string& signature)
{
    signature.clear();
    Pkey key = readPrivateKey(privateKeyPem);
    MdCtx context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return failed(false);
    unsigned char raw[kSignatureSize];
    // Holds the buffer's capacity going in and the signature's length coming out.
    std::size_t length = sizeof raw;
    if (EVP_DigestSign(context.get(), raw, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != kSignatureSize)
        return failed(false);
    signature.assign(reinterpret_cast<const char*>(raw), length);
    return true;
}

bool generateKey(std::string& privateKeyPem, std::string& publicKey)
{
    privateKeyPem.clear();
    publicKey.clear();
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        return failed(false);
    // The caller gets both halves of the pair or neither: if the second step fails, the PEM text
    // already written is cleared again.
    if (!writePrivateKey(key.get(), privateKeyPem) || !rawPublicKey(key.get(), publicKey)) {
        privateKeyPem.clear();
        publicKey.clear();
        return false;
    }
    return true;
}

bool publicKeyOfPrivateKey(const std::string& privateKeyPem, std::string& publicKey)
{
    publicKey.clear();
    Pkey key = readPrivateKey(privateKeyPem);
    // The null test must come first, as rawPublicKey does not check its key.
    return key && rawPublicKey(key.get(), publicKey);
}

bool privateKeyFromSeed(const std::string& seed, std::string& privateKeyPem)
{
    privateKeyPem.clear();
    if (seed.size() != 32)
        return false;
    // The seed alone determines the key, so the same seed yields the same key pair each time,
    // unlike generateKey.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
    return key ? writePrivateKey(key.get(), privateKeyPem) : failed(false);
}

std::string documentDigest(const char* document, std::size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For an empty document a valid pointer to no bytes is passed, so a null document gives the
    // digest of empty input.
    if (EVP_Digest(size > 0 ? document : "", size, digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        return failed(std::string());
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

std::string base64Encode(const std::string& bytes)
{
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the
        // rest of the group. The single byte 0x4D makes the group 0x4D0000, whose first two sixes
        // of bits are 19 and 16: "TQ==".
        uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1)
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2)
            group |= static_cast<unsigned char>(bytes[i + 2]);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return text;
}

bool base64Decode(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (text.size() % 4 != 0)
        return false;
    // Decoding goes into a local string that is swapped in at the end, so a failure halfway leaves
    // bytes empty.
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        // Padding counts only at the end of the last group. In "TQ=A" the last character is not
        // "=", so padding stays 0 and the "=" before it is refused as a foreign character.
        if (last && text[i + 3] == '=')
            padding = text[i + 2] == '=' ? 2 : 1;
        uint32_t group = 0;
        for (int j = 0; j < 4; ++j) {
            const int value = j < 4 - padding ? alphabetIndex(text[i + j]) : 0;
            if (value < 0)
                return false;
            // Padding places add zero bits, so a group always fills 24 bits. "TQ==" ends as
            // 0x4D0000 and gives the byte 0x4D; "TR==" ends as 0x4D1000 and is refused below.
            group = group << 6 | static_cast<uint32_t>(value);
        }
        // Bits that the padding leaves unused must be zero, so each byte string has one encoding.
        if ((padding == 2 && (group & 0xffff) != 0) || (padding == 1 && (group & 0xff) != 0))
            return false;
        out += static_cast<char>(group >> 16);
        if (padding < 2)
            out += static_cast<char>((group >> 8) & 0xff);
        if (padding < 1)
            out += static_cast<char>(group & 0xff);
    }
    bytes.swap(out);
    return true;
}

bool decodePublicKey(const std::string& base64, std::string& publicKey)
{
    // Empty text decodes successfully to no bytes, so it is the size test that refuses it. A
    // 32-byte key takes 44 characters, the last of them "=".
    if (!base64Decode(base64, publicKey) || publicKey.size() != kPublicKeySize) {
        publicKey.clear();
        return false;
    }
    return true;
}

bool decodePublicKeyList(const std::string& list, std::vector<std::string>& publicKeys, std::string& problem)
{
    publicKeys.clear();
    problem.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = list.find(',', start);
        // An empty list or a comma at the end produces an empty entry, which decodePublicKey
        // refuses; blanks around a comma are refused too.
        const std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string key;
        if (!decodePublicKey(entry, key)) {
            problem = "\"" + entry + "\" is not a base64 Ed25519 public key of 32 bytes";
            publicKeys.clear();
            return false;
        }
        publicKeys.push_back(key);
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

bool isValidTime(const std::string& time)
{
    // Length and characters are settled first, because digits() relies on both.
    if (time.size() != 14 || time.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int year = digits(time, 0, 4);
    const int month = digits(time, 4, 2);
    const int day = digits(time, 6, 2);
    // The month must be tested before daysInMonth uses it. 29 February passes for 2000 and fails
    // for 2100.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
        return false;
    // 24:00:00 and a leap second written as 60 are both refused.
    return digits(time, 8, 2) < 24 && digits(time, 10, 2) < 60 && digits(time, 12, 2) < 60;
}

bool timeToEpochSeconds(const std::string& time, int64_t& seconds)
{
    if (!isValidTime(time))
        return false;
    const int64_t days = daysFromCivil(digits(time, 0, 4), static_cast<unsigned>(digits(time, 4, 2)),
                                       static_cast<unsigned>(digits(time, 6, 2)));
    // days is 64-bit, so the product cannot overflow for four-digit years. 19700102000001 gives 1
    // * 86400 + 1 = 86401.
    seconds = days * 86400 + digits(time, 8, 2) * 3600 + digits(time, 10, 2) * 60 + digits(time, 12, 2);
    return true;
}

std::string timeFromEpochSeconds(int64_t seconds)
{
    // The last accepted second is 99991231235959; year 10000 would need a fifth digit, which
    // isValidTime refuses.
    if (seconds < 0 || seconds >= daysFromCivil(10000, 1, 1) * 86400)
        return std::string();
    const int64_t days = seconds / 86400;
    const int64_t rest = seconds % 86400;
    // The inverse of daysFromCivil.
    const int64_t z = days + 719468;
    // z is never negative here, so plain division already rounds down.
    const int64_t era = z / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days, so that the last day of a leap year stays in its year:
    // day 1460 gives (1460 - 1) / 365 = 3, where 1460 / 365 would give 4.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // The month counted from March as 0, so 10 and 11 are January and February.
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February return to the following civil year. For 0 seconds, era 4, yearOfEra 369
    // and month 1 give 369 + 1600 + 1 = 1970.
    const int64_t year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld%02u%02u%02lld%02lld%02lld", static_cast<long long>(year), month, day,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

} // namespace Signature
