// The entry point: the interface language, the working directory, the self-copy and relaunch as
// "Mosslark.mem.exe" (an update may replace "Mosslark.exe" itself, which a running program
// cannot be), the single-instance guard, and the launcher window's event loop.

#include "launcher/Launcher.h"
#include "platform/platform.h"
#include "util/UpdateLog.h"

#include <QApplication>
#include <QTranslator>

#include <cstdio>
#include <string>

namespace {

const char* const kLauncherExe = "Mosslark.exe";
const char* const kWorkingCopyExe = "Mosslark.mem.exe";
const std::string kWorkingCopySuffix = ".mem.exe";
const char* const kGuardName = "fortest_abc123";

// The running executable's full path, and its directory with the trailing separator (empty when
// the path could not be read or has no separator). Alive for the whole run.
std::string appPath;
std::string appDir;

bool isWorkingCopy(const std::string& path)
{
    // Byte-wise and case-sensitive: "Mosslark.MEM.exe" is a starter.
    return path.size() >= kWorkingCopySuffix.size() &&
           path.compare(path.size() - kWorkingCopySuffix.size(), kWorkingCopySuffix.size(), kWorkingCopySuffix) == 0;
}

// Appends the copy failure to "log.txt" in the current directory; nothing when it cannot be opened.
void logCopyFailure(unsigned long errorCode)
{
    std::FILE* file = Platform::openFile("log.txt", "a");
    if (!file)
        return;
    std::fprintf(file, "err code:%lu, Launcher:copy process failed\n", errorCode);
    std::fclose(file);
}

// The starter's part: refresh the working copy from "Mosslark.exe" and start it. True when the
// working copy runs now and this process should end.
bool relaunchAsWorkingCopy()
{
    Platform::clearReadOnly(kWorkingCopyExe); // does nothing unless it exists and is read-only
    // After a failed copy (on Windows, for one, while a working copy runs) an older working copy
    // is started again. Whether another launcher runs is for the started copy's single-instance
    // guard to decide, not for the copy.
    const unsigned long error = Platform::copyFileReplacing(kLauncherExe, kWorkingCopyExe);
    if (error != 0)
        logCopyFailure(error);
    if (!Platform::pathExists(kWorkingCopyExe))
        return false;
    if (Platform::shellOpen(kWorkingCopyExe, std::string()) > 32)
        return true;
    UpdateLog::instance().log("%s process ShellExecute failed, we will use the current %s to launch\n", kWorkingCopyExe,
                              kLauncherExe);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // The catalog is chosen first, as before; the translator itself is only needed by a process
    // that goes on to show the window, so it is built with the application object below.
    const bool chinese = Platform::userLanguageIsChinese();

    // The starter needs no GUI: it copies and starts the working copy before any X connection,
    // platform plugin or translator exists, which is most of its start-up time.
    appPath = Platform::executablePath();
    if (!appPath.empty()) {
        // Every relative path of the launcher resolves against its own directory.
        const std::size_t separator = appPath.find_last_of("/\\");
        if (separator != std::string::npos) {
            appDir = appPath.substr(0, separator + 1);
            Platform::setCurrentDirectory(appDir);
        }
        // The relaunch comes before the guard: the working copy takes the guard, not the starter.
        if (!isWorkingCopy(appPath) && relaunchAsWorkingCopy())
            return 0;
    }

    // Every window of the launcher paints in software. Without this Qt prepares each top-level
    // widget for GL child widgets, which on X11 loads its GL integration and the GL driver at
    // the first window: some 50 MB and 50 ms before the first paint, for nothing drawn.
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
    auto* app = new QApplication(argc, argv);
    // With no catalog loaded the installed translator translates nothing: English source texts.
    auto* translator = new QTranslator;
    translator->load(QString::fromLatin1(chinese ? ":/launcher_zh.qm" : ":/launcher_en.qm"));
    QCoreApplication::installTranslator(translator);

    // A guard that cannot be created lets this launcher run rather than none.
    if (Platform::acquireSingleInstanceGuard(kGuardName) == Platform::GuardResult::AlreadyExists) {
        delete translator;
        delete app;
        return 0;
    }

    auto* window = new Orvane::Launcher();
    window->appDir = appDir;
    window->show();
    const int result = app->exec();

    delete window;
    delete translator;
    delete app;
    return result;
}
