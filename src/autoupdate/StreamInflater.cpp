#include "autoupdate/StreamInflater.h"

#include "platform/platform.h"

#include <cstring>
#include <new>

namespace AutoUpdate {

namespace {

// The unpacked file is written in pieces of this size.
constexpr std::size_t kWriteSize = 256 * 1024;

} // namespace

StreamInflater::StreamInflater(const std::string& path, int64_t maxOutput) : _path(path), _maxOutput(maxOutput) {}

StreamInflater::~StreamInflater()
{
    if (_begun)
        inflateEnd(&_stream);
    if (_out)
        std::fclose(_out);
}

bool StreamInflater::feed(const char* data, std::size_t size)
{
    if (size == 0)
        return true;
    if (_ended)
        return false; // more than one member, or trailing bytes
    if (!_begun && !begin(data, size))
        return false;
    _stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    _stream.avail_in = static_cast<uInt>(size);
    for (;;) {
        _stream.next_out = reinterpret_cast<Bytef*>(_buffer.get() + _buffered);
        _stream.avail_out = static_cast<uInt>(kWriteSize - _buffered);
        const int code = inflate(&_stream, Z_NO_FLUSH);
        _buffered = kWriteSize - _stream.avail_out;
        // Checked before anything is written: the file never holds more than the bound.
        if (_maxOutput > 0 && static_cast<int64_t>(_buffered) > _maxOutput - _written) {
            _overLimit = true;
            return false;
        }
        if (_buffered == kWriteSize && !writeBuffered())
            return false;
        if (code == Z_STREAM_END) {
            _ended = true;
            return _stream.avail_in == 0;
        }
        // All input taken and room left: nothing is pending inside zlib.
        if (_stream.avail_in == 0 && (_stream.avail_out != 0 || code == Z_BUF_ERROR))
            return code == Z_OK || code == Z_BUF_ERROR;
        if (code != Z_OK)
            return false;
    }
}

bool StreamInflater::finish()
{
    if (!_ended || !writeBuffered())
        return false;
    // The rest, however small: the disk writes it while the other units still arrive, and the
    // barrier before the moves waits only for what is left.
    _behind.finish(_out, _written);
    const bool closed = std::fclose(_out) == 0;
    _out = nullptr;
    return closed;
}

bool StreamInflater::begin(const char* data, std::size_t size)
{
    // The gzip magic: anything else is copied raw by the ordinary unpacking.
    if (size < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b)
        return false;
    _buffer.reset(new (std::nothrow) char[kWriteSize]);
    if (!_buffer)
        return false;
    std::memset(&_stream, 0, sizeof _stream);
    if (inflateInit2(&_stream, 15 + 16) != Z_OK)
        return false;
    _begun = true;
    _out = Platform::openFile(_path, "wb");
    if (!_out)
        return false;
    _opened = true;
    // Unbuffered: each piece goes to the system in one write.
    std::setvbuf(_out, nullptr, _IONBF, 0);
    return true;
}

bool StreamInflater::writeBuffered()
{
    if (_buffered == 0)
        return true;
    if (std::fwrite(_buffer.get(), 1, _buffered, _out) != _buffered)
        return false;
    _written += static_cast<int64_t>(_buffered);
    _buffered = 0;
    _behind.wrote(_out, _written);
    return true;
}

} // namespace AutoUpdate
