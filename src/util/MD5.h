#pragma once

#include <cstdint>
#include <string>

namespace Orvane {

// The MD5 message digest of RFC 1321 over bytes fed in pieces. A local value of its caller;
// not shared between threads.
class MD5
{
public:
    MD5();
    virtual ~MD5() = default;

    // Feeds `length` bytes; a length of 0 or less changes nothing.
    void append(const void* bytes, int64_t length);

    // Appends the padding and the bit count; does nothing the second time.
    void finish();

    // The 32-digit digest, lower case ("%02x") or upper case; calls finish() first if needed.
    std::string toHex(bool lowerCase);

private:
    void transform(const unsigned char block[64]);

    uint32_t _count[2];
    uint32_t _state[4];
    unsigned char _buffer[64];
    bool _finished;
};

} // namespace Orvane

// Lower-case MD5 of `length` bytes.
std::string md5Hex(const void* bytes, int64_t length);

// Lower-case MD5 of a whole file, read in blocks so memory does not grow with the file.
// Returns false when the file cannot be opened or read; `size` receives the bytes read.
bool md5HexOfFile(const std::string& path, std::string& hex, int64_t& size);
