#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ReleaseTool {

// The deltas of a repository, checked the way a launcher uses them: each delta list line names
// a delta file of that size and MD5, the old version's packed file of the name unpacks to the
// listed source, and the delta applied to it gives the listed result. Used by one thread; its
// checks run on worker threads of their own.
class DeltaChecker
{
public:
    explicit DeltaChecker(std::string channelDir);

    // Reads the delta list at `path`, shown as `shownName` ("V/list/delta_OLD.p"); every line
    // that does not parse is a problem.
    void readList(const std::string& path, const std::string& shownName, std::vector<std::string>& problems);

    // Applies every delta read, on up to `threads` threads, in a temporary folder. A delta whose
    // old version's full list is gone from the repository cannot be applied: a warning.
    void checkAll(int threads, std::vector<std::string>& problems, std::vector<std::string>& warnings) const;

    std::size_t deltas() const { return _deltas.size(); }

private:
    struct Delta
    {
        std::string where; // "V/list/delta_OLD.p line N"
        std::string name;  // as the patch list names it
        std::string oldVersion;
        std::string md5;
        int64_t size = 0;
        std::string sourceMd5;
        int64_t sourceSize = 0;
        std::string resultMd5;
        int64_t resultSize = 0;
    };

    // "" when the delta checks out; otherwise the problem, or a warning when `warning` is set.
    std::string check(const Delta& delta, const std::string& workDir, bool& warning) const;

    std::string _channelDir;
    std::vector<Delta> _deltas;
};

} // namespace ReleaseTool
