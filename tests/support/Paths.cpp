/*
 * Gives tests their fixed folders from macros set at build time, a temporary folder that lives as
 * long as its TempDir, and a comparison of text with golden files.
 */
#include "support/Paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace scrivlet::testing {

std::string sourceDir() { return SCRIVLET_SOURCE_DIR; }
std::string binDir() { return SCRIVLET_BIN_DIR; }
std::string nodeModules() { return sourceDir() + "/peers/node_modules"; }

std::string peersBin(std::string_view name) {
    std::string path = nodeModules() + "/.bin/" + std::string(name);
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset. mkdtemp() writes the chosen name over the
    // six X's in place, so pattern is the real path only after the call.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/scrivlet-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all() reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string goldenMismatch(std::string_view name, std::string_view actual) {
    std::string path = sourceDir() + "/tests/golden/" + std::string(name);
    if (const char* update = std::getenv("SCRIVLET_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return "missing golden file " + path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string expected = buffer.str();
    size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
    // For "abc" against "abcd" the loop stops at 3 with only one text used up, so a difference at
    // byte 3 is reported.
    if (i == expected.size() && i == actual.size()) return {};
    auto around = [](std::string_view s, size_t at) {
        // A difference at byte 50 shows bytes 30 to 69. at is never past the end of either text,
        // so substr() cannot throw.
        size_t from = at > 20 ? at - 20 : 0;
        return std::string(s.substr(from, 40));
    };
    std::ostringstream out;
    out << name << ": first difference at byte " << i << " (expected " << expected.size()
        << " bytes, got " << actual.size() << ")\n  expected: \"" << around(expected, i)
        << "\"\n  actual:   \"" << around(actual, i) << "\"";
    return out.str();
}

}  // namespace scrivlet::testing
