#pragma once

// The release builder keeps every path as a UTF-8 string, on every platform. std::filesystem
// reads a plain std::string in the system's narrow code page on Windows (a name beyond ASCII
// would name another file there), so each conversion between the two goes through these.

#include <filesystem>
#include <string>

namespace ReleaseTool {

// The path named by the UTF-8 string `utf8`. Pure function, any thread.
inline std::filesystem::path toPath(const std::string& utf8)
{
    return std::filesystem::u8path(utf8);
}

// `path` as a UTF-8 string, with the platform's separators or with "/". Pure, any thread.
inline std::string fromPath(const std::filesystem::path& path)
{
    return path.u8string();
}
inline std::string fromGenericPath(const std::filesystem::path& path)
{
    return path.generic_u8string();
}

} // namespace ReleaseTool
