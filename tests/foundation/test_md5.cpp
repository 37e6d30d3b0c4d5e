#include "util/MD5.h"

#include "TestSupport.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Vector
{
    const char* message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

TEST(MD5, RfcVectors)
{
    for (const Vector& v : kRfcVectors) {
        const std::string message(v.message);
        EXPECT_EQ(md5Hex(message.data(), static_cast<int64_t>(message.size())), v.digest) << '"' << v.message << '"';

        Orvane::MD5 md5;
        md5.append(message.data(), static_cast<int64_t>(message.size()));
        EXPECT_EQ(md5.toHex(false), upper(v.digest));
        // finish() ran once: a second toHex gives the same digits.
        EXPECT_EQ(md5.toHex(true), v.digest);
        md5.finish();
        EXPECT_EQ(md5.toHex(false), upper(v.digest));
    }
}

// Lengths on both sides of the two padding cases (index below 56 or not) and of a block.
TEST(MD5, PaddingLengths)
{
    // Digests of N bytes 'a', computed independently.
    const Vector cases[] = {
        {"55", "ef1772b6dff9a122358552954ad0df65"}, {"56", "3b0c8ac703f828b04c6c197006d17218"},
        {"63", "b06521f39153d618550606be297466d5"}, {"64", "014842d480b571495a4a0363793f7367"},
        {"65", "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const Vector& c : cases) {
        const std::string message(std::stoul(c.message), 'a');
        EXPECT_EQ(md5Hex(message.data(), static_cast<int64_t>(message.size())), c.digest) << c.message << " bytes";
    }
}

TEST(MD5, PiecesGiveTheSameDigestAsTheWhole)
{
    const std::string data = TestSupport::randomBytes(1000, 7);
    const std::string whole = md5Hex(data.data(), static_cast<int64_t>(data.size()));

    // Every piece size from 1 to 130 covers pieces that end on, before and after block bounds.
    for (std::size_t piece = 1; piece <= 130; ++piece) {
        Orvane::MD5 md5;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            md5.append(data.data() + at, static_cast<int64_t>(std::min(piece, data.size() - at)));
            md5.append(data.data() + at, 0);
            md5.append(data.data() + at, -5);
        }
        ASSERT_EQ(md5.toHex(true), whole) << "pieces of " << piece;
    }

    // Uneven pieces whose ends land exactly on 64-byte bounds and just beside them.
    const std::vector<int> sizes = {0, 64, 63, 1, 64, 65, 127, 1, 128, 0, 200, 23};
    Orvane::MD5 md5;
    std::size_t at = 0;
    for (int size : sizes) {
        md5.append(data.data() + at, size);
        at += static_cast<std::size_t>(size);
    }
    md5.append(data.data() + at, static_cast<int64_t>(data.size() - at));
    EXPECT_EQ(md5.toHex(true), whole);

    // A null pointer changes nothing.
    Orvane::MD5 empty;
    empty.append(nullptr, 10);
    EXPECT_EQ(empty.toHex(true), "d41d8cd98f00b204e9800998ecf8427e");
}

// Past 512 MiB the bit count no longer fits its low word: the carry into the high word, and the
// high bits of one large append, must both reach the length block of the padding.
TEST(MD5, MessagesPastTheLowWordOfTheBitCount)
{
    constexpr std::size_t kSize = (std::size_t(1) << 29) + 3;
    const char* const kDigest = "f477dd2300ffb741b990c4eac208d915"; // of kSize zero bytes
    // calloc hands out untouched zero pages for a block this large, so it costs no memory.
    const std::unique_ptr<char, decltype(&std::free)> zeros(static_cast<char*>(std::calloc(kSize, 1)), &std::free);
    ASSERT_TRUE(zeros);

    EXPECT_EQ(md5Hex(zeros.get(), static_cast<int64_t>(kSize)), kDigest) << "one append";

    Orvane::MD5 md5;
    constexpr std::size_t kPiece = (1 << 20) + 5;
    for (std::size_t at = 0; at < kSize; at += kPiece)
        md5.append(zeros.get() + at, static_cast<int64_t>(std::min(kPiece, kSize - at)));
    EXPECT_EQ(md5.toHex(true), kDigest) << "appends of about 1 MiB";
}

TEST(MD5, FileDigestEqualsDigestOfItsBytes)
{
    TestSupport::TempDir dir;
    // Larger than the 1 MiB read block and not a multiple of it.
    const std::string data = TestSupport::randomBytes((3 << 20) + 517, 11);
    TestSupport::writeFile(dir.file("data.bin"), data);

    std::string hex;
    int64_t size = 0;
    ASSERT_TRUE(md5HexOfFile(dir.file("data.bin"), hex, size));
    EXPECT_EQ(size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(hex, md5Hex(data.data(), static_cast<int64_t>(data.size())));

    TestSupport::writeFile(dir.file("empty.bin"), "");
    ASSERT_TRUE(md5HexOfFile(dir.file("empty.bin"), hex, size));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(hex, "d41d8cd98f00b204e9800998ecf8427e");

    EXPECT_FALSE(md5HexOfFile(dir.file("missing.bin"), hex, size));
    EXPECT_TRUE(hex.empty());
}
