/*
 * Computes MD5 digests of bytes in memory or of a file read in blocks. Input flows through append,
 * which mixes each full 64-byte block into the four state words with transform and keeps the
 * remainder in _buffer; the bit count in _count also tells how full that buffer is. toHex closes
 * the message through finish and prints the state, so the whole input must be appended before it.
 * The two free functions at the end each run a local MD5 object through that sequence.
 */
#include "util/MD5.h"

#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The four auxiliary functions of RFC 1321. G is written as two disjoint terms that are added
// separately (see GG): the two halves never share a set bit, so their sum equals their OR, and
// the additions can run in parallel with the rest of the step.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z)
{
    // Bitwise choice: where x has a 1 the result takes y's bit, elsewhere z's.
    return z ^ (x & (y ^ z));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z)
{
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z)
{
    return y ^ (x | ~z);
}
inline uint32_t rotateLeft(uint32_t x, int n)
{
    // n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the steps
    // below pass 4 to 23.
    return (x << n) | (x >> (32 - n));
}

// One step of round 1. Only `a` changes, and the sums are meant to wrap modulo 2^32, which
// unsigned arithmetic guarantees.
inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac)
{
    a += F(b, c, d) + x + ac;
    a = rotateLeft(a, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac)
{
    a += x + ac + (c & ~d);
    a += b & d;
    a = rotateLeft(a, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac)
{
    a += H(b, c, d) + x + ac;
    a = rotateLeft(a, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac)
{
    a += I(b, c, d) + x + ac;
    a = rotateLeft(a, s) + b;
}

// Little-endian word at `p`, whatever the host's byte order; compilers turn this into one load.
inline uint32_t loadLittleEndian(const unsigned char* p)
{
    // Each byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by 24
    // would reach the sign bit. Bytes 01 02 03 04 give 0x04030201.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A multiple of 64, so after full reads append hashes straight from the read block and leaves
// nothing over in _buffer.
constexpr int kFileBlockSize = 1 << 20;

} // namespace

namespace Orvane {

MD5::MD5() : _count{0, 0}, _state{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u}, _buffer{}, _finished(false) {}

void MD5::append(const void* bytes, int64_t length)
{
    if (!bytes || length <= 0)
        return;
    const unsigned char* input = static_cast<const unsigned char*>(bytes);
    const uint64_t total = static_cast<uint64_t>(length);

    // Bytes already waiting in _buffer, taken before the count moves on. After 70 bytes the count
    // is 560 bits, and 560 / 8 modulo 64 gives 6.
    std::size_t index = (_count[0] >> 3) & 0x3f;
    // Bit count modulo 2^64, kept in two words: the low word takes 8 * length with carry,
    // the high word the bits of 8 * length above the low 32.
    const uint32_t lowBits = static_cast<uint32_t>(total << 3);
    // An unsigned sum smaller than what was added has wrapped, which is the carry. For a length of
    // 2^29 bytes lowBits is 0 and the high word grows by 1.
    _count[0] += lowBits;
    if (_count[0] < lowBits)
        ++_count[1];
    _count[1] += static_cast<uint32_t>(total >> 29);

    uint64_t used = 0;
    if (index > 0) {
        const std::size_t room = 64 - index;
        // Too little to complete the block: the bytes are only stored. An exact fit goes on below,
        // so a full block never stays waiting in _buffer.
        if (total < room) {
            std::memcpy(_buffer + index, input, static_cast<std::size_t>(total));
            return;
        }
        std::memcpy(_buffer + index, input, room);
        transform(_buffer);
        used = room;
    }
    for (; used + 64 <= total; used += 64)
        transform(input + used);
    // Fewer than 64 bytes are left, and _buffer is free from its start: it was either empty on
    // entry or has just been transformed.
    std::memcpy(_buffer, input + used, static_cast<std::size_t>(total - used));
}

void MD5::finish()
{
    // Padding again would alter the state, so this guard lets toHex be called repeatedly with the
    // same digest.
    if (_finished)
        return;
    // The message's bit count is saved, low byte first, before the padding goes in, because append
    // counts the padding too.
    unsigned char bits[8];
    for (int i = 0; i < 8; ++i)
        bits[i] = static_cast<unsigned char>(_count[i / 4] >> (8 * (i % 4)));

    static const unsigned char padding[64] = {0x80};
    const std::size_t index = (_count[0] >> 3) & 0x3f;
    // Pads to 56 modulo 64, leaving room for the 8 count bytes, and adds at least one byte. An
    // index of 3 takes 53 bytes, 55 takes 1, and 56 takes 64, spilling into another block.
    const std::size_t padLength = index < 56 ? 56 - index : 120 - index;
    append(padding, static_cast<int64_t>(padLength));
    // These 8 bytes complete the last block, so append transforms it at once and no input remains
    // outside the state.
    append(bits, 8);
    _finished = true;
}

std::string MD5::toHex(bool lowerCase)
{
    finish();
    const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
        // Each state word is printed from its low byte up, so 0x67452301 would read "01234567".
        const unsigned byte = (_state[i / 4] >> (8 * (i % 4))) & 0xffu;
        hex[2 * i] = digits[byte >> 4];
        hex[2 * i + 1] = digits[byte & 0x0f];
    }
    return hex;
}

// Mixes one block into _state. It reads exactly 64 bytes, from _buffer or directly from the
// caller's input, which needs no alignment because the words are assembled byte by byte.
void MD5::transform(const unsigned char block[64])
{
    uint32_t a = _state[0], b = _state[1], c = _state[2], d = _state[3];
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = loadLittleEndian(block + 4 * i);

    // Round 1
    FF(a, b, c, d, x[0], 7, 0xd76aa478);
    // The arguments rotate by one place per step, so each step updates a different variable from
    // the results before it. The steps must therefore keep their order.
    FF(d, a, b, c, x[1], 12, 0xe8c7b756);
    FF(c, d, a, b, x[2], 17, 0x242070db);
    FF(b, c, d, a, x[3], 22, 0xc1bdceee);
    FF(a, b, c, d, x[4], 7, 0xf57c0faf);
    FF(d, a, b, c, x[5], 12, 0x4787c62a);
    FF(c, d, a, b, x[6], 17, 0xa8304613);
    FF(b, c, d, a, x[7], 22, 0xfd469501);
    FF(a, b, c, d, x[8], 7, 0x698098d8);
    FF(d, a, b, c, x[9], 12, 0x8b44f7af);
    FF(c, d, a, b, x[10], 17, 0xffff5bb1);
    FF(b, c, d, a, x[11], 22, 0x895cd7be);
    FF(a, b, c, d, x[12], 7, 0x6b901122);
    FF(d, a, b, c, x[13], 12, 0xfd987193);
    FF(c, d, a, b, x[14], 17, 0xa679438e);
    FF(b, c, d, a, x[15], 22, 0x49b40821);

    // Round 2
    GG(a, b, c, d, x[1], 5, 0xf61e2562);
    GG(d, a, b, c, x[6], 9, 0xc040b340);
    GG(c, d, a, b, x[11], 14, 0x265e5a51);
    GG(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], 5, 0xd62f105d);
    GG(d, a, b, c, x[10], 9, 0x02441453);
    GG(c, d, a, b, x[15], 14, 0xd8a1e681);
    GG(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], 5, 0x21e1cde6);
    GG(d, a, b, c, x[14], 9, 0xc33707d6);
    GG(c, d, a, b, x[3], 14, 0xf4d50d87);
    GG(b, c, d, a, x[8], 20, 0x455a14ed);
    GG(a, b, c, d, x[13], 5, 0xa9e3e905);
    GG(d, a, b, c, x[2], 9, 0xfcefa3f8);
    GG(c, d, a, b, x[7], 14, 0x676f02d9);
    GG(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Round 3
    HH(a, b, c, d, x[5], 4, 0xfffa3942);
    HH(d, a, b, c, x[8], 11, 0x8771f681);
    HH(c, d, a, b, x[11], 16, 0x6d9d6122);
    HH(b, c, d, a, x[14], 23, 0xfde5380c);
    HH(a, b, c, d, x[1], 4, 0xa4beea44);
    HH(d, a, b, c, x[4], 11, 0x4bdecfa9);
    HH(c, d, a, b, x[7], 16, 0xf6bb4b60);
    HH(b, c, d, a, x[10], 23, 0xbebfbc70);
    HH(a, b, c, d, x[13], 4, 0x289b7ec6);
    HH(d, a, b, c, x[0], 11, 0xeaa127fa);
    HH(c, d, a, b, x[3], 16, 0xd4ef3085);
    HH(b, c, d, a, x[6], 23, 0x04881d05);
    HH(a, b, c, d, x[9], 4, 0xd9d4d039);
    HH(d, a, b, c, x[12], 11, 0xe6db99e5);
    HH(c, d, a, b, x[15], 16, 0x1fa27cf8);
    HH(b, c, d, a, x[2], 23, 0xc4ac5665);

    // Round 4
    II(a, b, c, d, x[0], 6, 0xf4292244);
    II(d, a, b, c, x[7], 10, 0x432aff97);
    II(c, d, a, b, x[14], 15, 0xab9423a7);
    II(b, c, d, a, x[5], 21, 0xfc93a039);
    II(a, b, c, d, x[12], 6, 0x655b59c3);
    II(d, a, b, c, x[3], 10, 0x8f0ccc92);
    II(c, d, a, b, x[10], 15, 0xffeff47d);
    II(b, c, d, a, x[1], 21, 0x85845dd1);
    II(a, b, c, d, x[8], 6, 0x6fa87e4f);
    II(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    II(c, d, a, b, x[6], 15, 0xa3014314);
    II(b, c, d, a, x[13], 21, 0x4e0811a1);
    II(a, b, c, d, x[4], 6, 0xf7537e82);
    II(d, a, b, c, x[11], 10, 0xbd3af235);
    II(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    II(b, c, d, a, x[9], 21, 0xeb86d391);

    // The results are added to the previous state rather than replacing it, which chains each
    // block to those before it.
    _state[0] += a;
    _state[1] += b;
    _state[2] += c;
    _state[3] += d;
}

} // namespace Orvane

std::string md5Hex(const void* bytes, int64_t length)
{
    Orvane::MD5 md5;
    md5.append(bytes, length);
    return md5.toHex(true);
}

// On failure `hex` stays empty, while `size` holds the bytes read up to that point, 0 if the file
// did not open.
bool md5HexOfFile(const std::string& path, std::string& hex, int64_t& size)
{
    hex.clear();
    size = 0;
    // Through the platform layer like readFileBytes, so both read the path the same way;
    // unbuffered, since the blocks are large and the stream's buffer would only add a copy.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(Platform::openFile(path, "rb"), std::fclose);
    if (!file)
        return false;
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::unique_ptr<char[]> block(new (std::nothrow) char[kFileBlockSize]);
    if (!block)
        return false;
    Orvane::MD5 md5;
    for (;;) {
        const std::size_t got = std::fread(block.get(), 1, kFileBlockSize, file.get());
        if (got == 0) {
            // fread returns 0 at the end of the file and on an error alike; without this test a
            // partly read file would get a digest that looks valid.
            if (std::ferror(file.get()))
                return false;
            break;
        }
        md5.append(block.get(), got);
        size += got;
    }
    hex = md5.toHex(true);
    return true;
}
