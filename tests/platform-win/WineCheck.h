#pragma once

// The checks of the Win32 test programs that scripts/test-wine runs under wine: each prints
// "PASS: what" or "FAIL: what"; summary() prints "N passed, M failed" and gives the exit code,
// 0 only when every check passed.

#include <cstdio>
#include <string>

namespace WineCheck {

inline int passed = 0;
inline int failed = 0;

inline void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
    std::fflush(stdout);
    (ok ? passed : failed)++;
}

// Writes `bytes` to an open file and closes it; false when either fails. Null opens nothing.
inline bool writeAndClose(std::FILE* f, const std::string& bytes)
{
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The rest of an open file's bytes, which it then closes; "" for null.
inline std::string readAndClose(std::FILE* f)
{
    std::string bytes;
    if (!f)
        return bytes;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, got);
    std::fclose(f);
    return bytes;
}

inline int summary()
{
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

} // namespace WineCheck
