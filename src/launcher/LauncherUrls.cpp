/*
 * Copies the build-time settings into a LauncherUrls that the caller owns and may change.
 */
#include "launcher/LauncherUrls.h"

#include "BuildConfig.h"

namespace Orvane {

LauncherUrls LauncherUrls::fromBuildConfig()
{
    LauncherUrls urls;
    urls.updateHost = BuildConfig::defaultUpdateHost;
    urls.welcomePageUrl = BuildConfig::welcomePageUrl;
    urls.wikiBaseUrl = BuildConfig::wikiBaseUrl;
    urls.webHomeUrl = BuildConfig::webHomeUrl;
    urls.clientUpdateUrls = BuildConfig::clientUpdateUrls;
    // This and the last two assignments replace the struct's own defaults, which hold only for a
    // LauncherUrls filled by hand.
    urls.updateChannel = BuildConfig::updateChannel;
    urls.updatePublicKeys = BuildConfig::updatePublicKeys;
    urls.updateMaxAgeDays = BuildConfig::updateMaxAgeDays;
    urls.downloadConnections = BuildConfig::downloadConnections;
    return urls;
}

} // namespace Orvane
