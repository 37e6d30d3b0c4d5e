// scripts/serve-repo: serves a web root with nginx in the foreground, as root and as another
// user, and leaves nothing behind when Ctrl-C stops it.

#include "TestSupport.h"

#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

bool portAnswers(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(200);
}

// serve-repo as a child whose standard output is a pipe that this process owns, with its
// private folder created in `tmp`.
class ServeRepo
{
public:
    ServeRepo(const std::vector<std::string>& prefix, const std::vector<std::string>& args, const std::string& tmp)
    {
        QStringList all;
        for (const std::string& a : prefix)
            all << QString::fromStdString(a);
        all << QString::fromStdString(TestSupport::sourceDir() + "/scripts/serve-repo");
        for (const std::string& a : args)
            all << QString::fromStdString(a);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", QString::fromStdString(tmp));
        _process.setProcessEnvironment(environment);
        const QString program = all.takeFirst();
        _process.start(program, all);
        _process.waitForStarted(10000);
    }
    ~ServeRepo()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    // Waits until `port` answers or the script has ended.
    bool waitForPort(int port)
    {
        for (int i = 0; i < 300; ++i) {
            if (portAnswers(port))
                return true;
            if (_process.state() == QProcess::NotRunning)
                return false;
            _process.waitForFinished(100);
        }
        return false;
    }

    // Ctrl-C: SIGINT for the script; returns its exit code, or -1 when it did not end.
    int interrupt()
    {
        ::kill(static_cast<pid_t>(_process.processId()), SIGINT);
        if (!_process.waitForFinished(20000))
            return -1;
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }

    std::string output() { return _process.readAllStandardOutput().toStdString(); }
    std::string errors() { return _process.readAllStandardError().toStdString(); }

private:
    QProcess _process;
};

std::string curl(const std::vector<std::string>& args)
{
    std::string output;
    std::vector<std::string> all{"-sS", "-o", "/dev/null", "-w", "%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    TestSupport::runProcess("curl", all, &output);
    return output;
}

void fillRoot(const TempDir& www)
{
    writeFile(www.file("mosslark_beta/version"), "<UpdateVersion>1.0.4</UpdateVersion>\n");
    fs::permissions(www.file("mosslark_beta"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
}

} // namespace

TEST(ServeRepo, ServesRangesWithTheExtraConfigurationAndCleansUpOnCtrlC)
{
    TempDir www;
    TempDir tmp;
    fillRoot(www);
    writeFile(tmp.file("extra.conf"), "location /mosslark_beta/ { add_header X-Serve-Repo-Test yes; }\n");
    fs::create_directory(tmp.file("private"));
    const int port = TestSupport::freePort();
    ServeRepo server({}, {www.path(), std::to_string(port), tmp.file("extra.conf")}, tmp.file("private"));
    ASSERT_TRUE(server.waitForPort(port)) << server.errors();

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mosslark_beta/version";
    EXPECT_EQ(curl({url}), "200");
    EXPECT_EQ(curl({"-r", "0-1", url}), "206");
    std::string headers;
    TestSupport::runProcess("curl", {"-sS", "-I", url}, &headers);
    EXPECT_NE(headers.find("X-Serve-Repo-Test: yes"), std::string::npos) << headers;

    EXPECT_EQ(server.interrupt(), 130) << server.errors();
    // The access log came to the pipe as it was written.
    EXPECT_NE(server.output().find("GET /mosslark_beta/version"), std::string::npos);
    EXPECT_FALSE(portAnswers(port));
    EXPECT_TRUE(fs::is_empty(tmp.file("private"))) << "the private folder was left behind";
}

TEST(ServeRepo, ServesForAnotherUserWhoseOutputIsAPipeItDoesNotOwn)
{
    // As after su or runuser: the pipe belongs to root, and nginx cannot open it by name.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start the script as another user";
    TempDir www;
    TempDir tmp;
    fillRoot(www);
    const std::string privateDir = tmp.file("private");
    fs::create_directory(privateDir);
    fs::permissions(privateDir, fs::perms::all);
    const int port = TestSupport::freePort();
    ServeRepo server({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                     {www.path(), std::to_string(port)}, privateDir);
    ASSERT_TRUE(server.waitForPort(port)) << server.errors();
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(port) + "/mosslark_beta/version"}), "200");
    EXPECT_EQ(server.interrupt(), 130) << server.errors();
    EXPECT_FALSE(portAnswers(port));
    EXPECT_TRUE(fs::is_empty(privateDir)) << "the private folder was left behind";
}
