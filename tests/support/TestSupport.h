#pragma once

// Test support: temporary folders, real HTTP servers on free loopback ports, child processes.
// Every server is started by its constructor (which waits until the port answers) and stopped
// by its destructor.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// The source and build trees of this checkout.
std::string sourceDir();
std::string binaryDir();

// A temporary folder, removed at destruction; readable by the nginx worker.
class TempDir
{
public:
    TempDir();
    const std::string& path() const { return _path; } // no trailing '/'
    std::string file(const std::string& relative) const { return _path + "/" + relative; }

private:
    QTemporaryDir _dir;
    std::string _path;
};

// A free TCP port on 127.0.0.1.
int freePort();

// Reads or writes a whole file (writeFile creates the parent folders).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// Reads a text file that a program of ours wrote in the C library's text mode, such as the
// update log: Windows writes its line ends as "\r\n", which this reads back as "\n".
std::string readTextFile(const std::string& path);
// The lines of `text` without their line ends; a last line without "\n" counts too.
std::vector<std::string> splitLines(const std::string& text);
// `size` deterministic pseudo-random bytes (incompressible).
std::string randomBytes(std::size_t size, unsigned seed);

// True in the Windows build (run under wine or on Windows itself). Any thread.
bool windowsBuild();
// Under wine: "wine 8.0" and the like, from ntdll's wine_get_version; empty on Linux and on a real
// Windows. A test that wine cannot run names this in its skip message. Any thread.
std::string wineVersion();
// Makes `link` a symbolic link to `target` on the build machine (ln -s; under wine through the
// host broker, so that nginx and the Windows program both see a real link). Throws on failure.
void hostSymlink(const std::string& target, const std::string& link);

// Writes `bytes` as the file `name` in the folder `dir` for a server on the build machine to
// serve, under exactly that name: under wine a name with "\\" (folders to Windows) is given its
// literal name on the build machine. Throws on failure.
void writeServedFile(const std::string& dir, const std::string& name, const std::string& bytes);
// Copies the contents of the folder `from` into the folder `to` (cp -a, on the build machine).
void copyTree(const std::string& from, const std::string& to);

// The path as the build machine's programs (nginx, python3) see it: `path` itself, or under wine
// (a Windows test program, see tests/servers/host_broker.py) the Linux path of a drive's path.
std::string hostPath(const std::string& path);

// Runs a program to its end; returns its exit code (-1 when it did not start or timed out).
int runProcess(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr,
               int timeoutMs = 120000, const std::string& workingDir = std::string());

// Spins the Qt event loop and drains the MainThreadQueue until `done` is true or `timeoutMs` passes.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000);

// A server process on a loopback port.
class ServerProcess
{
public:
    virtual ~ServerProcess();
    int port() const { return _port; }
    std::string baseUrl() const; // "http://127.0.0.1:PORT" without a trailing '/'
    bool running() const;

protected:
    ServerProcess() = default;
    // Under wine, a program that is not one of the build's ".exe" files is started on the build
    // machine by the host broker (see hostPath); `_hostId` then names it there.
    void start(const std::string& program, const std::vector<std::string>& args, int port,
               const std::string& workingDir = std::string());
    // Stops the process (SIGTERM, then SIGKILL after 5 s) and waits for it; nothing when it ended.
    void stop();

    std::unique_ptr<QProcess> _process;
    int _hostId = 0;
    int _port = 0;
};

// One answered request of nginx's access log.
struct AccessLogEntry
{
    std::string request; // "GET /path HTTP/1.1"
    std::string path;    // "/path" (with its query)
    int status = 0;
    int64_t bytes = 0; // of the body sent
};

// nginx serving `root`; answers ranges with 206. `extraServerConfig` is put inside the server
// block (locations, limit_rate). The access log is accessLog().
class NginxServer : public ServerProcess
{
public:
    explicit NginxServer(const std::string& root, const std::string& extraServerConfig = std::string());
    ~NginxServer() override;
    std::string accessLogPath() const { return _dir.file("access.log"); }
    std::string accessLog() const { return readFile(accessLogPath()); }
    // Request lines ("GET /path HTTP/1.1") in order.
    std::vector<std::string> requests() const;
    // The answered requests with their status, in order.
    std::vector<AccessLogEntry> entries() const;

private:
    TempDir _dir;
};

// python3 -m http.server serving `root`; ignores ranges (answers 200).
class PythonHttpServer : public ServerProcess
{
public:
    explicit PythonHttpServer(const std::string& root);
};

// Our fault-injecting server tests/servers/fault_server.py serving `root`; its routes are
// described in that script.
class FaultServer : public ServerProcess
{
public:
    explicit FaultServer(const std::string& root);
};

} // namespace TestSupport
