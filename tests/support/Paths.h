#pragma once
// Where tests find the source tree, the built programs and the peer tools.

#include <string>
#include <string_view>

namespace scrivlet::testing {

std::string sourceDir();
std::string binDir();                       // the build folder's bin/
std::string peersBin(std::string_view name); // peers/node_modules/.bin/<name>, "" when not installed
std::string nodeModules();                  // peers/node_modules

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// Compares text with tests/golden/<name>; the message names the first differing byte.
// With SCRIVLET_UPDATE_GOLDEN=1 the golden file is rewritten instead.
std::string goldenMismatch(std::string_view name, std::string_view actual);

}  // namespace scrivlet::testing

#define EXPECT_GOLDEN(name, actual) \
    EXPECT_EQ(::scrivlet::testing::goldenMismatch((name), (actual)), std::string())
