#pragma once

#include "autoupdate/WriteBehind.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace AutoUpdate {

// The gzip stream of one unit, inflated into its unpacked file as its blocks come. Gives up on
// anything the installation's own unpacking might read differently: no gzip header, an error,
// bytes after the end of the first member, a failed write; and on output past its limit, which
// the file then never holds more than. The file is written in 256 KiB pieces
// with WriteBehind behind them, the same pattern as the installation's own unpacking.
// One thread at a time.
class StreamInflater
{
public:
    // Nothing is created before the first bytes show a gzip header. `maxOutput` > 0 bounds the
    // unpacked bytes; 0 sets no bound.
    explicit StreamInflater(const std::string& path, int64_t maxOutput = 0);
    ~StreamInflater();
    StreamInflater(const StreamInflater&) = delete;
    StreamInflater& operator=(const StreamInflater&) = delete;

    // The next bytes of the packed stream. False once the stream is given up; the caller then
    // removes the file if opened().
    bool feed(const char* data, std::size_t size);
    // True once the output file was created: a file of this name is then this stream's.
    bool opened() const { return _opened; }
    // True when the stream was given up because its output would pass `maxOutput`.
    bool overLimit() const { return _overLimit; }
    // True when the stream ended exactly with its last byte and the file is written in full and
    // closed.
    bool finish();

private:
    bool begin(const char* data, std::size_t size);
    bool writeBuffered();

    std::string _path;
    int64_t _maxOutput;
    bool _overLimit = false;
    z_stream _stream;
    bool _begun = false;
    bool _ended = false;
    bool _opened = false;
    std::FILE* _out = nullptr;
    std::unique_ptr<char[]> _buffer;
    std::size_t _buffered = 0;
    int64_t _written = 0;
    WriteBehind _behind;
};

} // namespace AutoUpdate
