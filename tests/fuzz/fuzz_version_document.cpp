// The server's version document on any text: a version that is used is one plain folder name,
// a rejected one makes nothing of the document usable, and every extra host is a usable prefix.

#include "FuzzCheck.h"

#include "autoupdate/AssetsManager.h"
#include "util/PathRules.h"

#include <cstddef>
#include <cstdint>
#include <string>

using AutoUpdate::AssetsManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const AssetsManager::VersionDocument document = AssetsManager::readVersionDocument(text);
    if (!document.hasVersion)
        fuzzCheck(!document.versionRejected && document.version.empty(), "no version, nothing rejected", text);
    if (document.versionRejected) {
        fuzzCheck(document.packHosts.empty() && document.longPackUrls.empty(),
                  "a rejected version leaves the document unused", text);
        fuzzCheck(PathRules::checkComponent(document.version) != PathRules::Verdict::Safe,
                  "only an unsafe version is rejected", document.version);
    } else if (document.hasVersion) {
        fuzzCheck(PathRules::checkComponent(document.version) == PathRules::Verdict::Safe,
                  "a version in use is one plain folder name", document.version);
    }
    for (const std::string& host : document.packHosts)
        fuzzCheck(!host.empty() && host.size() < 2048, "an extra host is a short, non-empty prefix", host);
    for (const std::string& url : document.longPackUrls)
        fuzzCheck(url.size() > 2048, "only a long address is ignored as too long", url);
    return 0;
}
