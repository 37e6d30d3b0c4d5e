// bench_delta_build: the release builder's delta of one file, measured from outside by
// bench/delta/run.sh.
//
//   bench_delta_build OLD NEW OUT [LEVEL]
//       Makes the delta from OLD to NEW into OUT exactly as mosslark-release makes it (the zstd
//       level LEVEL, default the builder's), and prints "seconds T bytes B window_log W".

#include "DeltaBuilder.h"

#include "platform/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: bench_delta_build OLD NEW OUT [LEVEL]\n");
        return 2;
    }
    const int level = argc == 5 ? std::atoi(argv[4]) : ReleaseTool::DeltaBuilder::kDefaultLevel;
    const ReleaseTool::DeltaBuilder builder(level);
    std::FILE* oldFile = Platform::openFile(argv[1], "rb");
    std::FILE* newFile = Platform::openFile(argv[2], "rb");
    const int64_t oldSize = oldFile ? Platform::openFileSize(oldFile) : -1;
    const int64_t newSize = newFile ? Platform::openFileSize(newFile) : -1;
    if (oldFile)
        std::fclose(oldFile);
    if (newFile)
        std::fclose(newFile);
    const auto start = std::chrono::steady_clock::now();
    const ReleaseTool::DeltaResult result = builder.make(argv[1], argv[2], argv[3]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok) {
        std::fprintf(stderr, "bench_delta_build: %s\n", result.error.c_str());
        return 1;
    }
    std::printf("seconds %.3f bytes %lld window_log %d\n", seconds, static_cast<long long>(result.size),
                ReleaseTool::DeltaBuilder::windowLogFor(oldSize, newSize));
    return 0;
}
