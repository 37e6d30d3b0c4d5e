#pragma once

#include "autoupdate/StreamConsumer.h"
#include "platform/platform.h"
#include "util/MD5.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace AutoUpdate {

// The engine's StreamConsumer: the MD5 of each unit's bytes, taken as they are stored, and kept
// with the identity the unit's file had when the unit ended. While the file still has that
// identity the digest stands for its bytes, and the digest pass need not read them again.
// The stream calls come from a batch's worker thread, one batch at a time; the look-ups may come
// from any thread, also while a batch runs. Only units that ended in a file hold a result.
class DigestConsumer : public StreamConsumer
{
public:
    void started(std::size_t unit) override;
    void consume(std::size_t unit, const char* data, std::size_t size) override;
    void finished(std::size_t unit, const std::string& savePath) override;
    void failed(std::size_t unit) override;

    // True, with the lower-case digest and the size of the file at `path`, when a unit ended in
    // that file and the file's identity is still the one recorded then. False when there is no
    // such result, the file has changed since or cannot be examined: the caller reads the file.
    // Any thread.
    bool digestOf(const std::string& path, std::string& hex, int64_t& size) const;
    // Forgets every result, once nothing will look them up again. Any thread.
    void clear();
    // How many times digestOf has given a digest. Any thread.
    std::size_t digestsGiven() const { return _given; }

private:
    // A unit between started and its end; touched by the worker thread only.
    struct Running
    {
        Orvane::MD5 md5;
        int64_t bytes = 0;
    };
    struct Result
    {
        Platform::FileIdentity identity;
        std::array<char, 32> hex;
    };

    std::unordered_map<std::size_t, Running> _running;
    mutable std::mutex _mutex; // guards _results
    std::unordered_map<std::string, Result> _results;
    mutable std::atomic<std::size_t> _given{0};
};

} // namespace AutoUpdate
