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

inline int summary()
{
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

} // namespace WineCheck
