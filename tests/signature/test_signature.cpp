#include "util/Signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Signature;

namespace {

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string sigLine(const std::string& signature)
{
    return "ed25519 " + base64Encode(signature) + "\n";
}

const std::string kHeader = "mosslark-signature 1\ntime 20261222101500\n";

struct Rfc8032Vector
{
    const char* secretKey;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, TEST 1 to TEST 3.
const Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "5"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

} // namespace

TEST(Signature, Rfc8032VectorsSignAndVerify)
{
    for (std::size_t i = 0; i < 3; ++i) {
        const Rfc8032Vector& vector = kVectors[i];
        SCOPED_TRACE(vector.publicKey);
        const std::string otherKey = fromHex(kVectors[(i + 1) % 3].publicKey);
        const std::string publicKey = fromHex(vector.publicKey);
        const std::string message = fromHex(vector.message);
        const std::string expected = fromHex(vector.signature);
        std::string pem, derived, signature;
        ASSERT_TRUE(privateKeyFromSeed(fromHex(vector.secretKey), pem));
        ASSERT_TRUE(publicKeyOfPrivateKey(pem, derived));
        EXPECT_EQ(derived, publicKey);
        // Ed25519 is deterministic: the same key and message give the RFC's exact signature.
        ASSERT_TRUE(signMessage(pem, message, signature));
        EXPECT_EQ(signature, expected);
        EXPECT_TRUE(verifyMessage(publicKey, message, expected));

        std::string flipped = expected;
        flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
        EXPECT_FALSE(verifyMessage(publicKey, message, flipped));
        EXPECT_FALSE(verifyMessage(publicKey, message + "x", expected));
        EXPECT_FALSE(verifyMessage(otherKey, message, expected));
        EXPECT_FALSE(verifyMessage(publicKey.substr(1), message, expected));
        EXPECT_FALSE(verifyMessage(publicKey, message, expected.substr(1)));
    }
}

TEST(Signature, GeneratedKeyIsPkcs8AndSigns)
{
    std::string pem, publicKey, again, signature;
    ASSERT_TRUE(generateKey(pem, publicKey));
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(publicKey.size(), kPublicKeySize);
    ASSERT_TRUE(publicKeyOfPrivateKey(pem, again));
    EXPECT_EQ(again, publicKey);
    ASSERT_TRUE(signMessage(pem, "document", signature));
    EXPECT_TRUE(verifyMessage(publicKey, "document", signature));

    for (const std::string& bad : {std::string(), std::string("not a key"), pem.substr(0, pem.size() / 2)}) {
        EXPECT_FALSE(signMessage(bad, "document", signature));
        EXPECT_TRUE(signature.empty());
        EXPECT_FALSE(publicKeyOfPrivateKey(bad, again));
    }
    EXPECT_FALSE(privateKeyFromSeed(std::string(31, 'a'), pem));
}

TEST(Signature, SignedMessageLayout)
{
    const std::string document("a\0b\r\n", 5);
    EXPECT_EQ(signedMessage("mosslark_beta", "coredownload/1.0.4/list/full.p", "20261222101500", document.data(),
                            document.size()),
              std::string("mosslark-signature 1\nmosslark_beta\ncoredownload/1.0.4/list/full.p\n20261222101500\n") +
                  document);
    EXPECT_EQ(signedMessage("c", "version", "20261222101500", nullptr, 0),
              "mosslark-signature 1\nc\nversion\n20261222101500\n");
}

// SHA-256 test vectors of FIPS 180-2, and every byte of a document counted.
TEST(Signature, DocumentDigest)
{
    EXPECT_EQ(documentDigest("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(documentDigest(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string zero("a\0b", 3);
    EXPECT_NE(documentDigest(zero.data(), zero.size()), documentDigest("a", 1));
}

TEST(Signature, Base64IsStrict)
{
    struct Row
    {
        std::string text;
        bool valid;
        std::string bytes;
    };
    const Row rows[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"Zg=", false, ""},
        {"Zh==", false, ""}, // unused bits set
        {"Zm9=", false, ""},
        {"Z===", false, ""},
        {"Zg==Zm9v", false, ""},
        {"=Zm9", false, ""},
        {"Zm9 ", false, ""},
        {"Zm9v\n", false, ""},
        {"Zm-_", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string bytes = "junk";
        EXPECT_EQ(base64Decode(row.text, bytes), row.valid);
        EXPECT_EQ(bytes, row.bytes);
        if (row.valid) {
            EXPECT_EQ(base64Encode(row.bytes), row.text);
        }
    }
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (std::size_t length = 0; length < all.size(); length += 7) {
        std::string back;
        ASSERT_TRUE(base64Decode(base64Encode(all.substr(0, length)), back));
        EXPECT_EQ(back, all.substr(0, length));
    }
}

TEST(Signature, PublicKeyList)
{
    const std::string a = base64Encode(fromHex(kVectors[0].publicKey));
    const std::string b = base64Encode(fromHex(kVectors[1].publicKey));
    std::vector<std::string> keys;
    std::string problem;
    ASSERT_TRUE(decodePublicKeyList(a + "," + b, keys, problem));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1], fromHex(kVectors[1].publicKey));
    for (const std::string& bad : {std::string(), a + ",", "," + a, a + " ", a.substr(4), base64Encode("short"),
                                   base64Encode(std::string(33, 'k'))}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decodePublicKeyList(bad, keys, problem));
        EXPECT_TRUE(keys.empty());
        EXPECT_FALSE(problem.empty());
    }
}

TEST(Signature, ParseSignatureFile)
{
    const std::string one(kSignatureSize, '\x11');
    const std::string two(kSignatureSize, '\x22');
    const std::string line = sigLine(one);
    const std::string b64 = base64Encode(one);
    struct Row
    {
        const char* name;
        std::string text;
        std::size_t signatures; // 0: malformed
    };
    const Row rows[] = {
        {"one key", kHeader + line, 1},
        {"two keys", kHeader + line + sigLine(two), 2},
        {"CR before LF", "mosslark-signature 1\r\ntime 20261222101500\r\ned25519 " + b64 + "\r\n", 1},
        {"empty", "", 0},
        {"no last line end", kHeader + line.substr(0, line.size() - 1), 0},
        {"lone CR", kHeader + line.substr(0, line.size() - 1) + "\r", 0},
        {"CR inside a line", "mosslark-signature 1\ntime 20261222\r101500\n" + line, 0},
        {"wrong first line", "mosslark-signature 2\ntime 20261222101500\n" + line, 0},
        {"byte-order mark", "\xef\xbb\xbf" + kHeader + line, 0},
        {"header only", kHeader, 0},
        {"no time line", "mosslark-signature 1\n" + line, 0},
        {"short time", "mosslark-signature 1\ntime 2026122210150\n" + line, 0},
        {"month 13", "mosslark-signature 1\ntime 20261322101500\n" + line, 0},
        {"87 characters", kHeader + "ed25519 " + b64.substr(1) + "\n", 0},
        {"89 characters", kHeader + "ed25519 A" + b64 + "\n", 0},
        {"non-base64", kHeader + "ed25519 *" + b64.substr(1) + "\n", 0},
        {"truncated", (kHeader + line).substr(0, kHeader.size() + 40), 0},
        {"two spaces", kHeader + "ed25519  " + b64 + "\n", 0},
        {"trailing space", kHeader + "ed25519 " + b64 + " \n", 0},
        {"other algorithm", kHeader + "ed448 " + b64 + "\n", 0},
        {"blank line at the end", kHeader + line + "\n", 0},
        {"blank line between", kHeader + "\n" + line, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SignatureFile file;
        std::string problem;
        EXPECT_EQ(parseSignatureFile(row.text, file, problem), row.signatures > 0);
        EXPECT_EQ(file.signatures.size(), row.signatures);
        EXPECT_EQ(problem.empty(), row.signatures > 0);
        if (row.signatures > 0) {
            EXPECT_EQ(file.time, "20261222101500");
            EXPECT_EQ(file.signatures[0], one);
        }
    }
}

TEST(Signature, FormatRoundTrip)
{
    SignatureFile file{"20261222101500", {std::string(kSignatureSize, '\x01'), std::string(kSignatureSize, '\xfe')}};
    const std::string text = formatSignatureFile(file);
    EXPECT_EQ(text, kHeader + sigLine(file.signatures[0]) + sigLine(file.signatures[1]));
    SignatureFile back;
    std::string problem;
    ASSERT_TRUE(parseSignatureFile(text, back, problem));
    EXPECT_EQ(back.time, file.time);
    EXPECT_EQ(back.signatures, file.signatures);

    EXPECT_EQ(formatSignatureFile(SignatureFile{"20261222101500", {}}), "");
    EXPECT_EQ(formatSignatureFile(SignatureFile{"2026", {file.signatures[0]}}), "");
    EXPECT_EQ(formatSignatureFile(SignatureFile{"20261222101500", {"short"}}), "");
}

TEST(Signature, CheckSignatureBindsEverything)
{
    std::string pemA, keyA, pemB, keyB, pemC, keyC;
    ASSERT_TRUE(generateKey(pemA, keyA));
    ASSERT_TRUE(generateKey(pemB, keyB));
    ASSERT_TRUE(generateKey(pemC, keyC));
    const std::string channel = "mosslark_beta";
    const std::string path = "coredownload/1.0.4/list/full.p";
    const std::string time = "20261222101500";
    const std::string document = "a.gz,0123456789abcdef0123456789abcdef,10\n";
    auto sigFile = [&](const std::vector<std::string>& pems, const std::string& signedTime) {
        SignatureFile file{signedTime, {}};
        for (const std::string& pem : pems) {
            std::string signature;
            EXPECT_TRUE(signMessage(pem, signedMessage(channel, path, signedTime, document.data(), document.size()),
                                    signature));
            file.signatures.push_back(signature);
        }
        return formatSignatureFile(file);
    };
    const std::string byA = sigFile({pemA}, time);
    std::string laterTime = byA;
    laterTime.replace(laterTime.find(time), time.size(), "20261222101501");

    struct Row
    {
        const char* name;
        std::string sig;
        std::string channel, path, document;
        std::vector<std::string> keys;
        Verdict verdict;
    };
    const Row rows[] = {
        {"valid", byA, channel, path, document, {keyA}, Verdict::Verified},
        {"second of two trusted keys", byA, channel, path, document, {keyB, keyA}, Verdict::Verified},
        {"second of two signatures", sigFile({pemC, pemA}, time), channel, path, document, {keyA}, Verdict::Verified},
        {"wrong key", byA, channel, path, document, {keyB}, Verdict::NotVerified},
        {"no keys", byA, channel, path, document, {}, Verdict::NotVerified},
        {"another channel", byA, "mosslark_stable", path, document, {keyA}, Verdict::NotVerified},
        {"another path", byA, channel, "coredownload/1.0.5/list/full.p", document, {keyA}, Verdict::NotVerified},
        {"as the version document", byA, channel, "version", document, {keyA}, Verdict::NotVerified},
        {"byte changed", byA, channel, path, "b" + document.substr(1), {keyA}, Verdict::NotVerified},
        {"byte inserted", byA, channel, path, document + "\n", {keyA}, Verdict::NotVerified},
        {"byte removed", byA, channel, path, document.substr(1), {keyA}, Verdict::NotVerified},
        {"time changed", laterTime, channel, path, document, {keyA}, Verdict::NotVerified},
        {"malformed", byA.substr(1), channel, path, document, {keyA}, Verdict::Malformed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CheckResult result =
            checkSignature(row.sig, row.channel, row.path, row.document.data(), row.document.size(), row.keys);
        EXPECT_EQ(result.verdict, row.verdict);
        EXPECT_EQ(result.problem.empty(), row.verdict == Verdict::Verified);
        EXPECT_EQ(result.time.empty(), row.verdict == Verdict::Malformed);
    }
}

TEST(Signature, Times)
{
    for (const char* valid : {"19700101000000", "20000229235959", "20261222101500", "99991231235959"})
        EXPECT_TRUE(isValidTime(valid)) << valid;
    for (const char* invalid : {"", "2026122210150", "202612221015000", "19691231235959", "20260229000000",
                                "21000229000000", "20261200101500", "20260431000000", "20261222241500",
                                "20261222106000", "20261222101560", "2026-12-22T101", "+2026122210150"})
        EXPECT_FALSE(isValidTime(invalid)) << invalid;

    struct Row
    {
        const char* time;
        int64_t seconds;
    };
    const Row rows[] = {{"19700101000000", 0},
                        {"20000101000000", 946684800},
                        {"20000229120000", 951825600},
                        {"20261222101500", 1797934500},
                        {"99991231235959", 253402300799}};
    for (const Row& row : rows) {
        int64_t seconds = -1;
        EXPECT_TRUE(timeToEpochSeconds(row.time, seconds)) << row.time;
        EXPECT_EQ(seconds, row.seconds) << row.time;
        EXPECT_EQ(timeFromEpochSeconds(row.seconds), row.time);
    }
    EXPECT_EQ(timeFromEpochSeconds(-1), "");
    EXPECT_EQ(timeFromEpochSeconds(253402300800), "");
}
