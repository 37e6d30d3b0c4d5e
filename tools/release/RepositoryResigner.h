#pragma once

#include "ReleaseSigner.h"

#include <string>

namespace ReleaseTool {

// Signs the documents of a repository's current release again without repacking anything: the
// version document and every list of the version it names get a new ".sig" (through the
// staging folder; the version document's last). Serves key rotation and keeps the version
// document's signing time fresh. Runs on the calling thread; one run per object.
class RepositoryResigner
{
public:
    // `signer` must hold at least one key; `time` is YYYYMMDDhhmmss (UTC) or "" for now.
    RepositoryResigner(std::string webRoot, std::string channel, const ReleaseSigner& signer, std::string time);

    // 0 on success (the signed files on stdout); 1 with every message on stderr and no ".sig"
    // changed when the repository has no readable current release or signing fails.
    int run();

private:
    std::string _channelDir;
    std::string _channel;
    const ReleaseSigner& _signer;
    std::string _time;
};

} // namespace ReleaseTool
