#pragma once

#include <cstdio>
#include <mutex>
#include <string>

// The diagnostic log "auto_update_log.txt": single lines with a local-time prefix, emptied by the
// first line of each run. Lines from any thread reach the file whole.
class UpdateLog
{
public:
    // The single writer, created on the first call. Any thread.
    static UpdateLog& instance();

    // Appends `length` bytes; returns the count written, or -1 (null data, length <= 0, no file).
    // The first successful call empties the file. Any thread.
    int write(const char* data, int length);

    // Formats one line printf-style behind the "YYYY-MM-DD hh:mm:ss " prefix, cut to 1022 bytes
    // with "...\n"; returns what write() returns. Any thread.
    int log(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    UpdateLog();
    int writeLocked(const char* data, int length);

    std::mutex _mutex;
    std::string _fileName;
    std::FILE* _stream = nullptr;
};
