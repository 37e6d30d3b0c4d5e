#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// The targets' assertion: a property that fails is a finding like a sanitizer's. It prints the
// property and the value involved and aborts, so libFuzzer keeps the input as a crash.
inline void fuzzCheck(bool holds, const char* property, const std::string& value = std::string())
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz property failed: %s [%s]\n", property, value.c_str());
    std::abort();
}
