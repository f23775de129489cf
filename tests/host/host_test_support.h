#pragma once
// Shared by the host stand-in's tests: where the host and bundle are, test
// images, and running the host as a child process under the test root.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics_log.h"
#include "paths.h"
#include "target_program.h"
#include "test_image.h"
#include "test_files.h"

namespace hosttest {

inline std::string bundlePath() { return QV_TEST_BUNDLE; }
inline std::string hostPath() { return QV_TEST_HOST; }

struct ProcessResult {
    int exitCode = -1;
    std::string out, err;
    std::string log;  // the diagnostics log at its default place, if there is one
    long peakKilobytes = 0;  // the child's largest resident set
};

// Starts the host with args; the child inherits QV_TEST_ROOT (TempRoot sets
// it) plus any extra "NAME=value" entries. With oneTerminal, standard output
// and standard error are one file, as on a terminal. A launcher (a program
// by its full path and its words) runs the host. finishHost waits for it.
inline pid_t startHost(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                       const std::vector<std::string>& extraEnv = {}, bool oneTerminal = false,
                       const std::vector<std::string>& launcher = {}) {
    const auto outFile = scratch / "host.out", errFile = scratch / "host.err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = oneTerminal ? o : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        for (const auto& kv : extraEnv) putenv(const_cast<char*>(kv.c_str()));
        std::vector<std::string> command = launcher;
        for (const std::string& word : qv::test::targetProgramCommand(hostPath())) command.push_back(word);
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Out holds both streams in order when the host was started with oneTerminal.
inline ProcessResult finishHost(pid_t pid, const std::filesystem::path& scratch, bool oneTerminal = false) {
    ProcessResult r;
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peakKilobytes = usage.ru_maxrss;
    r.out = qv::test::readFile(scratch / "host.out");
    if (!oneTerminal) r.err = qv::test::readFile(scratch / "host.err");
    if (std::filesystem::is_regular_file(qvhost::defaultDiagnosticsLog()))
        r.log = qv::test::readFile(qvhost::defaultDiagnosticsLog());
    return r;
}

// Runs the host with args to its end (see startHost).
inline ProcessResult runHost(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                             const std::vector<std::string>& extraEnv = {}, bool oneTerminal = false) {
    return finishHost(startHost(args, scratch, extraEnv, oneTerminal), scratch, oneTerminal);
}

}  // namespace hosttest
