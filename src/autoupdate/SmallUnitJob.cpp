#include "autoupdate/SmallUnitJob.h"

#include "autoupdate/StreamInflater.h"
#include "autoupdate/UnpackLimits.h"
#include "util/MD5.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace AutoUpdate {

namespace {

bool sameDigest(const std::string& a, const std::array<char, 32>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i]))
            return false;
    }
    return true;
}

} // namespace

bool SmallUnitJob::listedDigest(const Downloader::DownloadUnit& unit, std::string& md5, int64_t& size)
{
    std::string sizeText;
    if (!unit.listedDigest(md5, sizeText) || !std::isdigit(static_cast<unsigned char>(sizeText[0])))
        return false;
    size = std::strtoll(sizeText.c_str(), nullptr, 10);
    return md5.size() == 32;
}

void SmallUnitJob::run()
{
    Orvane::MD5 md5;
    md5.append(bytes.get(), static_cast<int64_t>(size));
    const std::string digest = md5.toHex(true);
    std::copy_n(digest.begin(), hex.size(), hex.begin());
    // Bytes that are not what the list names are never unpacked: the digest pass fails them.
    if (!unpackedPath.empty() && listedSize == static_cast<int64_t>(size) && sameDigest(listedMd5, hex)) {
        const std::size_t separator = unpackedPath.find_last_of("/\\");
        const int64_t limit = UnpackLimits::earlyLimit(
            static_cast<int64_t>(size),
            separator == std::string::npos ? std::string() : unpackedPath.substr(0, separator), diskReserve);
        if (limit > 0) {
            bool ok = false;
            bool opened = false;
            {
                StreamInflater inflater(unpackedPath, limit);
                ok = inflater.feed(bytes.get(), size) && inflater.finish();
                opened = inflater.opened();
            }
            // The output is closed above: a partial file goes, so nothing mistakes it for a whole one.
            unpacked = ok && Platform::fileIdentity(unpackedPath, unpackedIdentity);
            if (!unpacked && opened)
                Platform::deleteFile(unpackedPath);
        }
    }
    bytes.reset();
}

} // namespace AutoUpdate
