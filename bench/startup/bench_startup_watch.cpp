// bench_startup_watch TITLE SETTLE_MS PROGRAM [ARGS...]: watches the root window of $DISPLAY,
// execs PROGRAM and waits until a top-level window titled TITLE is mapped. Then waits SETTLE_MS,
// reads the peak resident memory of the process that owns the window (its _NET_WM_PID, which may
// be a process the program started) and ends that process.
// Prints "map_ms VALUE rss_kib VALUE"; exit code 1 when no such window appears within 30 s.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

double nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// A window's title from _NET_WM_NAME (UTF-8), else WM_NAME; empty when it has none (yet).
std::string titleOf(Display* display, Window window)
{
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data && type == utf8) {
        title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data)
        XFree(data);
    if (!title.empty())
        return title;
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

long pidOf(Display* display, Window window)
{
    const Atom netPid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, netPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1 && format == 32)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return pid;
}

// VmHWM of /proc/PID/status in KiB; -1 when it cannot be read.
long peakRssKib(long pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// X errors (a window gone before its properties are read) are expected and harmless here.
int ignoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s TITLE SETTLE_MS PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const std::string wanted = argv[1];
    const int settleMs = std::atoi(argv[2]);
    // The server may still be starting up.
    Display* display = XOpenDisplay(nullptr);
    for (int attempt = 0; !display && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        display = XOpenDisplay(nullptr);
    }
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const double start = nowMs();
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[3], argv + 3);
        std::perror("exec");
        _exit(127);
    }

    Window found = None;
    double mappedAt = 0;
    const int fd = ConnectionNumber(display);
    while (found == None && nowMs() - start < 30000) {
        if (!XPending(display)) {
            pollfd pfd{fd, POLLIN, 0};
            poll(&pfd, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        // Without a window manager the top-level windows are the root's children, and Qt sets
        // the title before it maps the window; other windows (and CreateNotify) are skipped.
        if (event.type == MapNotify && titleOf(display, event.xmap.window) == wanted) {
            mappedAt = nowMs();
            found = event.xmap.window;
        }
    }
    if (found == None) {
        std::fprintf(stderr, "no window titled \"%s\" was mapped\n", wanted.c_str());
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return 1;
    }
    const long pid = pidOf(display, found);
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const long rss = pid > 0 ? peakRssKib(pid) : -1;
    std::printf("map_ms %.3f rss_kib %ld\n", mappedAt - start, rss);
    std::fflush(stdout);

    if (pid > 0)
        kill(static_cast<pid_t>(pid), SIGTERM);
    if (pid != child)
        kill(child, SIGTERM); // a starter that did not end by itself
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    return rss >= 0 ? 0 : 1;
}
