// mosslark-release signing repositories: key generation, ".sig" files beside the version
// document and the lists, determinism, re-signing, and --check with public keys.

#include "ReleaseFixture.h"
#include "TestSupport.h"
#include "util/Signature.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace ReleaseTest;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

const char* const kTime = "20261222101500";
const char* const kLaterTime = "20261223080000";
// When 1.0.3 is released with a --release-time: a time belongs to one release only.
const char* const kEarlierTime = "20261221000000";

// A key made by --gen-key: its file and its public key (raw and base64) as the tool printed it.
struct Key
{
    std::string file;
    std::string publicBase64;
    std::string publicKey;
};

Key generateKey(const std::string& file)
{
    Key key{file, std::string(), std::string()};
    std::string output;
    EXPECT_EQ(runRelease({"--gen-key", file}, &output), 0) << output;
    for (const std::string& line : TestSupport::splitLines(output)) {
        std::string decoded;
        if (Signature::decodePublicKey(line, decoded)) {
            key.publicBase64 = line;
            key.publicKey = decoded;
        }
    }
    EXPECT_EQ(key.publicKey.size(), Signature::kPublicKeySize) << output;
    return key;
}

// Two released trees and two keys; build() makes 1.0.3, then 1.0.4 with a patch from 1.0.3.
struct SignedRepo
{
    TempDir dir;
    std::string v3 = dir.file("1.0.3");
    std::string v4 = dir.file("1.0.4");
    std::string www = dir.file("www");
    std::string channel = www + "/mosslark_beta";
    Key key1 = generateKey(dir.file("key1.pem"));
    Key key2 = generateKey(dir.file("key2.pem"));

    SignedRepo()
    {
        writeFile(v3 + "/OrvaneClient.exe", TestSupport::randomBytes(5000, 1));
        writeFile(v3 + "/data/old.txt", "old");
        writeFile(v4 + "/OrvaneClient.exe", TestSupport::randomBytes(5000, 2));
        writeFile(v4 + "/data/new.txt", "new");
    }

    int release(const std::string& version, std::vector<std::string> extra, const std::string& out = "")
    {
        std::vector<std::string> args{
            "--version", version, "--tree", version == "1.0.3" ? v3 : v4, "--out", out.empty() ? www : out};
        if (version == "1.0.4")
            args.insert(args.end(), {"--previous", "1.0.3=" + v3});
        args.insert(args.end(), extra.begin(), extra.end());
        for (std::size_t i = 0; version == "1.0.3" && i + 1 < args.size(); ++i)
            if (args[i] == "--release-time")
                args[i + 1] = kEarlierTime;
        std::string output;
        const int status = runRelease(args, &output);
        lastOutput = output;
        return status;
    }

    void build(const std::vector<std::string>& extra)
    {
        ASSERT_EQ(release("1.0.3", extra), 0) << lastOutput;
        ASSERT_EQ(release("1.0.4", extra), 0) << lastOutput;
    }

    int check(const std::vector<std::string>& extra, std::string* output)
    {
        std::vector<std::string> args{"--check", www};
        args.insert(args.end(), extra.begin(), extra.end());
        return runRelease(args, output);
    }

    std::string lastOutput;
};

// The documents a signed 1.0.4 carries, below the channel folder.
const std::vector<std::string> kCurrentDocuments = {"version", "coredownload/1.0.4/list/full.p",
                                                    "coredownload/1.0.4/list/patch_1.0.3.p"};

Signature::CheckResult verify(const std::string& channelDir, const std::string& path,
                              const std::vector<std::string>& keys)
{
    const std::string document = readFile(channelDir + "/" + path);
    return Signature::checkSignature(readFile(channelDir + "/" + path + ".sig"), "mosslark_beta", path, document.data(),
                                     document.size(), keys);
}

// Signs the document at `path` below the channel folder again with key1, at `time`.
void resignAt(const SignedRepo& repo, const std::string& path, const std::string& time)
{
    const std::string document = readFile(repo.channel + "/" + path);
    Signature::SignatureFile file{time, {std::string()}};
    ASSERT_TRUE(Signature::signMessage(
        readFile(repo.key1.file),
        Signature::signedMessage("mosslark_beta", path, time, document.data(), document.size()), file.signatures[0]));
    writeFile(repo.channel + "/" + path + ".sig", Signature::formatSignatureFile(file));
}

std::map<std::string, std::string> withoutSignatures(std::map<std::string, std::string> files)
{
    for (auto it = files.begin(); it != files.end();)
        it = it->first.size() > 4 && it->first.compare(it->first.size() - 4, 4, ".sig") == 0 ? files.erase(it)
                                                                                             : std::next(it);
    return files;
}

} // namespace

TEST(ReleaseSigning, GenKeyWritesAPrivateKeyOnce)
{
    TempDir dir;
    const Key key = generateKey(dir.file("key.pem"));
    const std::string pem = readFile(key.file);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    struct stat info;
    ASSERT_EQ(::stat(key.file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string derived;
    ASSERT_TRUE(Signature::publicKeyOfPrivateKey(pem, derived));
    EXPECT_EQ(derived, key.publicKey);

    // An existing file, a key or not, is never replaced; a folder that does not exist fails.
    writeFile(dir.file("other.txt"), "keep");
    for (const std::string& path : {key.file, dir.file("other.txt"), dir.file("missing/key.pem")}) {
        const std::string before = fs::exists(path) ? readFile(path) : std::string();
        std::string output;
        EXPECT_EQ(runRelease({"--gen-key", path}, &output), 1) << path;
        EXPECT_EQ(fs::exists(path) ? readFile(path) : std::string(), before) << path;
    }
}

TEST(ReleaseSigning, SignsEveryDocumentWithEachKey)
{
    struct Row
    {
        const char* name;
        bool secondKey;
    };
    for (const Row& row : {Row{"one key", false}, Row{"two keys", true}}) {
        SCOPED_TRACE(row.name);
        SignedRepo repo;
        std::vector<std::string> args{"--sign-key", repo.key1.file, "--release-time", kTime};
        if (row.secondKey)
            args.insert(args.end(), {"--sign-key", repo.key2.file});
        repo.build(args);
        for (const std::string& path : kCurrentDocuments) {
            SCOPED_TRACE(path);
            Signature::SignatureFile file;
            std::string problem;
            ASSERT_TRUE(Signature::parseSignatureFile(readFile(repo.channel + "/" + path + ".sig"), file, problem))
                << problem;
            EXPECT_EQ(file.time, kTime);
            EXPECT_EQ(file.signatures.size(), row.secondKey ? 2u : 1u);
            EXPECT_EQ(verify(repo.channel, path, {repo.key1.publicKey}).verdict, Signature::Verdict::Verified);
            EXPECT_EQ(verify(repo.channel, path, {repo.key2.publicKey}).verdict,
                      row.secondKey ? Signature::Verdict::Verified : Signature::Verdict::NotVerified);
        }
        // Nothing else is signed: packed files carry their MD5 in the signed lists.
        std::size_t signatures = 0;
        for (const auto& entry : snapshot(repo.channel))
            signatures += entry.first.size() > 4 && entry.first.compare(entry.first.size() - 4, 4, ".sig") == 0;
        EXPECT_EQ(signatures, 4u); // 1.0.3's full list, and 1.0.4's three documents
        std::string output;
        EXPECT_EQ(repo.check({"--pub-key", repo.key1.publicBase64}, &output), 0) << output;
    }
}

TEST(ReleaseSigning, OpensslVerifiesTheSignatureIndependently)
{
    SignedRepo repo;
    repo.build({"--sign-key", repo.key1.file, "--release-time", kTime});
    const std::string path = "coredownload/1.0.4/list/full.p";
    Signature::SignatureFile file;
    std::string problem;
    ASSERT_TRUE(Signature::parseSignatureFile(readFile(repo.channel + "/" + path + ".sig"), file, problem));
    // The message as the format states it, put together here and not by the code under test.
    writeFile(repo.dir.file("message"), std::string("mosslark-signature 1\nmosslark_beta\n") + path + "\n" + kTime +
                                            "\n" + readFile(repo.channel + "/" + path));
    writeFile(repo.dir.file("signature"), file.signatures[0]);
    std::string output;
    ASSERT_EQ(TestSupport::runProcess(
                  "openssl", {"pkey", "-in", repo.key1.file, "-pubout", "-out", repo.dir.file("public.pem")}, &output),
              0)
        << output;
    EXPECT_EQ(TestSupport::runProcess("openssl",
                                      {"pkeyutl", "-verify", "-pubin", "-inkey", repo.dir.file("public.pem"), "-rawin",
                                       "-in", repo.dir.file("message"), "-sigfile", repo.dir.file("signature")},
                                      &output),
              0)
        << output;
    EXPECT_NE(output.find("Signature Verified Successfully"), std::string::npos) << output;
    // And openssl's own idea of the public key is the one --gen-key printed.
    ASSERT_EQ(TestSupport::runProcess(
                  "openssl",
                  {"pkey", "-in", repo.key1.file, "-pubout", "-outform", "DER", "-out", repo.dir.file("public.der")},
                  &output),
              0);
    const std::string der = readFile(repo.dir.file("public.der"));
    EXPECT_EQ(der.substr(der.size() - 32), repo.key1.publicKey);
}

TEST(ReleaseSigning, ReleaseTimeMakesTheOutputDeterministic)
{
    SignedRepo repo;
    const auto args = [&](const char* time) {
        return std::vector<std::string>{"--sign-key",   repo.key1.file,   "--sign-key",
                                        repo.key2.file, "--release-time", time};
    };
    std::map<std::string, std::map<std::string, std::string>> outputs;
    for (const char* name : {"first", "again", "later"}) {
        const std::string out = repo.dir.file(name);
        const char* time = std::string(name) == "later" ? kLaterTime : kTime;
        ASSERT_EQ(repo.release("1.0.3", args(time), out), 0) << repo.lastOutput;
        ASSERT_EQ(repo.release("1.0.4", args(time), out), 0) << repo.lastOutput;
        outputs[name] = snapshot(out);
    }
    EXPECT_EQ(outputs["again"], outputs["first"]);
    // Another time changes the ".sig" files only.
    EXPECT_EQ(withoutSignatures(outputs["later"]), withoutSignatures(outputs["first"]));
    EXPECT_NE(outputs["later"].at("mosslark_beta/version.sig"), outputs["first"].at("mosslark_beta/version.sig"));
}

TEST(ReleaseSigning, WithoutSignKeyNothingChanges)
{
    SignedRepo plain;
    plain.build({});
    SignedRepo signedRepo;
    signedRepo.build({"--sign-key", signedRepo.key1.file});
    // Two releases in one second still get two signing times.
    Signature::SignatureFile first;
    Signature::SignatureFile second;
    std::string problem;
    ASSERT_TRUE(Signature::parseSignatureFile(readFile(signedRepo.channel + "/coredownload/1.0.3/list/full.p.sig"),
                                              first, problem));
    ASSERT_TRUE(Signature::parseSignatureFile(readFile(signedRepo.channel + "/version.sig"), second, problem));
    EXPECT_LT(first.time, second.time);
    const auto files = snapshot(plain.channel);
    for (const auto& entry : files)
        EXPECT_EQ(entry.first.find(".sig"), std::string::npos) << entry.first;
    // The same documents and packed files as a signed build: signing only adds ".sig" files.
    EXPECT_EQ(files, withoutSignatures(snapshot(signedRepo.channel)));
    EXPECT_EQ(readFile(plain.channel + "/version"), "<UpdateVersion>1.0.4</UpdateVersion>\n");
    std::string output;
    EXPECT_EQ(plain.check({}, &output), 0) << output;
    EXPECT_EQ(output.find("warning"), std::string::npos) << output;
}

TEST(ReleaseSigning, RebuildKeepsSignaturesConsistent)
{
    SignedRepo repo;
    repo.build({"--sign-key", repo.key1.file, "--release-time", kTime});
    const std::string listDir = repo.channel + "/coredownload/1.0.4/list/";

    // A signed repository is not rebuilt unsigned by mistake: signing launchers would all stop.
    const auto before = snapshot(repo.channel);
    EXPECT_EQ(repo.release("1.0.4", {}), 1);
    EXPECT_NE(repo.lastOutput.find("is signed"), std::string::npos) << repo.lastOutput;
    // Nor signed at a time before the current signature's: launchers that saw it refuse that.
    EXPECT_EQ(repo.release("1.0.4", {"--sign-key", repo.key1.file, "--release-time", "20261222101459"}), 1);
    EXPECT_EQ(snapshot(repo.channel), before);
    // The current time again, for another version document (a new full-pack address) or another
    // list (a changed tree): launchers could not tell the two releases apart.
    std::string refusal;
    EXPECT_EQ(runRelease({"--version", "1.0.4", "--tree", repo.v4, "--previous", "1.0.3=" + repo.v3, "--out", repo.www,
                          "--sign-key", repo.key1.file, "--release-time", kTime, "--full-pack-url",
                          "http://cdn.test/mosslark_beta/coredownload/1.0.4/list/full.p"},
                         &refusal),
              1);
    EXPECT_NE(refusal.find("version\" is signed at " + std::string(kTime) + ", the release time, with other content"),
              std::string::npos)
        << refusal;
    EXPECT_EQ(snapshot(repo.channel), before);
    writeFile(repo.v4 + "/data/added.txt", "added");
    EXPECT_EQ(repo.release("1.0.4", {"--sign-key", repo.key1.file, "--release-time", kTime}), 1);
    EXPECT_NE(repo.lastOutput.find("full.p\" is signed at " + std::string(kTime)), std::string::npos)
        << repo.lastOutput;
    EXPECT_EQ(snapshot(repo.channel), before);
    fs::remove(repo.v4 + "/data/added.txt");

    // A rebuild without the patch list removes the list and its ".sig" (at a later time: its
    // full list names no removed file now).
    std::vector<std::string> args{"--version", "1.0.4",      "--tree",       repo.v4,          "--out",
                                  repo.www,    "--sign-key", repo.key1.file, "--release-time", kLaterTime};
    std::string output;
    ASSERT_EQ(runRelease(args, &output), 0) << output;
    EXPECT_FALSE(fs::exists(listDir + "patch_1.0.3.p"));
    EXPECT_FALSE(fs::exists(listDir + "patch_1.0.3.p.sig"));
    EXPECT_TRUE(fs::exists(listDir + "full.p.sig"));
    EXPECT_NE(output.find("removed coredownload/1.0.4/list/patch_1.0.3.p.sig"), std::string::npos) << output;
    // Its launchers now find no patch list, which --check reports.
    EXPECT_EQ(repo.check({"--pub-key", repo.key1.publicBase64}, &output), 1) << output;
    EXPECT_NE(output.find("installations at 1.0.3 find no patch list"), std::string::npos) << output;
    // No staging folder is left behind.
    for (const auto& entry : snapshot(repo.channel))
        EXPECT_EQ(entry.first.find("staging"), std::string::npos) << entry.first;
}

TEST(ReleaseSigning, ResignSignsTheCurrentReleaseAgain)
{
    SignedRepo repo;
    repo.build({"--sign-key", repo.key1.file, "--release-time", kTime});
    const auto before = snapshot(repo.channel);
    std::string output;
    ASSERT_EQ(runRelease({"--resign", "--out", repo.www, "--sign-key", repo.key1.file, "--sign-key", repo.key2.file,
                          "--release-time", kLaterTime},
                         &output),
              0)
        << output;
    const auto after = snapshot(repo.channel);
    // Nothing but the current release's ".sig" files changed.
    EXPECT_EQ(withoutSignatures(after), withoutSignatures(before));
    EXPECT_EQ(after.at("coredownload/1.0.3/list/full.p.sig"), before.at("coredownload/1.0.3/list/full.p.sig"));
    for (const std::string& path : kCurrentDocuments) {
        SCOPED_TRACE(path);
        const Signature::CheckResult result = verify(repo.channel, path, {repo.key2.publicKey});
        EXPECT_EQ(result.verdict, Signature::Verdict::Verified);
        EXPECT_EQ(result.time, kLaterTime);
        EXPECT_EQ(verify(repo.channel, path, {repo.key1.publicKey}).verdict, Signature::Verdict::Verified);
    }
    EXPECT_EQ(repo.check({"--pub-key", repo.key2.publicBase64}, &output), 0) << output;
    EXPECT_NE(output.find("warning: "), std::string::npos) << output; // 1.0.3's list: signed with key1 only

    // Refused, with nothing changed: an older time than the current signature's; no key; a bad key file.
    writeFile(repo.dir.file("bad.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    struct Refusal
    {
        std::vector<std::string> args;
        int status;
    };
    const Refusal refusals[] = {
        {{"--resign", "--out", repo.www, "--sign-key", repo.key1.file, "--release-time", kTime}, 1},
        {{"--resign", "--out", repo.www}, 2},
        {{"--resign", "--out", repo.www, "--sign-key", repo.dir.file("bad.pem")}, 1},
        {{"--resign", "--out", repo.www, "--sign-key", repo.dir.file("missing.pem")}, 1},
        {{"--resign", "--out", repo.dir.file("nothing"), "--sign-key", repo.key1.file}, 1},
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_EQ(runRelease(refusal.args, &output), refusal.status) << output;
        EXPECT_EQ(snapshot(repo.channel), after);
    }
}

TEST(ReleaseSigning, CheckFindsMissingWrongAndStaleSignatures)
{
    SignedRepo repo;
    repo.build({"--sign-key", repo.key1.file, "--release-time", kTime});
    const std::string current = repo.channel + "/coredownload/1.0.4/list/";
    const std::string older = repo.channel + "/coredownload/1.0.3/list/";
    const auto pristine = snapshot(repo.channel);
    struct Row
    {
        const char* name;
        std::function<void()> damage;
        std::string keys; // "" : no --pub-key
        int status;
        std::string expected; // in the output
    };
    const std::string k1 = repo.key1.publicBase64;
    const std::string k2 = repo.key2.publicBase64;
    const Row rows[] = {
        {"signed", [] {}, k1, 0, "no problems"},
        {"second of two keys", [] {}, k2 + "," + k1, 0, "no problems"},
        {"form only", [] {}, "", 0, "no problems"},
        {"wrong key", [] {}, k2, 1, "version.sig\" does not verify"},
        {"missing list signature", [&] { fs::remove(current + "full.p.sig"); }, k1, 1, "full.p.sig\" is missing"},
        {"missing version signature", [&] { fs::remove(repo.channel + "/version.sig"); }, k1, 1,
         "version.sig\" is missing"},
        {"missing, form only", [&] { fs::remove(current + "full.p.sig"); }, "", 0, "no problems"},
        {"stale: another list's signature",
         [&] { fs::copy_file(older + "full.p.sig", current + "full.p.sig", fs::copy_options::overwrite_existing); }, k1,
         1, "full.p.sig\" does not verify"},
        {"stale: the document changed",
         [&] { writeFile(repo.channel + "/version", "<UpdateVersion>1.0.3</UpdateVersion>\n"); }, k1, 1,
         "version.sig\" does not verify"},
        {"malformed", [&] { writeFile(current + "patch_1.0.3.p.sig", "mosslark-signature 1\n"); }, k1, 1,
         "patch_1.0.3.p.sig\" is malformed"},
        {"malformed, form only", [&] { writeFile(current + "patch_1.0.3.p.sig", "mosslark-signature 1\n"); }, "", 1,
         "patch_1.0.3.p.sig\" is malformed"},
        {"older version unsigned", [&] { fs::remove(older + "full.p.sig"); }, k1, 0,
         "warning: \"" + older + "full.p.sig\" is missing"},
        // A list of the current version signed by the right key at another release's time.
        {"list signed at another time", [&] { resignAt(repo, "coredownload/1.0.4/list/full.p", kLaterTime); }, k1, 1,
         "full.p.sig\" is signed at " + std::string(kLaterTime) + ", the version document at " + kTime},
        {"list signed at another time, form only",
         [&] { resignAt(repo, "coredownload/1.0.4/list/full.p", kLaterTime); }, "", 1,
         "full.p.sig\" is signed at " + std::string(kLaterTime)},
        {"older version's list at another time", [&] { resignAt(repo, "coredownload/1.0.3/list/full.p", kLaterTime); },
         k1, 0, "no problems"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(repo.www);
        for (const auto& entry : pristine) {
            if (entry.first.back() != '/')
                writeFile(repo.channel + "/" + entry.first, entry.second);
        }
        row.damage();
        std::string output;
        EXPECT_EQ(
            repo.check(row.keys.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--pub-key", row.keys},
                       &output),
            row.status)
            << output;
        EXPECT_NE(output.find(row.expected), std::string::npos) << output;
        // Without keys the output says that nothing was verified.
        EXPECT_EQ(output.find("checked for form only, not verified") != std::string::npos, row.keys.empty()) << output;
    }

    std::string output;
    EXPECT_EQ(repo.check({"--pub-key", "not-a-key"}, &output), 2) << output;
    EXPECT_EQ(runRelease({"--pub-key", k1}, &output), 2) << output;
}
