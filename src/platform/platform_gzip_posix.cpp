// Opening gzip files on POSIX: zlib takes the path's bytes as they are. Apart from the rest of
// the platform layer so that a build without zlib can still use that.

#include "platform/platform.h"

#include <zlib.h>

namespace Platform {

gzFile_s* openGzipFile(const std::string& path, const char* mode)
{
    return gzopen(path.c_str(), mode);
}

} // namespace Platform
