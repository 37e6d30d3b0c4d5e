// A file only its owner may read, created with mode 0600 so that no other user ever sees it.

#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

bool createPrivateFile(const std::string& path, const std::string& content, bool& exists, std::string& error)
{
    exists = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        exists = errno == EEXIST;
        error = std::strerror(errno);
        return false;
    }
    // The umask may only take bits away, but a mode set explicitly documents the intent.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<std::size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    if (!ok)
        error = std::strerror(errno);
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        if (error.empty())
            error = std::strerror(errno);
        ::unlink(path.c_str());
    }
    return ok;
}

} // namespace Platform
