// Digests a file with md5HexOfFile and prints "<digest> <bytes> <seconds>" on one line.
// The best of several runs is printed, so that a warm page cache is measured.

#include "util/MD5.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_md5 FILE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::string hex;
    int64_t size = 0;
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (!md5HexOfFile(argv[1], hex, size)) {
            std::fprintf(stderr, "bench_md5: cannot read %s\n", argv[1]);
            return 1;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run == 0 || seconds < best)
            best = seconds;
    }
    std::printf("%s %lld %.6f\n", hex.c_str(), static_cast<long long>(size), best);
    return 0;
}
