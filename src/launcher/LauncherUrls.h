#pragma once

#include <string>

namespace Orvane {

// The server addresses the launcher window talks to. The product always uses fromBuildConfig()
// (the build-time settings); tests hand the window their own loopback servers instead.
struct LauncherUrls
{
    std::string updateHost;       // scheme and host of the update server, no trailing "/"
    std::string welcomePageUrl;   // English source of the welcome-page address; translated by the window
    std::string wikiBaseUrl;      // scheme and host of the wiki, put in front of its "/twiki" links
    std::string webHomeUrl;       // the product's web home page
    std::string clientUpdateUrls; // the client's three update base URLs, ";"-separated
    // The repository's channel folder, in the version URL and the update host; the default
    // channel unless a build or a test names another.
    std::string updateChannel = "mosslark_beta";
    std::string updatePublicKeys; // base64 keys update documents must be signed with, ","-separated; "" is off
    int updateMaxAgeDays = 0;     // with keys, the oldest version document signature accepted, in days; 0 is off
    int downloadConnections = 1;  // update files transferred at the same time (1 to 16)

    // The build-time settings of BuildConfig.h. Any thread.
    static LauncherUrls fromBuildConfig();
};

} // namespace Orvane
