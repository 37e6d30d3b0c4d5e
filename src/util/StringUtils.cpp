#include "util/StringUtils.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Room of the formatting buffer: the result holds at most one byte less.
constexpr std::size_t kFormatBufferSize = 102400;
// A result shorter than this is formatted on the stack first.
constexpr std::size_t kShortResult = 512;

bool isBlank(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

} // namespace

std::string formatString(const char* format, ...)
{
    if (!format)
        return std::string();
    va_list args;
    va_start(args, format);
    // Most results are a log line: formatted on the stack, without taking and giving back the
    // large buffer, which costs the batch's transfer thread more than the formatting for every
    // unit it starts.
    char line[kShortResult];
    va_list again;
    va_copy(again, args);
    const int fitted = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (fitted >= 0 && static_cast<std::size_t>(fitted) < sizeof line) {
        va_end(again);
        return std::string(line, static_cast<std::size_t>(fitted));
    }
    // A heap buffer, not the stack: worker threads call this too and their stacks are small.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kFormatBufferSize]);
    if (!buffer) {
        va_end(again);
        return std::string();
    }
    const int needed = std::vsnprintf(buffer.get(), kFormatBufferSize, format, again);
    va_end(again);
    if (needed < 0)
        return std::string();
    // vsnprintf reports the length it would have needed; the buffer holds at most size - 1.
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(needed), kFormatBufferSize - 1);
    return std::string(buffer.get(), length);
}

void splitString(const std::string& text, char delimiter, std::vector<std::string>& pieces)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t next = text.find(delimiter, start);
        if (next == std::string::npos) {
            pieces.push_back(text.substr(start));
            return;
        }
        pieces.push_back(text.substr(start, next - start));
        start = next + 1;
    }
}

std::string trimString(const std::string& text)
{
    std::size_t first = 0;
    while (first < text.size() && isBlank(text[first]))
        ++first;
    // Only blanks (or nothing): callers rely on getting the text back as it was.
    if (first == text.size())
        return text;
    std::size_t last = text.size();
    while (last > first && isBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

std::string trimText(const char* text)
{
    if (!text)
        return std::string();
    const char* first = text;
    while (*first && isBlank(*first))
        ++first;
    const char* last = first + std::strlen(first);
    while (last > first && isBlank(last[-1]))
        --last;
    return std::string(first, last);
}
