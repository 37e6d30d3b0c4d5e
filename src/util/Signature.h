#pragma once

// Ed25519 signatures of the update repository's documents (the version document and the update
// lists), kept beside each document as the same path plus ".sig":
//
//   mosslark-signature 1
//   time YYYYMMDDhhmmss
//   ed25519 BASE64          (one line per signing key; 88 characters, a 64-byte signature)
//
// Each line ends with LF; a CR before the LF is tolerated. The signed message binds the channel
// folder, the document's path below it and the signing time to the document's exact bytes, so a
// valid signature moved to another address, channel or time no longer verifies.
//
// No Qt, no exceptions; OpenSSL's libcrypto does the cryptography. Every function may be called
// from any thread. Keys and signatures are raw byte strings unless a name says base64 or PEM.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Signature {

// The first line of a ".sig" file and of every signed message.
extern const char* const kFormatLine;
// Byte sizes of an Ed25519 public key and signature.
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
// Characters of a signature in base64 on an "ed25519" line.
constexpr std::size_t kSignatureBase64Size = 88;

// A ".sig" file's content: the signing time and one signature per key.
struct SignatureFile
{
    std::string time;                    // YYYYMMDDhhmmss, UTC
    std::vector<std::string> signatures; // kSignatureSize raw bytes each
};

// How a document's signature fared.
enum class Verdict
{
    Verified,    // one of the signatures verifies under one of the keys
    Malformed,   // the ".sig" text is not in the format above
    NotVerified, // well formed, but no signature verifies under any key (or there are no keys)
};

struct CheckResult
{
    Verdict verdict = Verdict::Malformed;
    std::string time;    // the file's signing time; empty when Malformed
    std::string problem; // why it is not Verified, in a few words; empty when Verified
};

// The message that is signed: kFormatLine + "\n" + channel + "\n" + path + "\n" + time + "\n" +
// the document's `size` bytes exactly. `path` is the document's path below the channel folder
// ("version", "coredownload/1.0.4/list/full.p").
std::string signedMessage(const std::string& channel, const std::string& path, const std::string& time,
                          const char* document, std::size_t size);

// Parses the text of a ".sig" file (bytes, not decoded). False with `problem` set when anything
// is malformed; `file` is then left unspecified.
bool parseSignatureFile(const std::string& text, SignatureFile& file, std::string& problem);

// The text of a ".sig" file, lines ending with LF. `file` must hold a valid time and at least one
// signature of kSignatureSize bytes; otherwise returns "".
std::string formatSignatureFile(const SignatureFile& file);

// True when `signature` (raw) verifies `message` under `publicKey` (raw, kPublicKeySize bytes).
// False for a key or signature of the wrong size.
bool verifyMessage(const std::string& publicKey, const std::string& message, const std::string& signature);

// Parses `sigText` and verifies it for the document at channel/path under any of `publicKeys`
// (raw, kPublicKeySize bytes each).
CheckResult checkSignature(const std::string& sigText, const std::string& channel, const std::string& path,
                           const char* document, std::size_t size, const std::vector<std::string>& publicKeys);

// Signs `message` with the Ed25519 private key in `privateKeyPem` (PEM text, PKCS#8).
// False, with `signature` empty, when the key cannot be read, is not Ed25519 or signing fails.
bool signMessage(const std::string& privateKeyPem, const std::string& message, std::string& signature);

// A new Ed25519 key: its private key as PKCS#8 PEM text and its raw public key.
// False when OpenSSL fails.
bool generateKey(std::string& privateKeyPem, std::string& publicKey);

// The raw public key of a PEM private key. False when it cannot be read or is not Ed25519.
bool publicKeyOfPrivateKey(const std::string& privateKeyPem, std::string& publicKey);

// The PKCS#8 PEM text of the private key whose 32-byte seed is `seed` (the "secret key" of
// RFC 8032). False for a seed of another size.
bool privateKeyFromSeed(const std::string& seed, std::string& privateKeyPem);

// The SHA-256 digest of `size` bytes at `document`, as 64 lower-case hexadecimal digits; "" when
// OpenSSL fails. Names a document accepted before, so that a different document signed at the same
// time can be told from it.
std::string documentDigest(const char* document, std::size_t size);

// Standard base64 with "=" padding, no line breaks.
std::string base64Encode(const std::string& bytes);

// Decodes standard base64 strictly: length a multiple of 4, only the alphabet, padding only at
// the end, no unused bits set, no white space. False with `bytes` empty otherwise.
bool base64Decode(const std::string& text, std::string& bytes);

// Decodes one public key in base64. False unless it decodes to kPublicKeySize bytes.
bool decodePublicKey(const std::string& base64, std::string& publicKey);

// Decodes "B64[,B64...]" into raw keys. False with `problem` naming the bad entry when an entry
// does not decode to kPublicKeySize bytes or the list is empty.
bool decodePublicKeyList(const std::string& list, std::vector<std::string>& publicKeys, std::string& problem);

// True for YYYYMMDDhhmmss: 14 digits naming a real date and a time of day.
bool isValidTime(const std::string& time);

// Seconds since 1970-01-01 00:00:00 UTC of a valid time; false for an invalid one.
bool timeToEpochSeconds(const std::string& time, int64_t& seconds);

// The YYYYMMDDhhmmss of seconds since 1970-01-01 00:00:00 UTC (years 1970-9999); "" outside that.
std::string timeFromEpochSeconds(int64_t seconds);

} // namespace Signature
