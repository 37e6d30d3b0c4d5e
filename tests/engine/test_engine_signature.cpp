// The signature checks of the update engine, step by step without a server: each row is one
// ".sig"/document pair as the engine finds them in its cache, and whether the engine takes the
// document.

#include "EngineFixture.h"

#include "SignedRepository.h"
#include "util/Signature.h"

#include <gtest/gtest.h>

#include <ctime>

using AutoUpdate::AssetsManager;
using namespace EngineTest;
using SignedRepository::sigText;
using SignedRepository::TestKey;
using TestSupport::writeFile;

namespace {

// Writes document and ".sig" pairs straight into an installation's "caches" folder, then calls the
// engine's check and compares the return value, the callback, the engine's state and the log.
// sigText makes each signature from a key, a channel, a path or the word "version", a time and the
// document's bytes, so a row can break one of these and leave the others right. Order matters for
// lists: a version document has to be accepted first, because a list must carry the same signing
// time. The configuration is filled in before the engine is first asked for.
const char* const kChannel = "mosslark_beta";
// Times are 14 digits from year to second, so a text ending in 01 instead of 00 is one second
// later. The rows use such one-second steps to test the exact limits.
const char* const kTime = "20261201120000";
// The closing tag of the first line starts at index 20: 15 characters of opening tag and 5 of
// "1.0.4" come before it. The rows that change, insert or remove one byte count on this layout.
// The pack URL names a second host, which is how a test sees that the document was taken.
const std::string kVersionDocument =
    "<UpdateVersion>1.0.4</UpdateVersion>\n"
    "<FullUpdatePackUrl>http://mirror.test/mosslark_beta/coredownload/1.0.4/list/full.p</FullUpdatePackUrl>\n";
const std::string kList = "readme.txt,0123456789abcdef0123456789abcdef,12\n";
// Relative to the channel's folder on a host, without a leading slash. This text is what a list's
// signature is made for, so the tests put a host address ending in a slash before it.
const char* const kListPath = "coredownload/1.0.4/list/full.p";

// Made on the first call and shared afterwards, so the key that signs a row is the same one whose
// public half goes into the configuration.
const TestKey& trusted()
{
    static const TestKey key('\x11');
    return key;
}
// Stands second in the configured keys, so a row signed with it alone passes only if the check
// goes on after the first key does not match.
const TestKey& secondTrusted()
{
    static const TestKey key('\x22');
    return key;
}
// Its public half is never configured. A signature by it is well formed and still has to be
// refused.
const TestKey& stranger()
{
    static const TestKey key('\x33');
    return key;
}

// Counts back from the current clock in 64-bit seconds: 31 days are 2678400 seconds. The age rows
// need times relative to the run, since a fixed time would change its result as days pass.
std::string timeDaysAgo(int days)
{
    return Signature::timeFromEpochSeconds(static_cast<int64_t>(std::time(nullptr)) - int64_t(days) * 86400);
}

// Replaces the "ed25519" line's base64 by `base64`.
std::string withSignatureText(const std::string& sig, const std::string& base64)
{
    // "ed25519 " is 8 characters long, so `at` is the first character of the base64. The text must
    // hold such a line with a line end after it; when there are several, the first one is changed.
    const std::size_t at = sig.find("ed25519 ") + 8;
    return sig.substr(0, at) + base64 + sig.substr(sig.find('\n', at));
}

// Reads the first "ed25519" line, from the same position at which withSignatureText writes. A
// signature of 64 bytes gives 88 characters here, padding included.
std::string base64Of(const std::string& sig)
{
    const std::size_t at = sig.find("ed25519 ") + 8;
    return sig.substr(at, sig.find('\n', at) - at);
}

// Filled by position in rows(), so a field that is added or moved has to be added or moved in each
// row too.
struct Row
{
    const char* name;
    bool list;            // the document is an update list, checked at kListPath
    std::string document; // the cached document's bytes
    std::string sig;      // the cached ".sig" (ignored when `missing`)
    bool missing;         // no ".sig" in the cache
    // Empty stands for an installation that has not accepted anything yet.
    std::string accepted; // the newest signing time accepted before
    // The rows signed at the fixed kTime keep 0 and are expected to pass or fail whatever the day
    // of the run. The two age rows set 30 and sign at 31 and 29 days ago, a full day to either
    // side of the limit.
    int maxAgeDays;       // UpdateConfig::maxSignatureAgeDays
    // Decides more than the return value: the expected state, server version, number of hosts,
    // callback count and log line all follow from it.
    bool verifies;
};

// Builds the valid texts first and derives the broken ones from them, so a failing row differs
// from a passing one in one known point. The rows are made anew at each call, which keeps the age
// rows relative to the current time.
std::vector<Row> rows()
{
    const std::string doc = kVersionDocument;
    const std::string good = sigText({&trusted()}, kChannel, "version", kTime, doc);
    const std::string goodList = sigText({&trusted()}, kChannel, kListPath, kTime, kList);
    // Altered copies of this text keep the rest of the ".sig" intact. Dropping one character gives
    // 87 and adding one gives 89, against the 88 that a signature needs.
    const std::string b64 = base64Of(good);
    std::string changed = doc;
    // Flips the lowest bit of the "<" that opens the closing tag, turning it into "=". The length
    // stays the same, so a check of the size alone would not notice.
    changed[20] ^= 0x01;
    std::string timeChanged = good;
    // Moves the time in the text one second on and leaves the signature as it was. The row fails
    // only if the time is part of what is signed.
    timeChanged.replace(timeChanged.find(kTime), 14, "20261201120001");
    std::string notBase64 = b64;
    // The length stays at 88, so the row tests the alphabet and not the length check.
    notBase64[10] = '*';
    // The mark is signed along with the rest, so the signature covers the file's bytes as they
    // are. The row also expects version "1.0.4" to be read from behind the mark.
    const std::string bom = "\xEF\xBB\xBF" + doc;
    return {
        {"valid", false, doc, good, false, "", 0, true},
        {"valid list", true, kList, goodList, false, "", 0, true},
        // Signed by the publisher, but at another release's time than the accepted version document.
        {"list of an earlier release", true, kList, sigText({&trusted()}, kChannel, kListPath, "20261130120000", kList),
         false, "", 0, false},
        {"list of a later release", true, kList, sigText({&trusted()}, kChannel, kListPath, "20261201120001", kList),
         false, "", 0, false},
        {"document with a byte-order mark", false, bom, sigText({&trusted()}, kChannel, "version", kTime, bom), false,
         "", 0, true},
        {"CR before each LF", false, doc,
         [&] {
             // Copies the text one character at a time and puts a CR before each LF. The row
             // passes only if the reader drops the CR, both from the fields and from what it
             // verifies.
             std::string crlf;
             for (char c : good)
                 crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return crlf;
         }(),
         false, "", 0, true},
        {"wrong key", false, doc, sigText({&stranger()}, kChannel, "version", kTime, doc), false, "", 0, false},
        {"second of two trusted keys", false, doc, sigText({&secondTrusted()}, kChannel, "version", kTime, doc), false,
         "", 0, true},
        {"a stranger's line before a trusted one", false, doc,
         sigText({&stranger(), &trusted()}, kChannel, "version", kTime, doc), false, "", 0, true},
        {"one byte changed", false, changed, good, false, "", 0, false},
        {"one byte inserted", false, doc.substr(0, 20) + "x" + doc.substr(20), good, false, "", 0, false},
        {"one byte removed", false, doc.substr(0, 20) + doc.substr(21), good, false, "", 0, false},
        {"time changed", false, doc, timeChanged, false, "", 0, false},
        {"old list at the newer list's address", true, kList,
         sigText({&trusted()}, kChannel, "coredownload/1.0.3/list/full.p", kTime, kList), false, "", 0, false},
        {"version signature used for a list", true, kList, sigText({&trusted()}, kChannel, "version", kTime, kList),
         false, "", 0, false},
        {"another channel", false, doc, sigText({&trusted()}, "mosslark_stable", "version", kTime, doc), false, "", 0,
         false},
        {"truncated", false, doc, good.substr(0, good.size() / 2), false, "", 0, false},
        {"non-base64 signature", false, doc, withSignatureText(good, notBase64), false, "", 0, false},
        {"87 characters", false, doc, withSignatureText(good, b64.substr(1)), false, "", 0, false},
        {"89 characters", false, doc, withSignatureText(good, b64 + "A"), false, "", 0, false},
        {"wrong first line", false, doc, "mosslark-signature 2" + good.substr(good.find('\n')), false, "", 0, false},
        {"empty file", false, doc, "", false, "", 0, false},
        {"missing", false, doc, "", true, "", 0, false},
        {"older than the newest accepted", false, doc, good, false, "20261201120001", 0, false},
        {"equal to the newest accepted", false, doc, good, false, kTime, 0, true},
        {"stored time that is no time", false, doc, good, false, "garbage", 0, true},
        {"older than the maximum age", false, doc, sigText({&trusted()}, kChannel, "version", timeDaysAgo(31), doc),
         false, "", 30, false},
        {"within the maximum age", false, doc, sigText({&trusted()}, kChannel, "version", timeDaysAgo(29), doc), false,
         "", 30, true},
    };
}

} // namespace

TEST(Signature, TableOfSignatureFiles)
{
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // A new installation for each row, so that no cached file, accepted time or host of one
        // row can decide the next.
        Installation inst("http://h1.test");
        inst.config().publicKeys = {trusted().publicBase64, secondTrusted().publicBase64};
        inst.config().channel = kChannel;
        // The matching digest is left unset here. That is why the row with a time equal to kTime
        // passes; the cases with a digest have a test of their own.
        inst.config().acceptedSignatureTime = row.accepted;
        inst.config().maxSignatureAgeDays = row.maxAgeDays;
        AssetsManager& engine = inst.engine();
        std::vector<std::string> reported;
        engine.setSignatureTimeCallback([&](const std::string& time, const std::string&) { reported.push_back(time); });
        // A list and a version document have separate cache names, and the ".sig" name is the
        // document's name with the ending added. A list row therefore has four files in the cache.
        const std::string cached = row.list ? "caches/project.manifest" : "caches/version.manifest";
        writeFile(inst.file(cached), row.document);
        if (!row.missing)
            writeFile(inst.file(cached + ".sig"), row.sig);
        if (row.list) {
            // The version document of the list's release has been accepted.
            writeFile(inst.file("caches/version.manifest"), kVersionDocument);
            writeFile(inst.file("caches/version.manifest.sig"),
                      sigText({&trusted()}, kChannel, "version", kTime, kVersionDocument));
            // Gives the engine the signing time kTime, with which the list's time is then
            // compared. It runs before markLog, so what it logs is not counted for the row. A
            // failure here ends the whole test, not just this row.
            ASSERT_TRUE(engine.verifyVersionSignature());
        }
        markLog();
        if (row.list) {
            // The address is the installation's host and channel folder followed by kListPath.
            // What lies below that folder has to match the path the ".sig" was made for, which is
            // why a signature for the 1.0.3 path fails here.
            EXPECT_EQ(engine.verifyListSignature(std::string("http://h1.test/mosslark_beta/") + kListPath),
                      row.verifies);
        } else {
            // The whole step after the ".sig" arrived: nothing of a failing document is taken.
            engine.onSuccess("", "", AssetsManager::VERSION_SIGNATURE_ID, AutoUpdate::Downloader::Kind::Single);
            // onSuccess returns nothing, so the result is read from the last recorded state.
            EXPECT_EQ(inst.record().last(),
                      row.verifies ? AssetsManager::VERSION_CHECKED : AssetsManager::VERSION_CHECK_FAILED);
            EXPECT_EQ(engine.serverVersion(), row.verifies ? "1.0.4" : "");
            // One host is there from the start. The second comes from the pack URL in the
            // document, so a count of 1 shows that a refused document's URL was not used.
            EXPECT_EQ(engine.hosts().size(), row.verifies ? 2u : 1u);
            // No digest was stored: every document taken is reported back, an equal time included.
            EXPECT_EQ(reported.size(), row.verifies ? 1u : 0u);
        }
        const std::string log = logSinceMark();
        // Compares both ways: a refused row must leave the line in the log, and an accepted row
        // must not.
        EXPECT_EQ(log.find("signature check failed:") != std::string::npos, !row.verifies) << log;
    }
}

// Once a time is accepted, the same engine refuses an older document on its next check.
TEST(Signature, AcceptedTimeRisesWithEachCheck)
{
    // No accepted time is configured, so the limit that the third check meets can only come from
    // the checks before it.
    Installation inst("http://h1.test");
    inst.config().publicKeys = {trusted().publicBase64};
    inst.config().channel = kChannel;
    AssetsManager& engine = inst.engine();
    std::string stored;
    engine.setSignatureTimeCallback([&](const std::string& time, const std::string&) { stored = time; });
    // Signs the same document anew at the given time and overwrites both cached files. Only the
    // time differs between calls, so a refusal cannot come from the content.
    const auto check = [&](const char* time) {
        writeFile(inst.file("caches/version.manifest"), kVersionDocument);
        writeFile(inst.file("caches/version.manifest.sig"),
                  sigText({&trusted()}, kChannel, "version", time, kVersionDocument));
        return engine.verifyVersionSignature();
    };
    EXPECT_TRUE(check("20261201120000"));
    EXPECT_EQ(stored, "20261201120000");
    EXPECT_TRUE(check("20261202120000"));
    EXPECT_EQ(stored, "20261202120000");
    // This is the same pair that passed as the first check. It fails now because a later time was
    // accepted in between, and `stored` keeps that later time because the callback is not called
    // for a refused document.
    EXPECT_FALSE(check("20261201120000"));
    EXPECT_EQ(stored, "20261202120000");
}

// A time equal to the accepted one is taken only for the document accepted then: the publisher
// may have signed two documents in one second, and the other one may lead back to an older release.
TEST(Signature, EqualTimeIsTakenOnlyForTheSameDocument)
{
    const std::string older = "<UpdateVersion>1.0.3</UpdateVersion>\n";
    const std::string digest = Signature::documentDigest(kVersionDocument.data(), kVersionDocument.size());
    ASSERT_EQ(digest.size(), 64u);
    // The two documents must have different digests, or the rows for the same and for another
    // document would test the same thing.
    EXPECT_NE(digest, Signature::documentDigest(older.data(), older.size()));
    // Each row sets what an earlier run stored, then offers a document signed at kTime. The stored
    // digest counts only when the stored time is valid and equal to kTime: with an earlier or
    // unreadable time, the other document is taken even though its digest differs.
    const struct
    {
        const char* name;
        std::string storedTime;
        std::string storedDigest;
        std::string document; // signed at kTime
        bool verifies;
        // False for an accepted document too when time and digest are the stored ones, as there is
        // nothing new to keep.
        bool reported; // the callback hands back kTime and the document's digest
    } rows[] = {
        {"same time, same document", kTime, digest, kVersionDocument, true, false},
        {"same time, another document", kTime, digest, older, false, false},
        {"same time, no digest kept", kTime, "", older, true, true},
        {"newer time, another document", "20261130000000", digest, older, true, true},
        {"digest without a valid time", "garbage", digest, older, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installation inst("http://h1.test");
        inst.config().publicKeys = {trusted().publicBase64};
        inst.config().channel = kChannel;
        inst.config().acceptedSignatureTime = row.storedTime;
        inst.config().acceptedDocumentDigest = row.storedDigest;
        AssetsManager& engine = inst.engine();
        std::vector<std::pair<std::string, std::string>> reported;
        engine.setSignatureTimeCallback(
            [&](const std::string& time, const std::string& d) { reported.emplace_back(time, d); });
        writeFile(inst.file("caches/version.manifest"), row.document);
        writeFile(inst.file("caches/version.manifest.sig"),
                  sigText({&trusted()}, kChannel, "version", kTime, row.document));
        markLog();
        EXPECT_EQ(engine.verifyVersionSignature(), row.verifies);
        if (row.reported) {
            // Stops the test when the count is wrong, so that reported[0] is not read from an
            // empty vector.
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0].first, kTime);
            EXPECT_EQ(reported[0].second, Signature::documentDigest(row.document.data(), row.document.size()));
        } else {
            EXPECT_TRUE(reported.empty());
        }
        if (!row.verifies) {
            // Looks for the full reason, since another failure, such as a bad signature, would
            // also begin with "signature check failed:".
            EXPECT_NE(logSinceMark().find("signature check failed:signed at the newest accepted time " +
                                          std::string(kTime) + " but not the document accepted then"),
                      std::string::npos)
                << logSinceMark();
        }
    }
}

// A list's ".sig" is checked for the path below the host that served it: the same list and
// ".sig" verify from a mirror, and fail for an address outside the current host. No list
// verifies before a version document has.
TEST(Signature, ListPathIsTakenBelowTheServingHost)
{
    Installation inst("http://h1.test");
    inst.config().publicKeys = {trusted().publicBase64};
    inst.config().channel = kChannel;
    // This host has the extra folder "cdn" in its address. The signed path begins only after the
    // whole host address, so "cdn/mosslark_beta/" is not part of it.
    inst.config().hosts = {"http://mirror.test/cdn/mosslark_beta/"};
    AssetsManager& engine = inst.engine();
    writeFile(inst.file("caches/project.manifest"), kList);
    writeFile(inst.file("caches/project.manifest.sig"), sigText({&trusted()}, kChannel, kListPath, kTime, kList));
    // List and signature are right, but no version document has been accepted yet, so there is no
    // time to compare with.
    EXPECT_FALSE(engine.verifyListSignature(std::string("http://mirror.test/cdn/mosslark_beta/") + kListPath));
    writeFile(inst.file("caches/version.manifest"), kVersionDocument);
    writeFile(inst.file("caches/version.manifest.sig"),
              sigText({&trusted()}, kChannel, "version", kTime, kVersionDocument));
    ASSERT_TRUE(engine.verifyVersionSignature());
    // Written again so that the next check does not depend on what the refused one left in the
    // cache.
    writeFile(inst.file("caches/project.manifest.sig"), sigText({&trusted()}, kChannel, kListPath, kTime, kList));
    EXPECT_TRUE(engine.verifyListSignature(std::string("http://mirror.test/cdn/mosslark_beta/") + kListPath));
    // The path below the channel folder is the signed one, but the address does not begin with the
    // configured mirror, so no path below the host can be taken from it.
    EXPECT_FALSE(engine.verifyListSignature(std::string("http://h1.test/mosslark_beta/") + kListPath));
}
