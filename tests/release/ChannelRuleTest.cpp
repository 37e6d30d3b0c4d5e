// The build's checks of the update settings beside the rules they mirror: the channel regular
// expression of cmake/UpdateSettingsCheck.cmake against the release builder's channel rule, and
// the configure-time key check against the launcher's own key decoding.

#include "NameRules.h"
#include "TestSupport.h"
#include "util/Signature.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using ReleaseTool::NameRules;

namespace {

// Runs the check script alone with the given settings; true when it accepts them.
bool buildAccepts(const std::string& channel, const std::string& keys, const std::string& maxAgeDays = "0",
                  const std::string& connections = "1", const std::vector<std::string>& settings = {},
                  std::string* output = nullptr)
{
    // Receives the script's output when the caller passes no `output`, so runProcess gets a valid
    // pointer either way.
    std::string text;
    // Each setting is a "-DNAME=value" argument of its own. An empty value is still passed as
    // "NAME=", so the script sees an empty setting rather than an undefined one.
    std::vector<std::string> args{"-DMOSSLARK_UPDATE_CHANNEL=" + channel, "-DMOSSLARK_UPDATE_PUBKEY=" + keys,
                                  "-DMOSSLARK_UPDATE_MAX_AGE_DAYS=" + maxAgeDays,
                                  "-DMOSSLARK_DOWNLOAD_CONNECTIONS=" + connections};
    for (const std::string& setting : settings)
        args.push_back("-D" + setting);
    // "-P" has to come last: CMake's script mode only sees the -D definitions that stand before
    // it.
    args.insert(args.end(), {"-P", std::string(MOSSLARK_SOURCE_DIR) + "/cmake/UpdateSettingsCheck.cmake"});
    const int code = TestSupport::runProcess(MOSSLARK_CMAKE_COMMAND, args, output ? output : &text);
    return code == 0;
}

} // namespace

// Neither side is the reference here: the two verdicts are compared with each other, so a change
// to only one of the rules shows up as a mismatch on some name.
TEST(ChannelRule, RegularExpressionMatchesTheBuildersRule)
{
    // regex_match below has to match the whole name, so the expression is tested as if anchored at
    // both ends.
    const std::regex rule(MOSSLARK_CHANNEL_REGEX);
    std::vector<std::string> names = {"mosslark_beta",
                                      "stable",
                                      "a.b-c_d",
                                      "a..",
                                      "..",
                                      ".x",
                                      "x.",
                                      "-x",
                                      "_",
                                      "9",
                                      "beta/stable",
                                      "a b",
                                      "\xc3\xa9t\xc3\xa9",
                                      std::string(300, 'a')};
    // Every byte but NUL, alone, after an "a" and before one: 765 names that show where a byte is
    // allowed only in some positions. The counter is an int because an unsigned char would wrap at
    // 255 and never end the loop.
    for (int c = 1; c < 256; ++c) {
        names.push_back(std::string(1, static_cast<char>(c)));
        names.push_back("a" + std::string(1, static_cast<char>(c)));
        names.push_back(std::string(1, static_cast<char>(c)) + "a");
    }
    for (const std::string& name : names)
        EXPECT_EQ(std::regex_match(name, rule), NameRules::channelProblem(name).empty()) << "\"" << name << "\"";
}

TEST(ChannelRule, ConfigureChecksChannelKeysAndMaximumAge)
{
    // 32 bytes encode to 44 characters: ten full groups of three bytes, then two bytes as three
    // characters and one "=".
    const std::string key = Signature::base64Encode(std::string(32, '\x5a'));
    const std::string other = Signature::base64Encode(std::string(32, '\x07'));
    // An empty key list is accepted, which lets the channel, age and connection cases leave the
    // keys out.
    EXPECT_TRUE(buildAccepts("mosslark_beta", ""));
    EXPECT_TRUE(buildAccepts("stable.2", ""));
    EXPECT_FALSE(buildAccepts(".hidden", ""));
    EXPECT_FALSE(buildAccepts("beta/stable", ""));
    EXPECT_FALSE(buildAccepts("", ""));
    EXPECT_FALSE(buildAccepts("mosslark_beta", "", "thirty"));
    EXPECT_TRUE(buildAccepts("mosslark_beta", "", "30"));
    // "030" is refused for its leading zero although "30" passes, and "100000" because the age has
    // an upper limit below it.
    EXPECT_FALSE(buildAccepts("mosslark_beta", "", "030"));
    EXPECT_FALSE(buildAccepts("mosslark_beta", "", "100000"));
    // Download connections: a whole number from 1 to 16, written into the code as it stands.
    for (const char* good : {"1", "8", "16"})
        EXPECT_TRUE(buildAccepts("mosslark_beta", "", "0", good)) << good;
    // "08" would be within the range as a number, but as a C++ literal the leading zero makes it
    // octal, where 8 is no digit.
    for (const char* bad : {"0", "17", "08", "-1", "4x", ""})
        EXPECT_FALSE(buildAccepts("mosslark_beta", "", "0", bad)) << bad;

    // Each key list as the build sees it, and whether the launcher's decoding agrees.
    std::string unusedBits = key;
    // Index 42 is the last character before the "=". It carries four bits of the key and two that
    // must be zero. For this key it is "o" (101000) and becomes "p" (101001), so the key bytes
    // stay the same and only the spare bits differ.
    unusedBits[42] = static_cast<char>(unusedBits[42] + 1);
    // The 31-byte entry also encodes to 44 characters, ending in "==", so a check of the text's
    // length alone would let it through. Stray commas are refused at the start, at the end and
    // doubled.
    const struct
    {
        std::string keys;
        bool valid;
    } cases[] = {
        {key, true},
        {key + "," + other, true},
        {key.substr(1), false},
        {key + "A", false},
        {unusedBits, false},
        {key.substr(0, 10) + "*" + key.substr(11), false},
        {Signature::base64Encode(std::string(31, 'x')), false},
        {key + ",", false},
        {"," + key, false},
        {key + ",," + other, false},
    };
    // Both sides are held to the same expected verdict, so a list the build accepts is one the
    // launcher can decode.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        EXPECT_EQ(buildAccepts("mosslark_beta", c.keys), c.valid);
        std::vector<std::string> decoded;
        std::string problem;
        EXPECT_EQ(Signature::decodePublicKeyList(c.keys, decoded, problem), c.valid) << problem;
    }
}

// The addresses, as the guide asks for them: the update host and the wiki base are scheme and host
// with no trailing "/", query or fragment; every address is http or https, with nothing that
// would break the string it is written into.
TEST(ChannelRule, ConfigureChecksTheAddresses)
{
    // A path after the host is allowed as long as it does not end in "/", while MOSSLARK_WEB_HOME
    // and the client update addresses may end in one. One bad entry refuses the whole ";" list.
    const struct
    {
        std::string setting;
        bool valid;
    } cases[] = {
        {"MOSSLARK_UPDATE_HOST=http://127.0.0.1:8740", true},
        {"MOSSLARK_UPDATE_HOST=https://updates.example.com", true},
        {"MOSSLARK_UPDATE_HOST=https://cdn.example.com/mosslark", true},
        {"MOSSLARK_UPDATE_HOST=https://updates.example.com/", false},
        {"MOSSLARK_UPDATE_HOST=https://updates.example.com/mosslark/", false},
        {"MOSSLARK_UPDATE_HOST=https://updates.example.com?x=1", false},
        {"MOSSLARK_UPDATE_HOST=https://updates.example.com/a?x", false},
        {"MOSSLARK_UPDATE_HOST=https://updates.example.com#top", false},
        {"MOSSLARK_UPDATE_HOST=ftp://updates.example.com", false},
        {"MOSSLARK_UPDATE_HOST=updates.example.com", false},
        {"MOSSLARK_UPDATE_HOST=https://", false},
        {"MOSSLARK_UPDATE_HOST=", false},
        {"MOSSLARK_UPDATE_HOST=https://up dates.example.com", false},
        {"MOSSLARK_UPDATE_HOST=https://updates.example.com\"", false},
        {"MOSSLARK_WIKI_BASE=http://wiki.example.com", true},
        {"MOSSLARK_WIKI_BASE=http://wiki.example.com/", false},
        {"MOSSLARK_WELCOME_URL=http://wiki.example.com/view/Welcome?skin=plain", true},
        {"MOSSLARK_WELCOME_URL=file:///etc/passwd", false},
        {"MOSSLARK_WELCOME_URL_ZH=https://wiki.example.com/zh", true},
        {"MOSSLARK_WELCOME_URL_ZH=javascript:x", false},
        {"MOSSLARK_WEB_HOME=https://example.com/", true},
        {"MOSSLARK_WEB_HOME=example.com", false},
        {"MOSSLARK_CLIENT_UPDATE_URLS=http://a.test/core/;http://b.test/;http://c.test/", true},
        {"MOSSLARK_CLIENT_UPDATE_URLS=http://a.test/;ftp://b.test/", false},
        {"MOSSLARK_CLIENT_UPDATE_URLS=http://a.test/\" x=\"y", false},
        {"MOSSLARK_CLIENT_UPDATE_URLS=", false},
    };
    for (const auto& c : cases) {
        std::string output;
        // The other arguments are values that pass on their own, so the verdict depends on this
        // setting.
        EXPECT_EQ(buildAccepts("mosslark_beta", "", "0", "1", {c.setting}, &output), c.valid) << c.setting << "\n"
                                                                                              << output;
        if (!c.valid) {
            // The output must name the refused setting, or the script could have failed for some
            // other reason. The name is cut at the first "=", so a later one, as in "?x=1", does
            // no harm.
            EXPECT_NE(output.find(c.setting.substr(0, c.setting.find('='))), std::string::npos) << output;
        }
    }
}
