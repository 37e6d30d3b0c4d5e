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
                  const std::string& connections = "1")
{
    std::string output;
    const int code = TestSupport::runProcess(
        MOSSLARK_CMAKE_COMMAND,
        {"-DMOSSLARK_UPDATE_CHANNEL=" + channel, "-DMOSSLARK_UPDATE_PUBKEY=" + keys,
         "-DMOSSLARK_UPDATE_MAX_AGE_DAYS=" + maxAgeDays, "-DMOSSLARK_DOWNLOAD_CONNECTIONS=" + connections, "-P",
         std::string(MOSSLARK_SOURCE_DIR) + "/cmake/UpdateSettingsCheck.cmake"},
        &output);
    return code == 0;
}

} // namespace

TEST(ChannelRule, RegularExpressionMatchesTheBuildersRule)
{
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
    const std::string key = Signature::base64Encode(std::string(32, '\x5a'));
    const std::string other = Signature::base64Encode(std::string(32, '\x07'));
    EXPECT_TRUE(buildAccepts("mosslark_beta", ""));
    EXPECT_TRUE(buildAccepts("stable.2", ""));
    EXPECT_FALSE(buildAccepts(".hidden", ""));
    EXPECT_FALSE(buildAccepts("beta/stable", ""));
    EXPECT_FALSE(buildAccepts("", ""));
    EXPECT_FALSE(buildAccepts("mosslark_beta", "", "thirty"));
    EXPECT_TRUE(buildAccepts("mosslark_beta", "", "30"));
    EXPECT_FALSE(buildAccepts("mosslark_beta", "", "030"));
    EXPECT_FALSE(buildAccepts("mosslark_beta", "", "100000"));
    // Download connections: a whole number from 1 to 16, written into the code as it stands.
    for (const char* good : {"1", "8", "16"})
        EXPECT_TRUE(buildAccepts("mosslark_beta", "", "0", good)) << good;
    for (const char* bad : {"0", "17", "08", "-1", "4x", ""})
        EXPECT_FALSE(buildAccepts("mosslark_beta", "", "0", bad)) << bad;

    // Each key list as the build sees it, and whether the launcher's decoding agrees.
    std::string unusedBits = key;
    unusedBits[42] = static_cast<char>(unusedBits[42] + 1);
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        EXPECT_EQ(buildAccepts("mosslark_beta", c.keys), c.valid);
        std::vector<std::string> decoded;
        std::string problem;
        EXPECT_EQ(Signature::decodePublicKeyList(c.keys, decoded, problem), c.valid) << problem;
    }
}
