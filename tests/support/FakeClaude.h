#pragma once
// Scenario files and records of build/bin/fake-claude (see tests/tools/fake-claude.cpp).

#include "support/Paths.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace scrivlet::testing {

inline std::string fakeClaudePath() { return binDir() + "/fake-claude"; }

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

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
