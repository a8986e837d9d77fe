// Unpacking with the real bsdtar and installing, against crafted archives.
#include "app/AppUpdater.h"
#include "app/tools/Seal.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "support/ChildProgram.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"
#include "support/UpdateFixture.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// Builds application bundles and ZIP archives in a temporary folder, hands them to
// AppUpdater::unpack, and checks what is left on disk or which sentence the thrown Problem
// carries. The fixture holds an installed bundle in an Applications folder and an updater made for
// it. Archives come by two routes: a bundle is written out, perhaps edited, and zipped, or the ZIP
// bytes are put together by hand when names or links must lead elsewhere. The staged copy is
// looked for beside the installed bundle, in a folder whose name ends in the build number, so the
// manifest's build and that path have to agree.
struct Running {
    // Declared first and so destroyed last: the updater's reference goes before the scheduler, the
    // loop and the folder it was set up with.
    TempDir dir;
    MainLoop loop;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::string app;
    std::shared_ptr<AppUpdater> updater;
    int terminated = 0;
    Running() {
        files::mkdirs(dir.path() + "/Applications");
        app = makeBundle(dir.path() + "/Applications", {});
        auto platform = testPlatform(loop, scheduler, app);
        // The callback keeps a pointer to this object, so a Running must stay where it was built
        // for as long as the updater can call it.
        platform.terminate = [this] { ++terminated; };
        updater = AppUpdater::make(false, platform);
    }
    // The default build is the one build(101) puts into a bundle, so offer and archive differ only
    // where a test asks for it.
    UpdateManifest manifest(int64_t build = 101) {
        UpdateManifest m;
        m.version = "1.1";
        m.build = build;
        return m;
    }
    // The sentence of a failed unpack, "" when it succeeded.
    std::string unpackFailure(const std::string& archive, int64_t build = 101) {
        // Only a Problem is turned into a sentence. Another exception escapes and fails the test,
        // so it cannot pass for an expected refusal.
        try {
            updater->unpack(archive, manifest(build));
            return "";
        } catch (const AppUpdater::Problem& problem) {
            return problem.text();
        }
    }
};

// A newer copy in its own folder, changed by edit before it is zipped.
std::string newerArchive(const std::string& root, BundleShape shape, const std::function<void(const std::string&)>& edit = {},
                         std::vector<std::string> entries = {"Scrivlet.app"}) {
    // The number keeps archives made under one root in separate folders, so that a file added for
    // one case does not end up in another's archive.
    std::string folder = root + "/src-" + std::to_string(::rand());
    files::mkdirs(folder);
    std::string app = makeBundle(folder, shape);
    // The bundle is already sealed here, unless its shape says otherwise, so whatever edit changes
    // no longer agrees with the seal.
    if (edit) edit(app);
    // Entries are named relative to the folder. A shape with another bundle name therefore needs
    // its own list, as the Other.app case passes.
    return zipOf(folder, entries);
}

BundleShape build(int64_t n) {
    BundleShape shape;
    shape.build = n;
    shape.version = "1.1";
    return shape;
}

TEST(AppUpdaterUnpack, AGoodArchiveIsStagedBesideTheBundle) {
    Running r;
    // A link planted at the work folder's name is removed, never followed.
    files::mkdirs(r.dir.path() + "/elsewhere");
    // The link points at a folder that exists, so anything unpacked through it would show up
    // there; the empty listing below proves nothing did.
    ASSERT_EQ(::symlink((r.dir.path() + "/elsewhere").c_str(), (r.dir.path() + "/Applications/.scrivlet-update-101").c_str()), 0);
    std::string staged = r.updater->unpack(newerArchive(r.dir.path(), build(101)), r.manifest());
    EXPECT_EQ(staged, r.dir.path() + "/Applications/.scrivlet-update-101/Scrivlet.app");
    struct stat info {};
    // lstat looks at the name itself. stat would follow a surviving link and report the folder
    // behind it.
    ASSERT_EQ(::lstat((r.dir.path() + "/Applications/.scrivlet-update-101").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(files::exists(r.dir.path() + "/Applications/.scrivlet-update-101/update.zip"));
    EXPECT_TRUE(files::listFolder(r.dir.path() + "/elsewhere").empty());
    // A second unpack of the same build starts from an empty folder.
    files::writeAtomic(r.dir.path() + "/Applications/.scrivlet-update-101/leftover", "x");
    r.updater->unpack(newerArchive(r.dir.path(), build(101)), r.manifest());
    EXPECT_FALSE(files::exists(r.dir.path() + "/Applications/.scrivlet-update-101/leftover"));
}

// The desktop's owner is not root and may keep a strict umask. Runs work in a
// child as that owner: as root, uid and gid 65534 with umask 027; as another
// user, that user with umask 027. The child's answer comes back through a pipe.
constexpr uid_t kOwner = 65534;
// Assertions made inside work would be recorded in the child and lost with it, so work has to
// report through the string it returns.
std::string asOwnerWithStrictUmask(const std::function<std::string()>& work) {
    int ends[2];
    // A failed setup comes back as an ordinary answer, which then fails the caller's comparison
    // and shows up in its message.
    if (::pipe(ends) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child < 0) return "no fork";
    // The child leaves through _exit. Returning instead would run the rest of the tests twice and
    // destroy a second copy of the fixture the parent still uses.
    if (child == 0) {
        ::close(ends[0]);
        std::string answer;
        // The order matters: once the uid is given up, the process may no longer change its groups
        // or gid. The last check catches a change of user that did not take effect.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kOwner) != 0 || ::setuid(kOwner) != 0 || ::geteuid() == 0)) {
            answer = "could not become uid 65534";
        } else {
            ::umask(027);
            try {
                answer = work();
            } catch (const std::exception& error) {
                answer = error.what();
            }
        }
        // A pipe may take only part of the answer at a time, so each round goes on from the bytes
        // already written.
        for (size_t done = 0; done < answer.size();) {
            ssize_t n = ::write(ends[1], answer.data() + done, answer.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string answer;
    char buffer[4096];
    // Reads until the child's end closes, which works only because the parent has closed its own
    // writing end. Reading comes before waitpid: a child with more to say than the pipe holds
    // would otherwise block in write while the parent waits for it.
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Without this a crash in the child would look like an empty or shortened answer.
    if (!WIFEXITED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
    return answer;
}

// Gives the permissions as four octal digits, of a link itself and not its target. The mask drops
// the file type and keeps the setuid, setgid and sticky bits: 0100755 becomes "0755".
std::string modeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
    return mode;
}

// Umask 027 would turn a 0755 program into 0750 and a 0644 file into 0640, so the exact modes
// below show that the archive's own were restored.
TEST(AppUpdaterUnpack, AStrictUmaskLeavesTheArchiveModesAndTheSeal) {
    Running r;
    const std::string apps = r.dir.path() + "/Applications";
    // Built before the fork and under the usual umask, so that only the unpacking meets the strict
    // one.
    const std::string archive = newerArchive(r.dir.path(), build(101));
    if (::geteuid() == 0) {
        // The owner's folder of applications; the rest only readable.
        ASSERT_EQ(::chmod(r.dir.path().c_str(), 0755), 0);
        // Only the folder itself changes hands. That is enough for the child to create the work
        // folder in it.
        ASSERT_EQ(::chown(apps.c_str(), kOwner, kOwner), 0);
    }
    // The child works on its own copy of the fixture's memory; the parent sees the result only
    // through this string and the files on disk.
    std::string answer = asOwnerWithStrictUmask([&]() -> std::string {
        try {
            r.updater->unpack(archive, r.manifest());
            return "staged";
        } catch (const AppUpdater::Problem& problem) {
            return problem.text();
        }
    });
    EXPECT_EQ(answer, "staged");
    const std::string staged = apps + "/.scrivlet-update-101/Scrivlet.app";
    EXPECT_EQ(modeOf(staged + "/Contents/MacOS/Scrivlet"), "0755");
    EXPECT_EQ(modeOf(staged + "/Contents/Info.plist"), "0644");
    EXPECT_EQ(modeOf(staged + "/Contents"), "0755");
}

TEST(AppUpdaterUnpack, OwnersAreNeverTakenFromTheArchive) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root could take an archive's owners";
    Running r;
    // A copy whose files belong to another user when it is zipped.
    const std::string folder = r.dir.path() + "/foreign";
    files::mkdirs(folder);
    const std::string source = makeBundle(folder, build(101));
    // Has to come before zipping, so that the archive can record the foreign uid and gid.
    ASSERT_EQ(runProgram({"/bin/chown", "-R", "65534:65534", source}).exitCode, 0);
    r.updater->unpack(zipOf(folder, {"Scrivlet.app"}), r.manifest());
    const std::string staged = r.dir.path() + "/Applications/.scrivlet-update-101/Scrivlet.app";
    // The empty entry stands for the bundle folder itself, so folders and files are both covered.
    for (const char* entry : {"", "/Contents", "/Contents/Info.plist", "/Contents/MacOS/Scrivlet"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((staged + entry).c_str(), &info), 0) << entry;
        EXPECT_EQ(info.st_uid, 0u) << entry;
        EXPECT_EQ(info.st_gid, 0u) << entry;
    }
}

TEST(AppUpdaterUnpack, FailuresAndTheirSentences) {
    Running r;
    const std::string root = r.dir.path();
    auto edited = [&](const std::function<void(const std::string&)>& edit) {
        return newerArchive(root, build(101), edit);
    };
    // Each shape departs from a good build 101 in one respect, so the refusal can be put down to
    // that alone.
    BundleShape renamed = build(101);
    renamed.name = "Other.app";
    BundleShape lower = build(100);
    BundleShape otherId = build(101);
    otherId.identifier = "com.example.other";
    BundleShape noId = build(101);
    noId.identifier.reset();
    BundleShape noProgram = build(101);
    noProgram.withExecutable = false;
    BundleShape unsealed = build(101);
    unsealed.sealed = false;

    const std::pair<std::string, std::string> cases[] = {
        {"another top-level name", newerArchive(root, renamed, {}, {"Other.app"})},
        {"a lower CFBundleVersion", newerArchive(root, lower)},
        {"another identifier", newerArchive(root, otherId)},
        {"no identifier", newerArchive(root, noId)},
        {"a missing executable", newerArchive(root, noProgram)},
        {"an unsealed copy", newerArchive(root, unsealed)},
        {"a changed file", edited([](const std::string& app) {
             // One space at the end leaves the property list readable but changes its bytes, so it
             // is the seal that refuses the copy and not the identity checks.
             files::writeAtomic(app + "/Contents/Info.plist", files::readAll(app + "/Contents/Info.plist") + " ", 0644);
         })},
        {"an extra file", edited([](const std::string& app) { files::writeAtomic(app + "/Contents/extra", "x", 0644); })},
        {"a changed mode", edited([](const std::string& app) { ::chmod((app + "/Contents/MacOS/Scrivlet").c_str(), 0777); })},
        {"a lone link leading out", edited([](const std::string& app) {
             // A failing ASSERT leaves only this lambda; the archive is still zipped and the case
             // still runs.
             ASSERT_EQ(::symlink("/etc", (app + "/Contents/Resources").c_str()), 0);
         })},
        {"a seal by another key", edited([](const std::string& app) {
             // Sealed again with a key made on the spot: the contents agree with the seal and only
             // the key is wrong.
             ASSERT_FALSE(seal::write(app, UpdateRules::newKey().privateKey));
         })},
        {"not a ZIP at all", std::string("this is not an archive")},
    };
    const std::map<std::string, std::string> expected = {
        {"another top-level name", AppUpdater::kNotTheApp},  {"a lower CFBundleVersion", AppUpdater::kNotTheApp},
        {"another identifier", AppUpdater::kNotTheApp},      {"no identifier", AppUpdater::kNotTheApp},
        {"a missing executable", AppUpdater::kNotTheApp},    {"an unsealed copy", AppUpdater::kSealBroken},
        {"a changed file", AppUpdater::kSealBroken},         {"an extra file", AppUpdater::kSealBroken},
        {"a changed mode", AppUpdater::kSealBroken},         {"a lone link leading out", AppUpdater::kSealBroken},
        {"a seal by another key", AppUpdater::kSealBroken},  {"not a ZIP at all", AppUpdater::kNotUnpacked},
    };
    // at() throws for a label that has no expected sentence, so a case added to one table alone
    // cannot pass unnoticed.
    for (const auto& [what, archive] : cases) EXPECT_EQ(r.unpackFailure(archive), expected.at(what)) << what;
    // A failed unpack throws its work folder away at once.
    EXPECT_EQ(r.unpackFailure(newerArchive(root, unsealed)), AppUpdater::kSealBroken);
    EXPECT_FALSE(files::exists(root + "/Applications/.scrivlet-update-101"));
}

// An archive written by hand, so its names can be anything bsdtar would never write.
struct ZipEntry {
    std::string name;
    std::string data;  // a link's target for a link
    bool link = false;
    // The type bits belong to the value: 0100000 marks a regular file, so an executable is given
    // as 0100755 and not as 0755.
    uint32_t mode = 0100644;  // of a file
};
// Writes each entry uncompressed as local header, name and data, while gathering the matching
// central records in a second string that goes at the end. Names are written as given, without any
// check. Sizes and offsets have 32 bits and the entry count 16, which is plenty for small test
// archives.
std::string storedZip(const std::vector<ZipEntry>& entries) {
    auto le16 = [](std::string& s, uint32_t v) { s.push_back(char(v & 255)); s.push_back(char((v >> 8) & 255)); };
    // Low half first: 0x04034b50 comes out as the bytes 50 4b 03 04, the "PK" signature of a local
    // header.
    auto le32 = [&](std::string& s, uint32_t v) { le16(s, v & 0xFFFF); le16(s, v >> 16); };
    std::string out, central;
    for (const auto& e : entries) {
        uint32_t crc = 0xFFFFFFFF;
        for (unsigned char c : e.data) {
            crc ^= c;
            // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is mixed in without a branch. Empty data ends with a checksum of 0.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
        crc ^= 0xFFFFFFFF;
        const auto size = uint32_t(e.data.size());
        const auto nameSize = uint16_t(e.name.size());
        // Taken before the local header is written, since the central record must point at its
        // start. The header has 30 bytes, so after an entry with a 12 byte name and 1 byte of data
        // the next one starts at 43.
        uint32_t offset = uint32_t(out.size());
        le32(out, 0x04034b50); le16(out, 20); le16(out, 0); le16(out, 0); le16(out, 0); le16(out, 0);
        le32(out, crc); le32(out, size); le32(out, size); le16(out, nameSize); le16(out, 0);
        out += e.name + e.data;
        // The high byte 3 in 0x031E says the entry was made on Unix, which is what lets a reader
        // take the mode written below as a Unix one.
        le32(central, 0x02014b50); le16(central, 0x031E); le16(central, 20); le16(central, 0); le16(central, 0);
        le16(central, 0); le16(central, 0); le32(central, crc); le32(central, size); le32(central, size);
        le16(central, nameSize); le16(central, 0); le16(central, 0); le16(central, 0); le16(central, 0);
        // The Unix mode sits in the upper 16 bits. A link's 0120777 is 0xA1FF and is written as
        // 0xA1FF0000.
        le32(central, (e.link ? 0120777u : e.mode) << 16); le32(central, offset);
        central += e.name;
    }
    uint32_t centralOffset = uint32_t(out.size());
    out += central;
    le32(out, 0x06054b50); le16(out, 0); le16(out, 0); le16(out, uint16_t(entries.size()));
    le16(out, uint16_t(entries.size())); le32(out, uint32_t(central.size())); le32(out, centralOffset); le16(out, 0);
    return out;
}

TEST(AppUpdaterUnpack, NamesThatLeadOutOfTheWorkFolder) {
    Running r;
    const std::string root = r.dir.path();
    const std::string work = root + "/Applications/.scrivlet-update-101";
    const std::string outside = root + "/outside";
    files::mkdirs(outside);
    // "../" is refused by bsdtar outright.
    EXPECT_EQ(r.unpackFailure(storedZip({{"../outside/a", "x"}})), AppUpdater::kNotUnpacked);
    // Seen from the work folder, the first ".." only undoes Scrivlet.app; the other two climb past
    // the work folder and Applications to the root, where outside lies.
    EXPECT_EQ(r.unpackFailure(storedZip({{"Scrivlet.app/../../../outside/a", "x"}})), AppUpdater::kNotUnpacked);
    // An absolute name is written inside the work folder (thrown away with it), never at its place.
    EXPECT_EQ(r.unpackFailure(storedZip({{outside + "/b", "x"}})), AppUpdater::kNotTheApp);
    EXPECT_FALSE(files::exists(outside + "/b"));
    EXPECT_FALSE(files::exists(work));
    // A link leading out, then a file written through it: refused.
    EXPECT_EQ(r.unpackFailure(storedZip({{"Scrivlet.app", outside, true}, {"Scrivlet.app/Contents/Info.plist", "x"}})),
              AppUpdater::kNotUnpacked);
    // The same step one level down: the first part of the path is harmless here and only Contents
    // is a link.
    EXPECT_EQ(r.unpackFailure(storedZip({{"Scrivlet.app/Contents", outside, true},
                                         {"Scrivlet.app/Contents/Info.plist", "x"}})),
              AppUpdater::kNotUnpacked);
    // Covers every archive above, and must stay ahead of makeBundle, which fills this folder.
    EXPECT_TRUE(files::listFolder(outside).empty());
    // The application, or its Contents, a link to a good sealed copy of the
    // offered build outside: the information is not read through the link.
    makeBundle(outside, build(101));
    // Nothing is written through the link this time, so unpacking itself succeeds and the refusal
    // comes from the look at the staged copy.
    EXPECT_EQ(r.unpackFailure(storedZip({{"Scrivlet.app", outside + "/Scrivlet.app", true}})), AppUpdater::kNotTheApp);
    EXPECT_EQ(r.unpackFailure(storedZip({{"Scrivlet.app/Contents", outside + "/Scrivlet.app/Contents", true}})),
              AppUpdater::kNotTheApp);
    // The program is supplied as a real executable file, so a missing one cannot be the reason for
    // the refusal; only the linked Info.plist is left.
    EXPECT_EQ(r.unpackFailure(storedZip({{"Scrivlet.app/Contents/Info.plist", outside + "/Scrivlet.app/Contents/Info.plist", true},
                                         {"Scrivlet.app/Contents/MacOS/Scrivlet", "#!/bin/sh\n", false, 0100755}})),
              AppUpdater::kNotTheApp);
}

}  // namespace
