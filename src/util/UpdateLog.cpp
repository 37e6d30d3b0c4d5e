#include "util/UpdateLog.h"

#include "platform/platform.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

namespace {

// A line is at most kLineLimit bytes; a longer one keeps its first kCutAt bytes and ends with
// the marker.
constexpr int kBufferSize = 1024;
constexpr int kCutAt = 1018;
constexpr char kCutMarker[] = "...\n";
constexpr int kLineLimit = kCutAt + 4;

} // namespace

UpdateLog::UpdateLog() : _fileName("auto_update_log.txt") {}

UpdateLog& UpdateLog::instance()
{
    // Created once, on first use, even when several threads ask at the same time.
    // Never destroyed, so a worker thread that logs while the process exits finds it intact.
    static UpdateLog* log = new UpdateLog;
    return *log;
}

int UpdateLog::write(const char* data, int length)
{
    if (!data || length <= 0)
        return -1;
    // One lock around open, seek, write and flush: lines from the UI thread and a download
    // worker reach the file whole and one after another.
    std::lock_guard<std::mutex> lock(_mutex);
    return writeLocked(data, length);
}

int UpdateLog::writeLocked(const char* data, int length)
{
    if (!_stream) {
        // "w+" empties the previous run's file, which is why it happens only on the first line.
        // A failed open is tried again by the next call.
        _stream = Platform::openFile(_fileName, "w+");
    }
    if (!_stream)
        return -1;
    std::fseek(_stream, 0, SEEK_END);
    const std::size_t written = std::fwrite(data, 1, static_cast<std::size_t>(length), _stream);
    std::fflush(_stream);
    return static_cast<int>(written);
}

int UpdateLog::log(const char* format, ...)
{
    std::tm local;
    if (!Platform::localTime(std::time(nullptr), local))
        std::memset(&local, 0, sizeof local);

    char line[kBufferSize];
    const int prefix = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900,
                                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (prefix <= 0 || prefix >= kCutAt)
        return -1;

    va_list args;
    va_start(args, format);
    const int message = format ? std::vsnprintf(line + prefix, kCutAt + 1 - prefix, format, args) : 0;
    va_end(args);

    // A message the formatter cannot render leaves just the time stamp.
    if (message < 0)
        return write(line, prefix);
    if (message < kCutAt - prefix)
        return write(line, prefix + message);
    std::memcpy(line + kCutAt, kCutMarker, 4);
    return write(line, kLineLimit);
}
