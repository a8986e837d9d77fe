/*
 * Lets a test hand a scenario to fake-claude and read back what each run recorded, and tells when
 * a process has ended. The stage keeps both in one temporary folder; runs are numbered from 1,
 * each with its own run-N folder, and a run counts once its args file can be opened.
 */
#pragma once
// Scenario files and records of the build's fake-claude (see tests/tools/fake-claude.cpp).

#include "support/Paths.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace scrivlet::testing {

// Gone, or a zombie nobody has reaped yet (a container's first process may never reap).
inline bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only asks about the process.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the name in brackets, and the name may itself hold a bracket, so
    // the last one counts: in "42 (a) b) Z 1" the letter two places on is Z. If the process
    // vanished since the check above, the line is empty and no bracket is found, which also means
    // gone.
    size_t close = line.rfind(')');
    return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

// Waits on real time for a process to be gone.
inline bool waitUntilGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!processGone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string fakeClaudePath() { return binDir() + "/fake-claude"; }

// A file that cannot be opened reads as "".
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The stream is a temporary, so the file is closed before the function returns.
inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One folder holding a scenario and the records of every run.
class FakeClaudeStage {
public:
    FakeClaudeStage() : scenario_(dir_.file("scenario")), records_(dir_.file("runs")) {}

    const std::string& folder() const { return dir_.path(); }
    const std::string& scenarioPath() const { return scenario_; }
    const std::string& recordsPath() const { return records_; }
    void setScenario(const std::string& text) const { writeText(scenario_, text); }

    std::string runFile(int run, const std::string& name) const {
        return records_ + "/run-" + std::to_string(run) + "/" + name;
    }
    bool ran(int run) const { return std::ifstream(runFile(run, "args")).good(); }
    // Each argument ends with a NUL, so "-p\0hi\0" gives {"-p", "hi"} and empty arguments survive.
    // Bytes after the last NUL are left out.
    std::vector<std::string> arguments(int run) const {
        std::string raw = readText(runFile(run, "args"));
        std::vector<std::string> list;
        size_t start = 0;
        for (size_t i = 0; i < raw.size(); ++i)
            if (raw[i] == '\0') {
                list.push_back(raw.substr(start, i - start));
                start = i + 1;
            }
        return list;
    }
    std::string record(int run, const std::string& name) const { return readText(runFile(run, name)); }
    // Stops at the first number without a record: with runs 1, 2 and 4 it gives 2.
    int runCount() const {
        int n = 0;
        while (ran(n + 1)) ++n;
        return n;
    }

private:
    TempDir dir_;
    std::string scenario_;
    std::string records_;
};

}  // namespace scrivlet::testing
