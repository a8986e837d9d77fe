#include "platform/Files.h"

#include "support/DurableSteps.h"
#include "support/OddEntries.h"
#include "support/Paths.h"
#include "support/PowerCut.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace scrivlet::files;
using scrivlet::testing::OddEntries;
using scrivlet::testing::OddEntry;
using scrivlet::testing::ScopedEnv;
using scrivlet::testing::TempDir;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(umask(mask)) {}
    ~UmaskScope() { umask(old_); }

private:
    mode_t old_;
};

std::string passwdDir(const char* user) {
    struct passwd* entry = user ? getpwnam(user) : getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(PlatformFiles, MkdirsGivesEveryNewFolder0700WhateverTheUmask) {
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
        TempDir dir;
        UmaskScope scope(mask);
        const std::string deep = dir.file("a/b/c");
        mkdirs(deep);
        EXPECT_EQ(modeOf(dir.file("a")), 0700u) << std::oct << mask;
        EXPECT_EQ(modeOf(dir.file("a/b")), 0700u) << std::oct << mask;
        EXPECT_EQ(modeOf(deep), 0700u) << std::oct << mask;
        mkdirs(deep + "/");  // existing, trailing slash
    }
}

TEST(PlatformFiles, MkdirsLeavesExistingFoldersAndRefusesFiles) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("open").c_str(), 0755), 0);
    chmod(dir.file("open").c_str(), 0755);
    mkdirs(dir.file("open/inner"));
    EXPECT_EQ(modeOf(dir.file("open")), 0755u);
    EXPECT_EQ(modeOf(dir.file("open/inner")), 0700u);

    writeAtomic(dir.file("file"), "x");
    EXPECT_THROW(mkdirs(dir.file("file")), FileError);
    EXPECT_THROW(mkdirs(dir.file("file/below")), FileError);
    EXPECT_THROW(mkdirs(""), FileError);
}

TEST(PlatformFiles, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string target = dir.file("data.json");
    const std::string binary("a\0b\xFF", 4);
    writeAtomic(target, binary);
    EXPECT_EQ(readAll(target), binary);
    EXPECT_EQ(modeOf(target), 0600u);
    writeAtomic(target, "second", 0644);
    EXPECT_EQ(readAll(target), "second");
    writeAtomic(target, "");
    EXPECT_EQ(readAll(target), "");
    const std::string big(3 << 20, 'z');
    writeAtomic(target, big);
    EXPECT_EQ(readAll(target), big);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"data.json"});
}

TEST(PlatformFiles, FailedAtomicWriteRemovesItsTemporaryFile) {
    TempDir dir;
    mkdirs(dir.file("folder/inside"));
    EXPECT_THROW(writeAtomic(dir.file("folder"), "x"), FileError);
    EXPECT_TRUE(isFolder(dir.file("folder")));
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"folder"});
    EXPECT_EQ(listFolder(dir.file("folder")), std::vector<std::string>{"inside"});

    EXPECT_THROW(writeAtomic(dir.file("missing/file"), "x"), FileError);
    EXPECT_THROW(writeAtomic(dir.file("trailing/"), "x"), FileError);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"folder"});
}

TEST(PlatformFiles, AtomicWriteTemporaryNamesGiveTheirTarget) {
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {".notebook.json.tmp-0123456789ab", "notebook.json"},
        {".a.tmp-ffffffffffff", "a"},
        {"..hidden.tmp-000000000000", ".hidden"},
        {".x.tmp-y.tmp-abcdefabcdef", "x.tmp-y"},
        {".notebook.json.tmp-0123456789AB", std::nullopt},  // upper case
        {".notebook.json.tmp-0123456789a", std::nullopt},   // 11 digits
        {".notebook.json.tmp-0123456789abc", std::nullopt},  // 13 digits
        {".notebook.json.tmp-0123456789ag", std::nullopt},
        {".notebook.json.tmp_0123456789ab", std::nullopt},
        {"notebook.json.tmp-0123456789ab", std::nullopt},   // no leading dot
        {"..tmp-0123456789ab", std::nullopt},               // no base name
        {".tmp-0123456789ab", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, target] : cases) EXPECT_EQ(atomicWriteTarget(name), target) << name;
}

TEST(PlatformFiles, RemovingFilesByNameTakesOnlyPlainFilesAndFollowsNoLink) {
    TempDir dir;
    TempDir elsewhere;
    mkdirs(dir.file("folder/gone-dir"));
    writeAtomic(dir.file("folder/gone-1"), "x");
    writeAtomic(dir.file("folder/gone-2"), "x");
    writeAtomic(dir.file("folder/kept"), "x");
    writeAtomic(elsewhere.file("gone-target"), "not ours");
    ASSERT_EQ(symlink(elsewhere.file("gone-target").c_str(), dir.file("folder/gone-link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("folder").c_str(), dir.file("linked").c_str()), 0);
    const auto test = [](std::string_view name) { return name.starts_with("gone"); };

    EXPECT_EQ(removeFilesNamed(dir.file("linked"), test), 0u);
    EXPECT_EQ(removeFilesNamed(dir.file("missing"), test), 0u);
    EXPECT_EQ(removeFilesNamed(dir.file("folder/kept"), test), 0u);
    EXPECT_EQ(listFolder(dir.file("folder")).size(), 5u);

    EXPECT_EQ(removeFilesNamed(dir.file("folder"), test), 2u);
    auto left = listFolder(dir.file("folder"));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"gone-dir", "gone-link", "kept"}));
    EXPECT_EQ(readAll(elsewhere.file("gone-target")), "not ours");
}

TEST(PlatformFiles, ReadingFailsForFoldersAndMissingFiles) {
    TempDir dir;
    EXPECT_THROW(readAll(dir.path()), FileError);
    EXPECT_THROW(readAll(dir.file("missing")), FileError);
    EXPECT_EQ(readAllIfPresent(dir.file("missing")), std::nullopt);
    EXPECT_EQ(readAllIfPresent(dir.file("missing/deeper")), std::nullopt);
    EXPECT_THROW(readAllIfPresent(dir.path()), FileError);
    writeAtomic(dir.file("f"), "content");
    EXPECT_EQ(readAllIfPresent(dir.file("f")), "content");
    EXPECT_EQ(readAllIfPresent(dir.file("f/below")), std::nullopt);
}

// Only what is a regular file is opened and read, and only up to its bound.
TEST(PlatformFiles, ReadingARegularFileOnlyAndWithinItsBound) {
    TempDir dir;
    OddEntries odd;
    writeAtomic(dir.file("three"), "abc");
    writeAtomic(dir.file("empty"), "");
    mkdirs(dir.file("folder"));
    ASSERT_EQ(symlink(dir.file("three").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
    odd.place(OddEntry::fifo, dir.file("fifo"));
    odd.place(OddEntry::linkToFIFO, dir.file("to-fifo"));
    odd.place(OddEntry::unixSocket, dir.file("socket"));
    odd.place(OddEntry::linkToDevNull, dir.file("null"));
    odd.place(OddEntry::linkToDevZero, dir.file("zero"));
    struct Case {
        std::string name;
        size_t bound;
        std::optional<std::string> expected;
    } cases[] = {
        {"three", 3, "abc"},     {"three", 2, std::nullopt}, {"three", SIZE_MAX, "abc"}, {"empty", 0, ""},
        {"link", 3, "abc"},      {"dangling", 9, std::nullopt}, {"missing", 9, std::nullopt},
        {"folder", 9, std::nullopt}, {"fifo", 9, std::nullopt}, {"to-fifo", 9, std::nullopt},
        {"socket", 9, std::nullopt}, {"null", 9, std::nullopt},  {"zero", 9, std::nullopt},
        {"three/below", 9, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(readRegularFile(dir.file(c.name), c.bound), c.expected) << c.name;

    // A file that says it is empty and is not (the kernel's own files) is read
    // to its end, but never past the bound.
    auto status = readRegularFile("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
    EXPECT_EQ(readRegularFile("/proc/self/status", 16), std::nullopt);
}

TEST(PlatformFiles, ListRemoveAndKinds) {
    TempDir dir;
    mkdirs(dir.file("tree/a/b"));
    writeAtomic(dir.file("tree/a/b/file"), "x");
    writeAtomic(dir.file("tree/top"), "y");
    ASSERT_EQ(symlink(dir.file("tree/a").c_str(), dir.file("link").c_str()), 0);
    auto names = listFolder(dir.file("tree"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "top"}));
    EXPECT_TRUE(listFolder(dir.file("missing")).empty());

    EXPECT_TRUE(isFolder(dir.file("link")));
    EXPECT_FALSE(isRegularFile(dir.file("link")));
    EXPECT_TRUE(isRegularFile(dir.file("tree/top")));
    EXPECT_FALSE(isFolder(dir.file("tree/top")));

    // Removing the link must not touch what it points to.
    EXPECT_TRUE(removeAll(dir.file("link")));
    EXPECT_TRUE(exists(dir.file("tree/a/b/file")));
    EXPECT_TRUE(removeAll(dir.file("tree")));
    EXPECT_FALSE(exists(dir.file("tree")));
    EXPECT_TRUE(removeAll(dir.file("never-there")));
}

TEST(PlatformFiles, JoinUsesOneSlash) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/a", "b", "/a/b"},  {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"/a//", "//b/c", "/a/b/c"},
        {"/", "b", "/b"},     {"", "b", "b"},       {"a", "", "a"},       {"rel", "x", "rel/x"},
    };
    for (auto [left, right, expected] : cases) EXPECT_EQ(join(left, right), expected) << left << " + " << right;
}

TEST(PlatformFiles, HomeFolderPrefersAnAbsoluteHome) {
    const std::string fromDatabase = passwdDir(nullptr);
    ASSERT_FALSE(fromDatabase.empty());
    {
        ScopedEnv home("HOME", "/srv/somewhere");
        EXPECT_EQ(homeFolder(), "/srv/somewhere");
    }
    {
        ScopedEnv home("HOME", "relative/home");
        EXPECT_EQ(homeFolder(), fromDatabase);
    }
    {
        ScopedEnv home("HOME", "");
        EXPECT_EQ(homeFolder(), fromDatabase);
    }
    {
        ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(homeFolder(), fromDatabase);
    }
}

TEST(PlatformFiles, TildeExpansion) {
    ScopedEnv home("HOME", "/home/tester");
    const std::string root = passwdDir("root");
    ASSERT_FALSE(root.empty());
    const std::pair<std::string, std::string> cases[] = {
        {"~", "/home/tester"},
        {"~/", "/home/tester/"},
        {"~/notes/a.md", "/home/tester/notes/a.md"},
        {"~root", root},
        {"~root/x", root + "/x"},
        {"~no-such-user-here/x", "~no-such-user-here/x"},
        {"/abs/~/x", "/abs/~/x"},
        {"rel/~", "rel/~"},
        {"", ""},
        {"~~", "~~"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(expandTilde(input), expected) << input;
}

}  // namespace


TEST(PlatformFiles, AtomicWriteFlushesTheDataBeforeTheRenameAndTheFolderAfterIt) {
    using Step = scrivlet::testing::DurableStepRecord;
    TempDir dir;
    const std::string target = dir.file("notebook.json");
    {
        scrivlet::testing::DurableStepLog log;
        writeAtomic(target, "first");
        writeAtomic(target, "second", 0600, FolderFlush::byCaller);
        flushFolder(dir.path());
        EXPECT_EQ(log.steps(), (std::vector<Step>{
                                 {DurableStep::written, target},
                                 {DurableStep::flushedData, target},
                                 {DurableStep::renamed, target},
                                 {DurableStep::flushedFolder, dir.path()},
                                 {DurableStep::written, target},
                                 {DurableStep::flushedData, target},
                                 {DurableStep::renamed, target},
                                 {DurableStep::flushedFolder, dir.path()},
                             }));
    }
    {
        // Each new folder is flushed into its parent; existing ones cost nothing.
        scrivlet::testing::DurableStepLog log;
        mkdirs(dir.file("a/b"));
        mkdirs(dir.file("a/b"));
        EXPECT_EQ(log.steps(), (std::vector<Step>{{DurableStep::flushedFolder, dir.path()},
                                                {DurableStep::flushedFolder, dir.file("a")}}));
    }
    {
        scrivlet::testing::DurableStepLog log;
        writeAtomic(dir.file("a/b/moved.tmp"), "x", 0600, FolderFlush::byCaller);
        log.clear();
        renameDurably(dir.file("a/b/moved.tmp"), dir.file("a/b/moved"));
        EXPECT_EQ(log.steps(), (std::vector<Step>{{DurableStep::renamed, dir.file("a/b/moved")},
                                                {DurableStep::flushedFolder, dir.file("a/b")}}));
        EXPECT_EQ(readAll(dir.file("a/b/moved")), "x");
        EXPECT_THROW(renameDurably(dir.file("a/b/none"), dir.file("a/b/other")), FileError);
    }
}

TEST(PlatformFiles, AnAtomicWriteSurvivesAPowerCutWholeAndAnUnfinishedOneLeavesTheOld) {
    std::string why;
    auto fs = scrivlet::testing::LoopFileSystem::make(&why);
    if (!fs) GTEST_SKIP() << why;
    const std::string big(300 * 1024, 'n');
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal flushed" : "journal lost");
        const std::string folder = fs->file(journal ? "with-journal/notebooks/nb1" : "no-journal/notebooks/nb1");
        mkdirs(folder);
        writeAtomic(folder + "/replaced.json", "old");
        fs->cutPowerAndRemount(journal);
        writeAtomic(folder + "/replaced.json", big);
        writeAtomic(folder + "/new.json", "fresh");
        fs->cutPowerAndRemount(journal);
        EXPECT_EQ(readAllIfPresent(folder + "/replaced.json"), big);
        EXPECT_EQ(readAllIfPresent(folder + "/new.json"), std::optional<std::string>("fresh"));
    }
}
