/*
 * Runs the programs and HTTP servers the tests need, and supplies them with files, folders and
 * ports. For each program started, runsOnHost chooses between a direct QProcess child and a
 * request to the host broker. A server keeps that choice for its whole life: a positive `_hostId`
 * means the broker holds it, otherwise `_process` does. Server constructors take a port from
 * freePort, put it in the program's arguments or configuration and call start, which returns once
 * that port accepts a connection. Helpers that rely on ln, mv or cp go through runProcess, so they
 * follow the same route. The calls block until they have a result or time out.
 */
#include "TestSupport.h"

#include "autoupdate/MainThreadQueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace TestSupport {

namespace {

// Under wine (scripts/test-windows) a test program cannot start the build machine's programs
// (nginx, python3, curl, openssl) itself: tests/servers/host_broker.py does, on the port in
// MOSSLARK_TEST_HOST_BROKER, its secret in MOSSLARK_TEST_HOST_TOKEN. Zero when there is none.
int brokerPort()
{
    // Read once per test program. An unset variable and one that is not a number both give 0,
    // which selects the local route everywhere.
    static const int port = qEnvironmentVariableIntValue("MOSSLARK_TEST_HOST_BROKER");
    return port;
}

// Programs of the build itself (the release builder, helper children) run as they are.
bool runsOnHost(const std::string& program)
{
    const std::string suffix = ".exe";
    // With a broker, "nginx" goes to the host while "tool.exe" runs directly. The length test
    // comes first because for a short name such as "ln" the subtraction 2 - 4 would wrap around.
    return brokerPort() != 0 && !(program.size() >= suffix.size() &&
                                  program.compare(program.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// One request to the broker; an answer without "ok" when it cannot be reached.
QJsonObject askBroker(const QJsonObject& request, int timeoutMs = 30000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(brokerPort()));
    if (!socket.waitForConnected(5000))
        return QJsonObject{{"error", "the host broker does not answer"}};
    QJsonObject signedRequest = request;
    signedRequest.insert("token", QString::fromLocal8Bit(qgetenv("MOSSLARK_TEST_HOST_TOKEN")));
    // One JSON object per line in each direction: compact JSON holds no raw line break, so the
    // "\n" marks the end of the request.
    socket.write(QJsonDocument(signedRequest).toJson(QJsonDocument::Compact) + "\n");
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // Waits in slices of 200 ms so that the overall limit is checked between them. A closed
    // connection ends the loop only when nothing is left to read, so an answer sent just before
    // closing is still collected.
    while (!answer.endsWith('\n') && timer.elapsed() < timeoutMs) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(200) &&
            socket.state() != QTcpSocket::ConnectedState)
            break;
        answer += socket.readAll();
    }
    // An answer that is empty or cut off does not parse and becomes an empty object, in which "ok"
    // reads as false. Callers therefore need no separate check for a timeout.
    return QJsonDocument::fromJson(answer).object();
}

// The part that "run" and "start" requests have in common; runProcess adds its time limit to the
// result. An empty `workingDir` is sent as an empty "cwd".
QJsonObject hostCommand(const char* op, const std::string& program, const std::vector<std::string>& args,
                        const std::string& workingDir)
{
    QJsonArray list;
    for (const std::string& a : args)
        list.append(QString::fromStdString(a));
    return QJsonObject{{"op", op},
                       {"program", QString::fromStdString(program)},
                       {"args", list},
                       {"cwd", QString::fromStdString(workingDir)}};
}

} // namespace

bool windowsBuild()
{
    return QSysInfo::kernelType() == QLatin1String("winnt");
}

std::string wineVersion()
{
    if (!windowsBuild())
        return std::string();
    using Version = const char* (*)();
    // Looked up at run time because a real Windows ntdll has no such export; the null result then
    // gives the empty string.
    const auto version = reinterpret_cast<Version>(QLibrary::resolve(QStringLiteral("ntdll"), "wine_get_version"));
    return version ? std::string("wine ") + version() : std::string();
}

void hostSymlink(const std::string& target, const std::string& link)
{
    std::string output;
    if (runProcess("ln", {"-s", target, link}, &output) != 0)
        throw std::runtime_error("cannot link " + link + " to " + target + ": " + output);
}

void writeServedFile(const std::string& dir, const std::string& name, const std::string& bytes)
{
    // Without a broker a backslash is an ordinary character in a Linux file name, and a name
    // without one means the same on both sides, so both cases can be written directly.
    if (brokerPort() == 0 || name.find('\\') == std::string::npos) {
        writeFile(dir + "/" + name, bytes);
        return;
    }
    const std::string staged = dir + "/.served-file";
    writeFile(staged, bytes);
    std::string output;
    // The file is first written under a plain name, then renamed by the build machine's mv. `name`
    // is appended after hostPath has translated the folder, so its backslashes are not taken for
    // part of the path to translate.
    if (runProcess("mv", {staged, hostPath(dir) + "/" + name}, &output) != 0)
        throw std::runtime_error("cannot write " + dir + "/" + name + ": " + output);
}

void copyTree(const std::string& from, const std::string& to)
{
    std::string output;
    // The "/." makes cp take the contents of `from`, hidden files included, instead of creating a
    // folder named after it inside an existing `to`. -a keeps links, permissions and times.
    if (runProcess("cp", {"-a", from + "/.", to}, &output) != 0)
        throw std::runtime_error("cannot copy " + from + " to " + to + ": " + output);
}

std::string hostPath(const std::string& path)
{
    if (brokerPort() == 0)
        return path;
    const QJsonObject answer = askBroker(QJsonObject{{"op", "path"}, {"path", QString::fromStdString(path)}});
    if (!answer.value("ok").toBool())
        throw std::runtime_error("the host broker cannot translate " + path);
    return answer.value("path").toString().toStdString();
}

std::string sourceDir()
{
    return MOSSLARK_SOURCE_DIR;
}
std::string binaryDir()
{
    return MOSSLARK_BINARY_DIR;
}

TempDir::TempDir() : _dir(QDir::tempPath() + "/mosslark-test-XXXXXX")
{
    // Kept as a std::string because path() hands out a reference to it.
    _path = _dir.path().toStdString();
    // QTemporaryDir is 0700; the nginx worker runs as another user and must read it.
    QFile::setPermissions(_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther);
}

int freePort()
{
    // Listening on port 0 lets the system pick an unused port. The listener closes on return, so
    // that the caller's program can bind the number itself; 0 reports failure.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

std::string readFile(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    // A file that cannot be opened reads as empty, so callers cannot tell a missing file from an
    // empty one.
    if (!f.open(QIODevice::ReadOnly))
        return std::string();
    const QByteArray data = f.readAll();
    return std::string(data.constData(), data.size());
}

void writeFile(const std::string& path, const std::string& bytes)
{
    const QString qpath = QString::fromStdString(path);
    QDir().mkpath(QFileInfo(qpath).absolutePath());
    QFile f(qpath);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

std::string readTextFile(const std::string& path)
{
    std::string text = readFile(path);
    std::string::size_type at = 0;
    // Erasing the "\r" leaves `at` on the "\n", where the search goes on: "a\r\nb" becomes "a\nb".
    // A "\r" without a following "\n" stays, and "\r\r\n" loses just one.
    while ((at = text.find("\r\n", at)) != std::string::npos)
        text.erase(at, 1);
    return text;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Empty lines are kept: "a\n\nb" gives "a", "" and "b". For "a\n", `pos` becomes 2, the text's
    // size, so no empty line is added after the final line end. Empty text gives no lines.
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

std::string randomBytes(std::size_t size, unsigned seed)
{
    // The C++ standard fixes this generator's sequence, so a seed gives the same bytes on each
    // platform, and a shorter result is a prefix of a longer one.
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(gen() & 0xff);
    return out;
}

int runProcess(const std::string& program, const std::vector<std::string>& args, std::string* output, int timeoutMs,
               const std::string& workingDir)
{
    if (runsOnHost(program)) {
        QJsonObject request = hostCommand("run", program, args, workingDir);
        request.insert("timeout", timeoutMs / 1000.0);
        // The broker gets the limit in seconds, and the wait for its answer lasts 10 s longer, so
        // that it can still report a program that used up its whole time.
        const QJsonObject answer = askBroker(request, timeoutMs + 10000);
        if (!answer.value("ok").toBool())
            return -1;
        if (output) {
            // The output travels as base64 because a JSON string cannot carry arbitrary bytes.
            const QByteArray data = QByteArray::fromBase64(answer.value("output").toString().toLatin1());
            *output = std::string(data.constData(), data.size());
        }
        const int code = answer.value("code").toInt(-1);
        return code < 0 ? -1 : code; // killed by a signal
    }
    QProcess p;
    QStringList qargs;
    for (const auto& a : args)
        qargs << QString::fromStdString(a);
    if (!workingDir.empty())
        p.setWorkingDirectory(QString::fromStdString(workingDir));
    // Standard error is merged into `output`, so failure messages built from it include what the
    // program complained about.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QString::fromStdString(program), qargs);
    if (!p.waitForStarted(10000))
        return -1;
    // When the program does not start or overruns its time, `output` keeps the value the caller
    // gave it.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return -1;
    }
    if (output) {
        const QByteArray data = p.readAll();
        *output = std::string(data.constData(), data.size());
    }
    // A crashed program has no meaningful exit code, so it is reported as -1 like one that never
    // ran.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time limit, so one that already holds succeeds even with
    // a limit of 0, and one met during the last round still counts. It is called repeatedly on the
    // calling thread, between rounds of event handling.
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        MainThreadQueue::instance().drain();
        QThread::msleep(5);
    }
    return true;
}

ServerProcess::~ServerProcess()
{
    stop();
}

void ServerProcess::stop()
{
    // Can be called repeatedly: clearing `_hostId` and checking the process state turn later calls
    // into no-ops. ~NginxServer depends on this, since ~ServerProcess calls stop again after it.
    if (_hostId > 0) {
        askBroker(QJsonObject{{"op", "stop"}, {"id", _hostId}});
        _hostId = 0;
    }
    if (_process && _process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(5000)) {
            _process->kill();
            _process->waitForFinished(5000);
        }
    }
}

std::string ServerProcess::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(_port);
}

bool ServerProcess::running() const
{
    // Each call asks the broker anew; if it does not answer, the server counts as not running.
    if (_hostId > 0)
        return askBroker(QJsonObject{{"op", "running"}, {"id", _hostId}}).value("running").toBool();
    return _process && _process->state() == QProcess::Running;
}

void ServerProcess::start(const std::string& program, const std::vector<std::string>& args, int port,
                          const std::string& workingDir)
{
    _port = port;
    if (runsOnHost(program)) {
        const QJsonObject answer = askBroker(hostCommand("start", program, args, workingDir));
        if (!answer.value("ok").toBool())
            throw std::runtime_error("cannot start " + program + ": " + answer.value("error").toString().toStdString());
        _hostId = answer.value("id").toInt();
    } else {
        _process = std::make_unique<QProcess>();
        // Errors show up in the test's own error stream and normal output is discarded. Neither
        // goes through a pipe that someone would have to empty, so a talkative server cannot block
        // on a full one.
        _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process->setStandardOutputFile(QProcess::nullDevice());
        if (!workingDir.empty())
            _process->setWorkingDirectory(QString::fromStdString(workingDir));
        QStringList qargs;
        for (const auto& a : args)
            qargs << QString::fromStdString(a);
        _process->start(QString::fromStdString(program), qargs);
        if (!_process->waitForStarted(10000))
            throw std::runtime_error("cannot start " + program);
    }
    // Started here or by the host's broker alike: the server is up once its port takes a
    // connection, and gone for good once its process has ended.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000) {
        // Each attempt uses a new socket and sends nothing, so the server sees a connection but no
        // request.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        if (socket.waitForConnected(200))
            return;
        if (!running())
            break;
        QThread::msleep(50);
    }
    // A throw here leaves the derived constructor, but the ServerProcess base is already complete,
    // so its destructor still runs and stops a process that was started.
    throw std::runtime_error("server did not come up: " + program);
}

NginxServer::NginxServer(const std::string& root, const std::string& extraServerConfig)
{
    const int port = freePort();
    // nginx creates the last folder of each temp path below, but not their shared parent, so "tmp"
    // must exist before it starts.
    QDir().mkpath(QString::fromStdString(_dir.file("tmp")));
    // Paths as nginx sees them: under wine, the Linux paths of the prefix's drives.
    const std::string d = hostPath(_dir.path());
    std::string conf;
    conf += "worker_processes 1;\n";
    conf += "error_log " + d + "/error.log;\n";
    conf += "pid " + d + "/nginx.pid;\n";
    conf += "events { worker_connections 512; }\n";
    conf += "http {\n";
    conf += "  access_log " + d + "/access.log;\n";
    conf += "  client_body_temp_path " + d + "/tmp/body;\n";
    conf += "  proxy_temp_path " + d + "/tmp/proxy;\n";
    conf += "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n";
    conf += "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n";
    conf += "  scgi_temp_path " + d + "/tmp/scgi;\n";
    // Files ending in html or txt get a text type; others are sent as application/octet-stream.
    conf += "  types { text/html html; text/plain txt; }\n";
    conf += "  default_type application/octet-stream;\n";
    conf += "  sendfile on;\n";
    // nginx closes a connection after this many requests; the high value lets a test send a long
    // series over one connection.
    conf += "  keepalive_requests 100000;\n";
    conf += "  server {\n";
    conf += "    listen 127.0.0.1:" + std::to_string(port) + ";\n";
    conf += "    root " + hostPath(root) + ";\n";
    // Inserted unchanged, so it must consist of complete directives, each with its semicolon or
    // braces.
    conf += extraServerConfig + "\n";
    conf += "  }\n";
    conf += "}\n";
    writeFile(_dir.file("nginx.conf"), conf);
    // "daemon off;" keeps nginx in the foreground. Otherwise the started process would exit after
    // forking, and running and stop would no longer refer to the server. The configuration must be
    // on disk by now.
    start("nginx", {"-p", d, "-c", _dir.file("nginx.conf"), "-g", "daemon off;"}, port);
}

NginxServer::~NginxServer()
{
    // Stop it before the folder holding its configuration and logs goes away.
    stop();
}

std::vector<AccessLogEntry> NginxServer::entries() const
{
    // The "combined" format: ... "REQUEST" STATUS BYTES ...
    std::vector<AccessLogEntry> out;
    // nginx logs a request when it has finished with it, so one still being sent has no entry yet.
    for (const std::string& line : splitLines(accessLog())) {
        const std::size_t q1 = line.find('"');
        // nginx escapes quotes inside the request, so the second quote on the line is the closing
        // one. Lines without two quotes are skipped.
        const std::size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
        if (q2 == std::string::npos)
            continue;
        AccessLogEntry entry;
        entry.request = line.substr(q1 + 1, q2 - q1 - 1);
        const std::size_t sp1 = entry.request.find(' ');
        // The path lies between the first and the last space, so spaces inside it survive: "GET /a
        // b HTTP/1.1" gives "/a b". A request with fewer than two spaces keeps an empty path.
        const std::size_t sp2 = entry.request.rfind(' ');
        if (sp1 != std::string::npos && sp2 > sp1)
            entry.path = entry.request.substr(sp1 + 1, sp2 - sp1 - 1);
        char* after = nullptr;
        // In `" 206 512 ...`, strtol skips the blank, reads 206 and leaves `after` behind it,
        // where strtoll reads 512.
        entry.status = static_cast<int>(std::strtol(line.c_str() + q2 + 1, &after, 10));
        entry.bytes = after ? std::strtoll(after, nullptr, 10) : 0;
        out.push_back(entry);
    }
    return out;
}

std::vector<std::string> NginxServer::requests() const
{
    std::vector<std::string> out;
    // Built on entries, so both lists have the same length and order and can be matched by index
    // if taken from the same log contents.
    for (const AccessLogEntry& entry : entries())
        out.push_back(entry.request);
    return out;
}

PythonHttpServer::PythonHttpServer(const std::string& root)
{
    const int port = freePort();
    start("python3", {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", root}, port);
}

FaultServer::FaultServer(const std::string& root)
{
    const int port = freePort();
    // The script is run from the source tree, so that tree must be present when the tests run.
    start("python3", {sourceDir() + "/tests/servers/fault_server.py", "--port", std::to_string(port), "--root", root},
          port);
}

} // namespace TestSupport
