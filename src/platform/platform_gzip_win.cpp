// Opening gzip files on Windows by their UTF-16 name: zlib's gzopen would read the bytes in the
// ANSI code page. Apart from the rest of the platform layer so that a build without zlib can still
// use that.

#include "platform/platform.h"

#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <zlib.h>

namespace Platform {

gzFile_s* openGzipFile(const std::string& path, const char* mode)
{
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (path.empty() || length <= 0)
        return nullptr;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, &wide[0], length) != length)
        return nullptr;
#if ZLIB_VERNUM >= 0x1270
    return gzopen_w(wide.c_str(), mode);
#else
    // Older zlib has no wide open: the file is opened here and handed over; gzclose closes it.
    int flags = _O_BINARY | _O_NOINHERIT;
    if (std::strchr(mode, 'w'))
        flags |= _O_WRONLY | _O_CREAT | _O_TRUNC;
    else if (std::strchr(mode, 'a'))
        flags |= _O_WRONLY | _O_CREAT | _O_APPEND;
    else
        flags |= _O_RDONLY;
    const int fd = _wopen(wide.c_str(), flags, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    gzFile file = gzdopen(fd, mode);
    if (!file)
        _close(fd);
    return file;
#endif
}

} // namespace Platform
