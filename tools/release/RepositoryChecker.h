#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ReleaseTool {

// Verifies one channel of a repository the way a launcher would use it: the version document
// names a version whose full list exists; every line of every list parses and names a
// packed file that exists with that size and MD5 and unpacks to its end. Runs on the calling
// thread plus its own workers; one run per object.
class RepositoryChecker
{
public:
    RepositoryChecker(std::string webRoot, std::string channel, int threads);

    // Prints each problem on stdout and a summary; returns 0 when there is none, 1 otherwise.
    int run();

private:
    struct PackedFile
    {
        std::string path;
        std::string relative; // below the channel folder
        std::string md5;      // lower case
        int64_t size = 0;
        std::string firstList; // a list that names it, for messages
    };

    void checkVersionDocument();
    void checkList(const std::string& path, const std::string& shownName);
    std::string checkPackedFile(const PackedFile& file) const;
    // A problem when `relative` (below the channel folder) is reached through a link; "" otherwise.
    std::string linkProblem(const std::string& relative) const;

    std::string _webRoot;
    std::string _channel;
    std::string _channelDir;
    int _threads;
    std::string _version;
    std::vector<std::string> _problems;
    std::vector<PackedFile> _packed;
    std::size_t _lists = 0;
};

} // namespace ReleaseTool
