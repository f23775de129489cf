#pragma once
// A host never shows its user what a plug-in writes to standard output,
// standard error or the system log. The host stand-in moves all of it into a
// log file and keeps the terminal for what the host itself says.
#include <cstdio>
#include <string>

namespace qvhost {

// "velmora-host-UID.log" in the user's private temporary folder; empty when
// there is none.
std::string defaultDiagnosticsLog();

class DiagnosticsLog {
public:
    // Creates the log anew (a new file renamed over any old one, so a link
    // planted at that name is replaced, never followed) and points standard
    // output and standard error at it; the log is locked while the process
    // runs. Throws HostError. With freshNameIfRefused, for a name every run
    // shares: a log that another run still writes is never replaced, and a
    // log that cannot be made at path (that run's, or another user's file
    // there, say) is made under a fresh unique name in the same folder.
    explicit DiagnosticsLog(const std::string& path, bool freshNameIfRefused = false);
    // Stays in effect until the process ends: threads the effect leaves
    // running may still write.
    DiagnosticsLog(const DiagnosticsLog&) = delete;
    DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

    // Where the log is.
    const std::string& path() const { return path_; }
    // Why it is not at the name asked for; empty when it is.
    const std::string& refusal() const { return refusal_; }
    // The terminal's standard output and standard error, for the host's own words.
    std::FILE* terminalOut() const { return out_; }
    std::FILE* terminalErr() const { return err_; }

private:
    std::string path_;
    std::string refusal_;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
};

}  // namespace qvhost
