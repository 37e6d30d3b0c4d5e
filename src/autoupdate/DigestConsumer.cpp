#include "autoupdate/DigestConsumer.h"

#include <algorithm>

namespace AutoUpdate {

void DigestConsumer::started(std::size_t unit)
{
    try {
        _running.erase(unit);
        _running.try_emplace(unit);
    } catch (...) {
        // Without a digest the unit's file is read at the digest pass, as without this consumer.
    }
}

void DigestConsumer::consume(std::size_t unit, const char* data, std::size_t size)
{
    // Bytes of a unit that was never started (or whose start could not be recorded) are not the
    // file from its first byte: such a unit gets no result.
    const auto running = _running.find(unit);
    if (running == _running.end())
        return;
    running->second.md5.append(data, static_cast<int64_t>(size));
    running->second.bytes += static_cast<int64_t>(size);
}

void DigestConsumer::finished(std::size_t unit, const std::string& savePath)
{
    const auto running = _running.find(unit);
    if (running == _running.end())
        return;
    try {
        // What an earlier file of that name left goes first, so that a failure below leaves no
        // result at all for this name.
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            _results.erase(savePath);
        }
        Result result;
        const std::string hex = running->second.md5.toHex(true);
        std::copy_n(hex.begin(), result.hex.size(), result.hex.begin());
        // Taken now, before anything else can touch the file: whatever changes it later changes
        // this identity too. A file whose size is not the count of the bytes seen holds bytes
        // that never went through the digest.
        const bool usable =
            Platform::fileIdentity(savePath, result.identity) && result.identity.size == running->second.bytes;
        _running.erase(running);
        if (usable) {
            const std::lock_guard<std::mutex> lock(_mutex);
            _results.emplace(savePath, result);
        }
    } catch (...) {
        // Not recorded: the file is read at the digest pass, as without this consumer.
        _running.erase(unit);
    }
}

void DigestConsumer::failed(std::size_t unit)
{
    _running.erase(unit);
}

bool DigestConsumer::digestOf(const std::string& path, std::string& hex, int64_t& size) const
{
    Result result;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        const auto found = _results.find(path);
        if (found == _results.end())
            return false;
        result = found->second;
    }
    Platform::FileIdentity now;
    if (!Platform::fileIdentity(path, now) || now != result.identity)
        return false;
    hex.assign(result.hex.data(), result.hex.size());
    size = result.identity.size;
    ++_given;
    return true;
}

void DigestConsumer::clear()
{
    std::unordered_map<std::string, Result> results;
    {
        const std::lock_guard<std::mutex> lock(_mutex);
        results.swap(_results);
    }
}

} // namespace AutoUpdate
