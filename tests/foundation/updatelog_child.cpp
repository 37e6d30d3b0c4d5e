// Runs one update-log scenario in a process of its own, in the current directory, and prints the
// return values of its calls, space-separated. The update log is a process singleton whose first
// line empties the file, so every scenario needs a fresh process.

#include "util/UpdateLog.h"

#include <QDir>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

void print(int value)
{
    std::printf("%d ", value);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string scenario = argv[1];
    UpdateLog& log = UpdateLog::instance();

    if (scenario == "lines") {
        // Prefix (20 bytes) + message = 1018 bytes: whole, then the marker.
        print(log.log("%s\n", std::string(1018 - 20 - 1, 'a').c_str()));
        // 1017 bytes: written as it is.
        print(log.log("%s\n", std::string(1017 - 20 - 1, 'b').c_str()));
        // An empty message: the prefix alone.
        print(log.log("%s", ""));
        // Far too long: cut.
        print(log.log("%s\n", std::string(5000, 'c').c_str()));
        print(log.write(nullptr, 5));
        print(log.write("x", 0));
        print(log.write("x", -1));
        print(log.write("raw\n", 4));
    } else if (scenario == "none") {
        // Creates the writer but never logs.
    } else if (scenario == "retry") {
        // A folder in the way: the open fails, and the next call tries again.
        print(log.log("first\n"));
        QDir().rmdir("auto_update_log.txt");
        print(log.log("second\n"));
    } else if (scenario == "threads") {
        auto writer = [&log](int id) {
            for (int i = 0; i < 10000; ++i)
                log.log("thread %d line %05d %s\n", id, i, "payload payload payload payload");
        };
        std::thread a(writer, 0);
        std::thread b(writer, 1);
        a.join();
        b.join();
    } else {
        return 2;
    }
    std::printf("\n");
    return 0;
}
