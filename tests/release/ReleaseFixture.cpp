/*
 * Runs the release tool as a separate process and reads back what it leaves on disk, so tests
 * judge its exit code, messages and files. snapshot() turns a folder into a map that can be
 * compared before and after a run. parseList() splits an update list into lines, whose packed
 * names lead to the files that gunzip() unpacks.
 */
#include "ReleaseFixture.h"

#include "TestSupport.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace ReleaseTest {

int runRelease(const std::vector<std::string>& args, std::string* output)
{
    return TestSupport::runProcess(MOSSLARK_RELEASE_TOOL, args, output);
}

std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> entries;
    std::error_code error;
    // A missing root gives an empty map, the same as an empty folder.
    if (!fs::exists(root, error))
        return entries;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = fs::relative(it->path(), root).generic_string();
        if (it->is_directory())
            entries[name + "/"] = std::string();
        else
            entries[name] = TestSupport::readFile(it->path().string());
    }
    return entries;
}

bool gunzip(const std::string& packed, std::string& unpacked)
{
    unpacked.clear();
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // 15 is the largest window size; adding 16 makes zlib accept gzip wrapping only.
    if (inflateInit2(&stream, 16 + 15) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    char buffer[65536];
    int status = Z_OK;
    // Truncated input ends the loop too: inflate can make no progress and returns Z_BUF_ERROR.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        unpacked.append(buffer, sizeof buffer - stream.avail_out);
    }
    // Bytes left after the stream's end also count as failure.
    const bool ok = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return ok;
}

std::vector<ListLine> parseList(const std::string& text)
{
    std::vector<ListLine> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the list's last line has no line end";
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t a = line.find(',');
        // Passes npos on, because npos + 1 wraps to 0 and would restart the search at the
        // beginning.
        const std::size_t b = a == std::string::npos ? a : line.find(',', a + 1);
        EXPECT_TRUE(b != std::string::npos && line.find(',', b + 1) == std::string::npos) << line;
        if (b == std::string::npos)
            continue;
        lines.push_back(ListLine{line.substr(0, a), line.substr(a + 1, b - a - 1), std::stoll(line.substr(b + 1))});
    }
    return lines;
}

std::vector<std::string> namesOf(const std::vector<ListLine>& lines)
{
    std::vector<std::string> names;
    for (const ListLine& line : lines)
        names.push_back(line.name);
    return names;
}

} // namespace ReleaseTest
