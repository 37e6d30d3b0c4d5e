#pragma once

// Signing keys and ".sig" files for the tests of signed update repositories, made with the core
// library's signature unit: fixed keys from fixed seeds, one ".sig" for one document, and a whole
// repository signed in place.

#include "util/Signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace SignedRepository {

// An Ed25519 key made from a 32-byte seed, so that every run uses the same keys.
struct TestKey
{
    explicit TestKey(char seedByte)
    {
        EXPECT_TRUE(Signature::privateKeyFromSeed(std::string(32, seedByte), pem));
        EXPECT_TRUE(Signature::publicKeyOfPrivateKey(pem, publicKey));
        publicBase64 = Signature::base64Encode(publicKey);
    }
    std::string pem;
    std::string publicKey;    // raw, 32 bytes
    std::string publicBase64; // as the build setting and UpdateConfig hold it
};

// The text of a ".sig" file for `document` at `path` below `channel`, one line per key.
inline std::string sigText(const std::vector<const TestKey*>& keys, const std::string& channel, const std::string& path,
                           const std::string& time, const std::string& document)
{
    Signature::SignatureFile file;
    file.time = time;
    const std::string message = Signature::signedMessage(channel, path, time, document.data(), document.size());
    for (const TestKey* key : keys) {
        std::string signature;
        EXPECT_TRUE(Signature::signMessage(key->pem, message, signature));
        file.signatures.push_back(signature);
    }
    return Signature::formatSignatureFile(file);
}

inline std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Writes "FILE.sig" beside one document of the channel folder `channelDir`; `path` is the
// document's path below it ("version", "coredownload/1.0.4/list/full.p").
inline void signDocument(const std::string& channelDir, const std::string& channel, const std::string& path,
                         const TestKey& key, const std::string& time)
{
    const std::filesystem::path file = std::filesystem::path(channelDir) / path;
    writeAll(file.string() + ".sig", sigText({&key}, channel, path, time, readAll(file)));
}

// Signs the version document and every update list below `channelDir` (".../mosslark_beta").
inline void signRepository(const std::string& channelDir, const std::string& channel, const TestKey& key,
                           const std::string& time)
{
    signDocument(channelDir, channel, "version", key, time);
    const std::filesystem::path core = std::filesystem::path(channelDir) / "coredownload";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(core)) {
        const std::filesystem::path relative = std::filesystem::relative(entry.path(), channelDir);
        if (entry.is_regular_file() && entry.path().extension() == ".p" &&
            entry.path().parent_path().filename() == "list")
            signDocument(channelDir, channel, relative.generic_string(), key, time);
    }
}

} // namespace SignedRepository
