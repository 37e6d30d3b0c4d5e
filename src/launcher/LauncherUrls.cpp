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
    return urls;
}

} // namespace Orvane
