/*
 * Checks the string helpers against tables of input and expected output, and the formatter against
 * results shorter and longer than its buffer. The split and trim tables concentrate on the
 * borders: empty text, separators at the ends, blanks only. Both trim functions share one table
 * with a result column for each, since they differ on some input.
 */
#include "util/StringUtils.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(StringUtils, SplitKeepsEmptyPieces)
{
    struct Case
    {
        std::string text;
        std::vector<std::string> pieces;
    };
    // n separators give n + 1 pieces: ",," has two and gives three empty ones, and "" still gives
    // one.
    const Case cases[] = {
        {"", {""}},           {"a", {"a"}},      {"a,", {"a", ""}},
        {",,", {"", "", ""}}, {",a", {"", "a"}}, {"a,b,,c", {"a", "b", "", "c"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> pieces;
        splitString(c.text, ',', pieces);
        EXPECT_EQ(pieces, c.pieces) << '"' << c.text << '"';
    }

    // Appends to what is already there.
    std::vector<std::string> pieces = {"kept"};
    splitString("x;y", ';', pieces);
    EXPECT_EQ(pieces, (std::vector<std::string>{"kept", "x", "y"}));
}

TEST(StringUtils, TrimStringAndTrimText)
{
    struct Case
    {
        std::string text;
        std::string trimmedString; // trimString
        std::string trimmedText;   // trimText
    };
    const Case cases[] = {
        {"", "", ""},
        {"abc", "abc", "abc"},
        {" \t\r\nabc d\r\n \t", "abc d", "abc d"},
        {"\n x", "x", "x"},
        {"x \n", "x", "x"},
        // Only blanks: trimString hands the text back, trimText gives "".
        {" \r\n\t ", " \r\n\t ", ""},
        // Other control characters and non-breaking bytes are not blanks.
        {"\v x \f", "\v x \f", "\v x \f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimString(c.text), c.trimmedString) << '"' << c.text << '"';
        EXPECT_EQ(trimText(c.text.c_str()), c.trimmedText) << '"' << c.text << '"';
    }
    EXPECT_EQ(trimText(nullptr), "");
}

TEST(StringUtils, FormatString)
{
    // Width 5 counts the point and pads with zeros: 3.14159 rounds to 3.1 and becomes 003.1.
    EXPECT_EQ(formatString("%s-%d-%05.1f", "ab", 42, 3.14159), "ab-42-003.1");
    EXPECT_EQ(formatString("%lld", static_cast<long long>(5000000000LL)), "5000000000");
    EXPECT_EQ(formatString("%s", ""), "");

    // The buffer holds 102,400 bytes, so the result is cut to 102,399 characters.
    const std::string fits(102399, 'x');
    EXPECT_EQ(formatString("%s", fits.c_str()), fits);
    const std::string longer(200000, 'y');
    EXPECT_EQ(formatString("%s", longer.c_str()), std::string(102399, 'y'));
    // The limit covers the whole result: "ab" takes 2 of the 102,399 characters and leaves 102,397
    // for the rest.
    EXPECT_EQ(formatString("ab%s", longer.c_str()), "ab" + std::string(102397, 'y'));
}
