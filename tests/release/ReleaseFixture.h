#pragma once

// Helpers shared by the release builder's tests: running the tool, reading repositories.

#include <map>
#include <string>
#include <vector>

namespace ReleaseTest {

// Runs mosslark-release with `args`; returns its exit code, its stdout and stderr in `output`.
int runRelease(const std::vector<std::string>& args, std::string* output = nullptr);

// Every file and folder below `root` ("/" separated relative names; folders end with "/") with
// the files' bytes.
std::map<std::string, std::string> snapshot(const std::string& root);

// The whole gzip stream unpacked; false when it is not gzip or does not end properly.
bool gunzip(const std::string& packed, std::string& unpacked);

// One line of an update list.
struct ListLine
{
    std::string name;
    std::string md5;
    long long size = 0;
    std::string packedName() const { return name + "," + md5 + "," + std::to_string(size) + ".p"; }
};

// The lines of an update list, in order; a line that does not have three fields fails the test.
std::vector<ListLine> parseList(const std::string& text);

// The names of the lines, in order.
std::vector<std::string> namesOf(const std::vector<ListLine>& lines);

} // namespace ReleaseTest
