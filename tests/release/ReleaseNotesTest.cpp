// mosslark-release publishing release notes: --notes puts the file beside the version's lists,
// signed at the release's time when signing; bad notes are refused before anything is written;
// a rebuild without notes removes the earlier build's; --resign signs them again and --check
// checks them and their signature.

#include "ReleaseFixture.h"
#include "TestSupport.h"
#include "util/Signature.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace ReleaseTest;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// Handed to --release-time as text and compared as text with the time read back from a signature.
// The two values differ, so finding the second one on the notes shows that --resign replaced the
// first signature.
const char* const kTime = "20261222101500";
const char* const kLaterTime = "20261223080000";
// Relative to the channel folder, with "/" separators. The same string locates the file and is the
// path its signature is checked under.
const std::string kNotesPath = "coredownload/1.0.4/notes.html";
// The Chinese list item puts multi-byte UTF-8 through the checks, so a byte-for-byte comparison
// also shows it is published unchanged.
const std::string kNotes = "<h3>1.0.4</h3><ul><li>Faster previews</li><li>新的渲染器</li></ul>\n";

// A one-file version tree, valid notes, a fresh key pair and the output folder, all under one
// temporary directory. Each test builds its own, so nothing carries over between tests.
struct NotesRepo
{
    // Must stay the first member: members are initialised in declaration order, and the paths
    // below are built from it.
    TempDir dir;
    std::string tree = dir.file("1.0.4");
    std::string www = dir.file("www");
    std::string channel = www + "/mosslark_beta";
    std::string notes = dir.file("notes.html");
    std::string key = dir.file("key.pem");
    std::string publicKey;
    std::string output;

    // Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does
    // not allow. The public key is found by trying to decode each line the tool printed; if none
    // decodes, publicKey stays empty.
    NotesRepo()
    {
        writeFile(tree + "/OrvaneClient.exe", TestSupport::randomBytes(3000, 4));
        writeFile(notes, kNotes);
        EXPECT_EQ(runRelease({"--gen-key", key}, &output), 0) << output;
        for (const std::string& line : TestSupport::splitLines(output)) {
            std::string raw;
            if (Signature::decodePublicKey(line, raw))
                publicKey = line;
        }
    }
    // Version, tree and output folder are the same on every call, so a second call rebuilds 1.0.4
    // in place.
    int release(std::vector<std::string> extra)
    {
        std::vector<std::string> args{"--version", "1.0.4", "--tree", tree, "--out", www};
        args.insert(args.end(), extra.begin(), extra.end());
        return runRelease(args, &output);
    }
    // Checks www, the folder above the channel, whereas verify() reads inside the channel.
    int check(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--check", www};
        args.insert(args.end(), extra.begin(), extra.end());
        return runRelease(args, &output);
    }
    // Checks a published file against the ".sig" beside it without running the tool. The channel
    // name and relative path go into the check along with the bytes, so they must match what was
    // signed.
    Signature::CheckResult verify(const std::string& path) const
    {
        std::string raw;
        Signature::decodePublicKey(publicKey, raw);
        const std::string document = readFile(channel + "/" + path);
        return Signature::checkSignature(readFile(channel + "/" + path + ".sig"), "mosslark_beta", path,
                                         document.data(), document.size(), {raw});
    }
};

TEST(ReleaseNotes, PublishedBesideTheListsAndRemovedByARebuildWithout)
{
    NotesRepo repo;
    ASSERT_EQ(repo.release({"--notes", repo.notes}), 0) << repo.output;
    EXPECT_EQ(readFile(repo.channel + "/" + kNotesPath), kNotes);
    EXPECT_NE(repo.output.find("release notes: "), std::string::npos) << repo.output;
    EXPECT_EQ(repo.check(), 0) << repo.output;
    EXPECT_NE(repo.output.find("release notes"), std::string::npos) << repo.output;

    // Exactly at the cap still goes; bad notes stop the run before anything is written.
    writeFile(repo.notes, std::string(256 * 1024, 'n'));
    ASSERT_EQ(repo.release({"--notes", repo.notes}), 0) << repo.output;
    // Taken after the cap-sized release, so this is the state each refused run below must leave
    // untouched.
    const auto published = snapshot(repo.channel);
    const struct
    {
        const char* what;
        // The zero-byte row passes its length, 5 + 1 + 4 = 10; without it the string would end at
        // the zero and become the valid text "notes". In the UTF-8 rows, E9 opens a three-byte
        // sequence that never continues, and C0 AF spells "/" (2F) in two bytes where one is
        // required.
        std::string bytes; // written as the notes; "-" names no file at all
        const char* message;
    } refusals[] = {
        {"past the cap", std::string(256 * 1024 + 1, 'n'), "larger than 256 KiB"},
        {"empty", "", "empty"},
        {"a zero byte", std::string("notes\0more", 10), "zero byte"},
        {"not UTF-8", "caf\xe9", "not UTF-8"},
        {"an overlong form", "\xc0\xaf", "not UTF-8"},
        {"no file", "-", "not a file"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        std::string file = repo.dir.file("bad-notes.txt");
        // Clears the previous row's file, without which the "-" row would find one. Removing a
        // file that does not exist is not an error.
        std::filesystem::remove(file);
        if (refusal.bytes != "-")
            writeFile(file, refusal.bytes);
        EXPECT_EQ(repo.release({"--notes", file}), 1) << repo.output;
        EXPECT_NE(repo.output.find(refusal.message), std::string::npos) << repo.output;
        EXPECT_NE(repo.output.find("nothing was written"), std::string::npos) << repo.output;
        // Compares names and bytes, so an added, lost or altered file all fail here.
        EXPECT_EQ(snapshot(repo.channel), published);
    }

    // A rebuild without --notes leaves no notes of the earlier build to be shown as its own.
    ASSERT_EQ(repo.release({}), 0) << repo.output;
    EXPECT_FALSE(std::filesystem::exists(repo.channel + "/" + kNotesPath));
    EXPECT_NE(repo.output.find("removed"), std::string::npos) << repo.output;
    EXPECT_EQ(repo.check(), 0) << repo.output;

    // Notes a publisher damaged by hand are a problem for --check.
    writeFile(repo.channel + "/" + kNotesPath, std::string("notes\0", 6));
    EXPECT_EQ(repo.check(), 1) << repo.output;
    EXPECT_NE(repo.output.find("zero byte"), std::string::npos) << repo.output;
}

TEST(ReleaseNotes, SignedAtTheReleaseTimeAndSignedAgainByResign)
{
    NotesRepo repo;
    ASSERT_EQ(repo.release({"--notes", repo.notes, "--sign-key", repo.key, "--release-time", kTime}), 0) << repo.output;
    // Both documents must carry the one release time, as --check compares them at the end of this
    // test.
    for (const std::string& path : {std::string("version"), kNotesPath}) {
        const Signature::CheckResult result = repo.verify(path);
        EXPECT_EQ(result.verdict, Signature::Verdict::Verified) << path;
        EXPECT_EQ(result.time, kTime) << path;
    }
    EXPECT_EQ(repo.check({"--pub-key", repo.publicKey}), 0) << repo.output;

    ASSERT_EQ(
        runRelease({"--resign", "--out", repo.www, "--sign-key", repo.key, "--release-time", kLaterTime}, &repo.output),
        0)
        << repo.output;
    EXPECT_EQ(repo.verify(kNotesPath).time, kLaterTime);
    EXPECT_EQ(repo.check({"--pub-key", repo.publicKey}), 0) << repo.output;

    // Notes changed after signing, signed at another time than the version document, or unsigned.
    const std::string notes = repo.channel + "/" + kNotesPath;
    // Made by the --resign above, so it carries kLaterTime.
    const std::string signature = readFile(notes + ".sig");
    writeFile(notes, kNotes + "<p>added later</p>");
    EXPECT_EQ(repo.check({"--pub-key", repo.publicKey}), 1) << repo.output;
    EXPECT_NE(repo.output.find("notes.html.sig\" does not verify"), std::string::npos) << repo.output;
    // With the signed bytes back, the old signature verifies again, which ties the failure above
    // to the content alone.
    writeFile(notes, kNotes);
    EXPECT_EQ(repo.check({"--pub-key", repo.publicKey}), 0) << repo.output;
    std::filesystem::remove(notes + ".sig");
    EXPECT_EQ(repo.check({"--pub-key", repo.publicKey}), 1) << repo.output;
    EXPECT_NE(repo.output.find("notes.html.sig\" is missing"), std::string::npos) << repo.output;
    writeFile(notes + ".sig", signature);
    ASSERT_EQ(runRelease({"--resign", "--out", repo.www, "--sign-key", repo.key, "--release-time", "20261224000000"},
                         &repo.output),
              0);
    // This signature still matches the unchanged notes, so only the times disagree: 20261223080000
    // on the notes against 20261224000000 on the version document.
    writeFile(notes + ".sig", signature); // the notes keep the earlier time
    EXPECT_EQ(repo.check({"--pub-key", repo.publicKey}), 1) << repo.output;
    EXPECT_NE(repo.output.find("the version document at 20261224000000"), std::string::npos) << repo.output;
}

} // namespace
