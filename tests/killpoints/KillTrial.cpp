/*
 * Runs the update driver in a fresh installation, kills it at chosen points, lets a last run
 * finish the update and checks the outcome. runDriver starts one process with a preloaded library
 * that traces its operations, waits for it or kills it, and returns output, exit state and trace.
 * run takes one spec through its kills, checks the folder after each and collects deviations as
 * lines in the result's differences. runTrials spreads the specs over threads that share one
 * fixture, so each spec needs a trial name of its own.
 */
#include "KillTrial.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace KillPoints {

namespace {

// A run that has not ended after this long is stuck: the driver's own limit is two minutes.
constexpr long kRunLimitMs = 180000;
// Passed to the driver as its own limit, 60 s below kRunLimitMs, so that a slow run can still
// report its end itself.
constexpr int kDriverTimeoutMs = 120000;

std::string versionLine(const std::string& install, bool& exists)
{
    exists = fs::exists(install + "/version.txt");
    return exists ? TestSupport::readFile(install + "/version.txt") : std::string();
}

// The engine's last log lines, for a run that did not end as it should.
std::string logTail(const std::string& install, int lines)
{
    const std::vector<std::string> all =
        TestSupport::splitLines(TestSupport::readFile(install + "/auto_update_log.txt"));
    std::string out;
    // With 10 log lines and 4 asked for, this starts at 6. A shorter log starts at 0, as the
    // unsigned subtraction would wrap.
    for (std::size_t i = all.size() > static_cast<std::size_t>(lines) ? all.size() - lines : 0; i < all.size(); ++i)
        out += "\n      " + all[i];
    return out;
}

std::string landing(const Kill& kill, const DriverRun& run)
{
    if (kill.kind == Kill::BeforeOperation) {
        const TraceOp* op = run.trace.killedOp();
        if (!op)
            return "op " + std::to_string(kill.value) + " (not reached)";
        return "op " + describe(*op) + " [" + phaseName(op->phase) + "]";
    }
    // A timed kill has no operation of its own, so its place is told by the last one traced, as in
    // "350 ms [after op 12, ...]".
    std::string text = std::to_string(kill.value) + " ms";
    if (!run.killed)
        return text + " (not reached)";
    if (run.trace.ops.empty())
        return text + " [before the first operation]";
    const TraceOp& last = run.trace.ops.back();
    return text + " [after op " + std::to_string(last.number) + ", " + phaseName(last.phase) + "]";
}

} // namespace

std::string DriverRun::end() const
{
    // The last "end: " wins, even for a killed run. If no line break follows, find gives npos and
    // substr stops at the end of the text.
    const std::size_t at = output.rfind("end: ");
    if (at != std::string::npos)
        return output.substr(at, output.find('\n', at) - at);
    if (killed)
        return "killed";
    return "exit code " + std::to_string(exitCode) + " without an end line";
}

DriverRun KillTrial::runDriver(const std::string& trial, const std::string& label, const Kill* kill, int windowFiles,
                               const std::string& failBarriers) const
{
    DriverRun result;
    const std::string install = fs::canonical(trial + "/install").string();
    // Beside the trial folder, not inside it, or outsideDifferences would report the logs as
    // added.
    const std::string logs = trial + ".logs/";
    fs::create_directories(logs);
    const std::string tracePath = logs + label + ".trace";
    const std::string outputPath = logs + label + ".out";

    // Inherited shim settings are dropped, so that a run without a kill does not pick up a
    // KILLSHIM_AT from the surrounding environment.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "KILLSHIM_", 9) != 0)
            env.emplace_back(*e);
    // A sanitizer's runtime must be the first library of the process.
    const std::string first = KILLSHIM_PRELOAD_FIRST;
    env.push_back("LD_PRELOAD=" + (first.empty() ? std::string() : first + ":") + KILLSHIM_LIBRARY);
    env.push_back("KILLSHIM_TRACE=" + tracePath);
    // Only this kind of kill is handed to the child; a timed one is carried out by the wait loop
    // below.
    if (kill && kill->kind == Kill::BeforeOperation)
        env.push_back("KILLSHIM_AT=" + std::to_string(kill->value));
    if (!failBarriers.empty())
        env.push_back("KILLSHIM_FAIL_BARRIER=" + failBarriers);
    // envp points into the strings of env, so env must not change from here until the process is
    // started.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    std::string program = KILLPOINT_DRIVER;
    std::string base = _fixture.baseUrl();
    std::string timeout = std::to_string(kDriverTimeoutMs);
    std::string installArg = install;
    std::string window = std::to_string(windowFiles);
    char* argv[] = {&program[0], &installArg[0], &base[0], &timeout[0], &window[0], nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: stdout is sent to the file first, then stderr becomes a copy of it. The
    // other way round, stderr would go to the inherited stdout.
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.output = "cannot start " + program + ": " + std::strerror(spawned);
        return result;
    }

    int status = 0;
    // Polls about every 2 ms, so a kill at 350 ms falls on the first check at or after that time.
    // The process state is asked for first: a run that has already ended keeps its own exit status
    // and gets no signal.
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        const long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        if (done == pid) {
            result.elapsedMs = elapsed;
            break;
        }
        if ((kill && kill->kind == Kill::AfterMs && elapsed >= kill->value) || elapsed > kRunLimitMs) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.elapsedMs = elapsed;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    // This covers a SIGKILL from the loop above, run limit included, and one raised within the
    // child. A crash by another signal leaves killed false.
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    result.output = TestSupport::readFile(outputPath);
    result.trace = readTrace(tracePath, install, KillFixture::kNewVersion);
    return result;
}

void KillTrial::checkOutside(const std::string& trial, const DriverRun& run, const std::string& when,
                             TrialResult& result) const
{
    // The trace shows writes as they happened, the comparison what is left on disk; a file written
    // and removed again can show only in the first.
    for (const std::string& line : writesOutside(run.trace))
        result.differences.push_back(when + ": " + line);
    for (const std::string& line : _fixture.outsideDifferences(trial))
        result.differences.push_back(when + ": beside the installation, " + line);
}

void KillTrial::checkAfterKill(const std::string& trial, const DriverRun& run, const std::string& point,
                               TrialResult& result, bool& newVersionRecorded) const
{
    const std::string install = trial + "/install";
    const std::string when = "after the kill at " + point;
    bool exists = false;
    const std::string version = versionLine(install, exists);
    // Once version.txt names the new version, the installation must already equal the release,
    // because a later run may find nothing left to do. The flag is never cleared here, so it holds
    // over further kills.
    if (version == std::string("ver=") + KillFixture::kNewVersion) {
        newVersionRecorded = true;
        for (const std::string& line : _fixture.installDifferences(install))
            result.differences.push_back(when + ": version.txt names " + KillFixture::kNewVersion + ", but " + line);
    } else if (!exists) {
        result.differences.push_back(when + ": version.txt is missing");
    } else if (version != std::string("ver=") + KillFixture::kOldVersion) {
        // Only the exact old or new text is accepted, so an empty or half-written file is
        // reported.
        result.differences.push_back(when + ": version.txt holds \"" + version + "\"");
    }
    checkOutside(trial, run, when, result);
}

TrialResult KillTrial::run(const TrialSpec& spec) const
{
    TrialResult result;
    result.spec = spec;
    const std::string trial = _fixture.makeTrial(spec.name);
    const std::string install = trial + "/install";
    bool newVersionRecorded = false;
    DriverRun last;
    bool ended = false;
    for (std::size_t i = 0; i < spec.kills.size() && !ended; ++i) {
        last = runDriver(trial, "run" + std::to_string(i + 1), &spec.kills[i]);
        const std::string point = landing(spec.kills[i], last);
        result.point += (result.point.empty() ? "" : "; ") + point;
        if (!last.killed) {
            // It ended before its kill point: this run is the one that must finish the update.
            result.everyKillLanded = false;
            ended = true;
            break;
        }
        // Killed without a killed operation in the trace means the signal came otherwise, for
        // example at the run limit.
        if (spec.kills[i].kind == Kill::BeforeOperation && !last.trace.killedOp())
            result.differences.push_back("run " + std::to_string(i + 1) + " died otherwise: " + last.end());
        // One phase is kept per landed kill: that of the operation it hit, else of the last one
        // traced, else Check when the trace is empty.
        if (const TraceOp* op = last.trace.killedOp())
            result.phases.push_back(op->phase);
        else if (!last.trace.ops.empty())
            result.phases.push_back(last.trace.ops.back().phase);
        else
            result.phases.push_back(Phase::Check);
        checkAfterKill(trial, last, point, result, newVersionRecorded);
    }
    // If a run ended before its kill point, last already holds the finishing run and no other is
    // started.
    if (!ended)
        last = runDriver(trial, "rerun", nullptr);

    // The run that was not killed ends the update; one that finds the new version already
    // recorded (the kill came after the version file) has nothing left to do.
    const bool finished = last.exitCode == 0 || (last.exitCode == 3 && newVersionRecorded);
    if (!finished)
        result.differences.push_back("the run after the kills ended: " + last.end() + logTail(install, 4));
    for (const std::string& line : _fixture.installDifferences(install))
        result.differences.push_back("after the update: " + line);
    bool exists = false;
    if (versionLine(install, exists) != std::string("ver=") + KillFixture::kNewVersion)
        result.differences.push_back("after the update: version.txt does not name " +
                                     std::string(KillFixture::kNewVersion));
    checkOutside(trial, last, "after the update", result);
    // With an error code, a failed copy or removal does not throw and the result is still
    // returned.
    std::error_code error;
    const char* keep = std::getenv("MOSSLARK_KILL_KEEP_DIR");
    if (!result.passed() && keep && *keep) {
        // The installation, the traces and the driver's output, for a look after the run.
        fs::create_directories(std::string(keep) + "/" + spec.name, error);
        fs::copy(trial, std::string(keep) + "/" + spec.name, fs::copy_options::recursive, error);
        fs::copy(trial + ".logs", std::string(keep) + "/" + spec.name + "/logs", fs::copy_options::recursive, error);
    }
    // Keeps the disk use of long runs flat.
    fs::remove_all(trial, error);
    fs::remove_all(trial + ".logs", error);
    return result;
}

std::vector<TrialResult> runTrials(const KillFixture& fixture, const std::vector<TrialSpec>& specs, int workers)
{
    // Sized beforehand, so each thread writes its own elements without a lock and the results keep
    // the order of specs.
    std::vector<TrialResult> results(specs.size());
    std::atomic<std::size_t> next{0};
    const KillTrial trial(fixture);
    std::vector<std::thread> threads;
    for (int w = 0; w < std::max(1, workers); ++w)
        threads.emplace_back([&] {
            // next++ hands out each index once: with 3 specs and 2 workers the threads take 0, 1
            // and 2, and the values 3 and 4 end them.
            for (std::size_t i = next++; i < specs.size(); i = next++)
                results[i] = trial.run(specs[i]);
        });
    // The threads hold references to results, next and trial, so they must end before this
    // function returns.
    for (std::thread& t : threads)
        t.join();
    return results;
}

} // namespace KillPoints
