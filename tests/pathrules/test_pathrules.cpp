/*
 * Drives the path rules through tables of inputs paired with expected results. One test sorts
 * whole names into three verdicts, the next judges single folder names, and the last compares the
 * local and URL spellings of a name. The tests share no state and touch no files, so they can run
 * in any order. A new rule is covered by adding a row to the matching table.
 */
#include "util/PathRules.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using Verdict = PathRules::Verdict;

// Gives a verdict as a word for failure messages. The switch has no default, so a compiler can
// warn when an enumerator is added; a value outside the three falls through to "?".
const char* nameOf(Verdict v)
{
    switch (v) {
    case Verdict::Safe:
        return "Safe";
    case Verdict::Skipped:
        return "Skipped";
    case Verdict::Refused:
        return "Refused";
    }
    return "?";
}

} // namespace

TEST(PathRules, VerdictOnEachForm)
{
    // Some literals are split in two because a hex escape swallows every hex digit after it:
    // "a\x01b" would be 'a' and the single byte 0x1B, not 'a', 0x01, 'b'.
    const struct
    {
        std::string name;
        Verdict verdict;
    } cases[] = {
        // Ordinary names and their look-alikes.
        {"a.txt", Verdict::Safe},
        {"config/config.txt.gz", Verdict::Safe},
        {"bin\\app.dat.gz", Verdict::Safe},
        {"COM10.gz", Verdict::Safe},
        {"COM0", Verdict::Safe},
        {"console.log", Verdict::Safe},
        {"configs/CONFIG", Verdict::Safe},
        {"NULL", Verdict::Safe},
        {"a..b.gz", Verdict::Safe},
        {".hidden.gz", Verdict::Safe},
        {"icon.png.gz", Verdict::Safe},
        {" lead/x", Verdict::Safe}, // Windows keeps leading blanks
        {"Read Me.txt", Verdict::Safe},
        {"Donn\xc3\xa9"
         "es/\xc3\xa9tat #2.bin",
         Verdict::Safe},
        {"100%.txt", Verdict::Safe},
        // Absolute, drive letters and parent folders: skipped as always.
        {"/etc/passwd", Verdict::Skipped},
        {"\\x", Verdict::Skipped},
        {"\\\\server\\share\\x", Verdict::Skipped},
        {"\\\\?\\C:\\x", Verdict::Skipped},
        {"//x", Verdict::Skipped},
        {"C:x", Verdict::Skipped},
        {"c:/x", Verdict::Skipped},
        {"..", Verdict::Skipped},
        {"../x", Verdict::Skipped},
        {"a/../../x", Verdict::Skipped},
        {"a\\..\\x", Verdict::Skipped},
        {".. /x", Verdict::Skipped},
        {". ./x", Verdict::Skipped},
        {".../x", Verdict::Skipped},
        {"../CON", Verdict::Skipped}, // the older rule decides
        // The added rules: refused.
        {"", Verdict::Refused},
        {"ab:stream", Verdict::Refused},
        {"a/b:c", Verdict::Refused},
        {"a?b", Verdict::Refused},
        {"a*b", Verdict::Refused},
        {"a<b", Verdict::Refused},
        {"a>b", Verdict::Refused},
        {"a\"b", Verdict::Refused},
        {"a|b", Verdict::Refused},
        {"CON", Verdict::Refused},
        {"con.txt", Verdict::Refused},
        {"sub/Nul.tar.gz", Verdict::Refused},
        {"aux\\x", Verdict::Refused},
        {"PRN", Verdict::Refused},
        {"COM1", Verdict::Refused},
        {"com9.dat", Verdict::Refused},
        {"LPT1/x", Verdict::Refused},
        {"lpt9", Verdict::Refused},
        {"COM\xc2\xb9", Verdict::Refused},
        {"NUL .txt", Verdict::Refused},
        {"a./b", Verdict::Refused},
        {"a.", Verdict::Refused},
        {"a /b", Verdict::Refused},
        {"a ", Verdict::Refused},
        {".", Verdict::Refused},
        {"./a", Verdict::Refused},
        {"a\x01"
         "b",
         Verdict::Refused},
        {"a\tb", Verdict::Refused},
        {"a\x7f", Verdict::Refused},
        {"a//b", Verdict::Refused},
        {"a\\/b", Verdict::Refused},
        {"a/", Verdict::Refused},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so text left by an earlier name cannot pass for this one's reason.
        std::string reason;
        const Verdict v = PathRules::checkName(c.name, &reason);
        // Compared as words, so a failure prints "Safe" or "Refused" instead of a bare enum value.
        EXPECT_STREQ(nameOf(v), nameOf(c.verdict)) << '"' << c.name << '"';
        // A reason must be given for Skipped as well as Refused, and must stay empty for Safe.
        EXPECT_EQ(reason.empty(), v == Verdict::Safe) << '"' << c.name << "\": " << reason;
    }
}

TEST(PathRules, ComponentIsOneFolderName)
{
    for (const char* ok : {"1.0.4", "1.0.4-beta_2", "v 2"})
        EXPECT_EQ(PathRules::checkComponent(ok), Verdict::Safe) << ok;
    // Skipped and Refused both count as a rejection here. Separators are rejected too, although
    // checkName accepts them between folders.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:", "1.0.", "1.0 ", "CON", "nul.1", "a:b", "a\x01"})
        EXPECT_NE(PathRules::checkComponent(bad), Verdict::Safe) << bad;
}

TEST(PathRules, LocalPathAndUrlPath)
{
    // Backslashes become slashes while slashes already there stay, so mixed input ends with one
    // kind of separator.
    EXPECT_EQ(PathRules::localPath("a\\b/c\\d.gz"), "a/b/c/d.gz");
    EXPECT_EQ(PathRules::localPath("plain.txt"), "plain.txt");

    const struct
    {
        // Raw bytes in. An escaped byte becomes % and two upper-case hex digits, so the two bytes
        // of é give %C3%A9 and a lone 0xFF gives %FF. The percent sign is escaped itself, turning
        // "100%" into "100%25", while slash, backslash and pipe pass through.
        std::string name;
        std::string url;
    } cases[] = {
        // Every name the release builder used to accept is unchanged.
        {"bin/app.dat.gz", "bin/app.dat.gz"},
        {"a-b_c.~!$&'()+;=@[]^`{}/x.gz", "a-b_c.~!$&'()+;=@[]^`{}/x.gz"},
        {"Read Me.txt.gz", "Read%20Me.txt.gz"},
        {"Donn\xc3\xa9"
         "es/\xc3\xa9tat #2.bin.gz",
         "Donn%C3%A9es/%C3%A9tat%20%232.bin.gz"},
        {"100%.txt.gz", "100%25.txt.gz"},
        {"a\"<>?\x01\x1f\x7f\xff", "a%22%3C%3E%3F%01%1F%7F%FF"},
        {"back\\slash|pipe", "back\\slash|pipe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathRules::urlPath(c.name), c.url) << c.name;
}
