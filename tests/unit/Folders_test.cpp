/*
 * Exercises resolveFolder and listFolders on real directories made in temporary places. The first
 * turns a name relative to the coding folder into a canonical path, or into nothing when the name
 * leads outside by dots or links, is too long, or isn't an existing folder. The second walks the
 * coding folder and returns entries with relative path, name and repository mark, the folder
 * itself first, up to a limit. The FoldersTest fixture builds a new tree before each of its tests,
 * while the other tests make their own or use the file system root.
 */
#include "host/Folders.h"

#include "support/Paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace scrivlet {
// Has to be in FolderEntry's own namespace, since GoogleTest finds it by argument-dependent
// lookup; a failed comparison then shows entries as JSON.
void PrintTo(const FolderEntry& entry, std::ostream* out) { *out << entry.json().dump(); }
}  // namespace scrivlet

using namespace scrivlet;
using namespace scrivlet::testing;
namespace fs = std::filesystem;

namespace {

// coding/           the coding folder
//   app/  app/src/  plain folders
//   lib/            a folder holding a repository marker
//   notes.txt       a plain file
//   out -> ../outside,  in -> app/src   links
// outside/          beside the coding folder
class FoldersTest : public ::testing::Test {
protected:
    // Must come before root, whose initializer uses it: members are initialised in the order of
    // declaration.
    TempDir tmp;
    std::string root = tmp.file("coding");

    void SetUp() override {
        fs::create_directories(root + "/app/src");
        fs::create_directories(root + "/lib");
        // The folder really exists, so when "out/secret" is refused the reason is that it lies
        // outside, not that it is missing.
        fs::create_directories(tmp.file("outside/secret"));
        std::ofstream(root + "/notes.txt") << "x";
        // A relative link target is read from the directory holding the link, so this one leads to
        // the folder beside coding.
        fs::create_directory_symlink("../outside", root + "/out");
        fs::create_directory_symlink("app/src", root + "/in");
    }
};

}  // namespace

TEST_F(FoldersTest, ResolveConfinesToTheCodingFolder) {
    // Results are canonical, and the temporary directory may itself be reached through a link, so
    // the expected paths start from the canonical root as well.
    std::string real = fs::canonical(root).string();
    // The name with a NUL is built with its length of 5; as a plain literal it would end at the
    // NUL and become "app", which resolves.
    struct Case {
        std::string folder;
        std::optional<std::string> expected;
    } cases[] = {
        {"", real},
        {"app", real + "/app"},
        {"app/src", real + "/app/src"},
        {"app/src/", real + "/app/src"},
        {"./app//src", real + "/app/src"},
        {"app/..", real},
        {"/app", real + "/app"},  // appended, never taken as absolute
        {"in", real + "/app/src"},  // a link that stays inside
        {"..", std::nullopt},
        {"../outside", std::nullopt},
        {"app/../../outside/secret", std::nullopt},
        {"out", std::nullopt},  // a link that leads out
        {"out/secret", std::nullopt},
        {"notes.txt", std::nullopt},  // not a folder
        {"missing", std::nullopt},
        {std::string("app\0x", 5), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveFolder(root, c.folder), c.expected) << "folder " << c.folder;
}

TEST_F(FoldersTest, ResolveCountsCharactersNotBytes) {
    // 400 user-perceived characters pass, 401 do not; "é" written as e and a
    // combining accent is one character of three bytes.
    std::string accents;
    for (int i = 0; i < 80; ++i) accents += "e\xCC\x81";  // 80 characters, 240 bytes
    // The slashes count too: 80 + 1 + 80 + 1 + 238 = 400 characters, but 720 bytes. The text is
    // spread over three parts because common file systems allow 255 bytes for one name, and the
    // longest here has 240.
    std::string folder400 = accents + "/" + accents + "/" + std::string(238, 'a');
    fs::create_directories(root + "/" + folder400);
    EXPECT_TRUE(resolveFolder(root, folder400).has_value());

    std::string folder401 = folder400 + "a";
    // Created as well, so that only its length can be the reason for the refusal.
    fs::create_directories(root + "/" + folder401);
    EXPECT_FALSE(resolveFolder(root, folder401).has_value());
}

TEST_F(FoldersTest, CodingFolderReachedThroughALink) {
    fs::create_directory_symlink(root, tmp.file("alias"));
    // The alias disappears from the result, as the root is made canonical too. Comparing a
    // canonical folder with the uncanonical root would refuse everything below the link.
    EXPECT_EQ(resolveFolder(tmp.file("alias"), "app"), fs::canonical(root).string() + "/app");
    EXPECT_EQ(resolveFolder(tmp.file("alias"), ""), fs::canonical(root).string());
    EXPECT_FALSE(resolveFolder(tmp.file("alias"), "out").has_value());
}

TEST_F(FoldersTest, MissingCodingFolder) {
    EXPECT_FALSE(resolveFolder(tmp.file("nothing"), "").has_value());
    EXPECT_FALSE(resolveFolder(tmp.file("nothing"), "app").has_value());
}

// This root already ends in a slash, so a check for "root plus slash" as a prefix would look for
// "//" and refuse every subfolder.
TEST(Folders, FileSystemRootStillAllowsItsSubfolders) {
    EXPECT_EQ(resolveFolder("/", ""), "/");
    EXPECT_EQ(resolveFolder("/", "tmp"), fs::canonical("/tmp").string());
    EXPECT_EQ(resolveFolder("/", "etc/.."), "/");
    EXPECT_FALSE(resolveFolder("/", "etc/hostname").has_value());
}

TEST(Folders, ListingOrderSkippedNamesAndRepositories) {
    TempDir tmp;
    std::string root = tmp.file("Coding");
    for (const char* dir : {"b", "A", "c", "A/z", "A/Y", "A/.hidden", "A/node_modules", "A/x/deeper", "c/build",
                            "repo/.git", "repo/inner", ".config", "Pods", "dist", "DerivedData", "build"})
        fs::create_directories(root + "/" + dir);
    std::ofstream(root + "/b/.git") << "gitdir: elsewhere";  // a .git file counts too
    std::ofstream(root + "/file") << "x";
    fs::create_directory_symlink(root + "/A", root + "/linked");  // links are not folders here

    // Parents come right before their children, and names are sorted without regard to case: x, Y,
    // z, where byte order would put Y first. The walk goes two levels deep, so A/x/deeper is
    // absent, and it doesn't enter repo, so repo/inner is absent too.
    std::vector<FolderEntry> expected = {
        {"", "Coding", false},  {"A", "A", false},      {"A/x", "x", false}, {"A/Y", "Y", false},
        {"A/z", "z", false},    {"b", "b", true},       {"c", "c", false},   {"repo", "repo", true},
    };
    EXPECT_EQ(listFolders(root, 600), expected);
    EXPECT_EQ(listFolders(root, 600)[5].json(), (Json{{"path", "b"}, {"name", "b"}, {"repo", true}}));
}

TEST(Folders, ListingStopsAtTheLimit) {
    TempDir tmp;
    std::string root = tmp.file("code");
    for (const char* dir : {"one/a", "one/b", "two/a", "two/b"}) fs::create_directories(root + "/" + dir);
    // The mark on the coding folder itself doesn't stop the walk, unlike one on a folder below it.
    fs::create_directories(root + "/.git");

    auto paths = [&](size_t limit) {
        std::vector<std::string> list;
        for (const auto& entry : listFolders(root, limit)) list.push_back(entry.path);
        return list;
    };
    // The coding folder counts towards the limit, and the cut follows the listing order: one/a
    // takes the third place before two is reached.
    EXPECT_EQ(paths(3), (std::vector<std::string>{"", "one", "one/a"}));
    EXPECT_EQ(paths(1), (std::vector<std::string>{""}));
    EXPECT_EQ(paths(0), (std::vector<std::string>{""}));  // the coding folder is always there
    EXPECT_EQ(paths(100), (std::vector<std::string>{"", "one", "one/a", "one/b", "two", "two/a", "two/b"}));
    EXPECT_TRUE(listFolders(root, 1)[0].repo);

    // An unreadable or missing coding folder still gives its own entry.
    auto missing = listFolders(tmp.file("missing"), 10);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0], (FolderEntry{"", "missing", false}));
}
