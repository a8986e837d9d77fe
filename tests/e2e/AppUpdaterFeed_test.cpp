// Whole checks against a loopback server through the feed override, and installing what they stage.
#include "app/AppUpdater.h"
#include "platform/Crypto.h"
#include "platform/ErrorText.h"
#include "platform/Files.h"
#include "support/DesktopFixture.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"
#include "support/ScriptedServer.h"
#include "support/UpdateFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

using Script = ScriptedServer::Script;

struct Offer {
    std::string archive;
    std::string manifest;
    uint64_t unpackedBytes = 0;  // what its files hold once unpacked
};

uint64_t bytesUnder(const std::string& folder) {
    uint64_t total = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error)) total += it->file_size(error);
    }
    return total;
}

struct Fixture {
    TempDir dir;
    // The application's folder on a small file system, when asked for.
    std::unique_ptr<SmallDisk> disk;
    std::string noDisk;
    MainLoop loop;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::string app;
    std::map<std::string, Script> routes;  // by target
    ScriptedServer server{[this](const RecordedRequest& request) {
        std::lock_guard lock(routesMutex);
        auto it = routes.find(request.target);
        return it != routes.end() ? it->second : ScriptedServer::reply(404, "not here");
    }};
    std::mutex routesMutex;
    std::shared_ptr<AppUpdater> updater;
    std::vector<std::vector<std::string>> relaunches;
    int terminated = 0;
    bool quiet = true;

    explicit Fixture(std::function<void(UpdaterPlatform&)> adjust = {}, const char* diskSize = nullptr) {
        files::mkdirs(dir.path() + "/Applications");
        if (diskSize) disk = SmallDisk::mount(dir.path() + "/Applications", diskSize, &noDisk);
        app = makeBundle(dir.path() + "/Applications", {});
        auto platform = testPlatform(loop, scheduler, app, {{"SCRIVLET_UPDATE_FEED", server.baseURL() + "/latest.json"}});
        platform.feedTimeout = 1000ms;
        platform.archiveTimeout = 1000ms;
        platform.relaunch = [this](const std::vector<std::string>& args) { relaunches.push_back(args); };
        platform.terminate = [this] { ++terminated; };
        if (adjust) adjust(platform);
        updater = AppUpdater::make(false, platform);
        updater->setIsQuiet([this] { return quiet; });
    }
    void route(const std::string& target, Script script) {
        std::lock_guard lock(routesMutex);
        routes[target] = std::move(script);
    }
    // A sealed newer copy, zipped with whatever else edit puts beside it,
    // with its manifest pointing at /Scrivlet.zip.
    Offer offer(int64_t build = 101, const std::string& minimumSystem = "2.36",
                const std::string& key = testPrivateKey(), const std::function<void(const std::string&)>& edit = {}) {
        std::string folder = dir.path() + "/build-" + std::to_string(build) + "-" + std::to_string(counter++);
        files::mkdirs(folder);
        BundleShape shape;
        shape.build = build;
        shape.version = "1.1";
        makeBundle(folder, shape);
        if (edit) edit(folder);
        Offer o;
        o.archive = zipOf(folder, files::listFolder(folder));
        o.unpackedBytes = bytesUnder(folder);
        o.manifest = *UpdateRules::manifestFor(o.archive, "1.1", build, *splitURL(server.baseURL() + "/Scrivlet.zip"),
                                               key, minimumSystem);
        return o;
    }
    void serve(const Offer& o) {
        route("/latest.json", ScriptedServer::json(200, o.manifest));
        route("/Scrivlet.zip", ScriptedServer::reply(200, o.archive, {{"Content-Type", "application/zip"}}));
    }
    AppUpdater::State checkNow() {
        bool done = false;
        updater->check([&] { done = true; });
        EXPECT_TRUE(loop.runUntil([&] { return done; }, 20s));
        return updater->state();
    }
    std::string workFolder(int64_t build = 101) const {
        return dir.path() + "/Applications/.scrivlet-update-" + std::to_string(build);
    }
    int counter = 0;
};

TEST(AppUpdaterFeed, FeedRepliesThatAreNoOffer) {
    Fixture f;
    const std::pair<const char*, Script> cases[] = {
        {"304", ScriptedServer::reply(304, "")},
        {"500", ScriptedServer::reply(500, "oops")},
        {"HTML", ScriptedServer::reply(200, "<html><body>hello</body></html>", {{"Content-Type", "text/html"}})},
        {"16,384 bytes", ScriptedServer::json(200, std::string(16384, ' '))},
        {"same build", ScriptedServer::json(200, f.offer(100).manifest)},
    };
    for (const auto& [what, script] : cases) {
        f.route("/latest.json", script);
        EXPECT_EQ(f.checkNow(), AppUpdater::State::upToDate()) << what;
        EXPECT_EQ(f.updater->summary(), "Up to date") << what;
    }
    // The feed request names the copy.
    auto requests = f.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("User-Agent"), "Scrivlet/1.0 (100)");
    // Nothing but the feed was fetched.
    for (const auto& r : requests) EXPECT_EQ(r.target, "/latest.json");
}

TEST(AppUpdaterFeed, TransportFailuresAreNotShown) {
    Fixture f;
    f.route("/latest.json", {ScriptedServer::hold()});
    EXPECT_EQ(f.checkNow(), AppUpdater::State::idle());  // past the time-out
    EXPECT_EQ(f.updater->summary(), "Checks for updates by itself");
    EXPECT_TRUE(f.updater->lastChecked().has_value());
    f.server.release();
    f.route("/latest.json", {ScriptedServer::reset()});
    EXPECT_EQ(f.checkNow(), AppUpdater::State::idle());
    // The archive stalls.
    auto o = f.offer();
    f.route("/latest.json", ScriptedServer::json(200, o.manifest));
    f.route("/Scrivlet.zip", {ScriptedServer::hold()});
    EXPECT_EQ(f.checkNow(), AppUpdater::State::idle());
    f.server.release();
}

TEST(AppUpdaterFeed, ArchiveOutcomes) {
    Fixture f;
    auto o = f.offer();
    f.route("/latest.json", ScriptedServer::json(200, o.manifest));
    f.route("/Scrivlet.zip", ScriptedServer::reply(404, "gone"));
    EXPECT_EQ(f.checkNow(), AppUpdater::State::failed(AppUpdater::kNotDownloaded));

    // One byte too long: the download stops there and nothing is unpacked.
    f.route("/Scrivlet.zip", ScriptedServer::reply(200, o.archive + std::string(100000, 'x')));
    EXPECT_EQ(f.checkNow(), AppUpdater::State::failed(AppUpdater::kNotSigned));
    EXPECT_FALSE(files::exists(f.workFolder()));

    // Signed with another key.
    auto forged = f.offer(101, "2.36", UpdateRules::newKey().privateKey);
    f.serve(forged);
    EXPECT_EQ(f.checkNow(), AppUpdater::State::failed(AppUpdater::kNotSigned));
    EXPECT_EQ(f.updater->summary(), AppUpdater::kNotSigned);
    EXPECT_FALSE(f.updater->staged());
}

TEST(AppUpdaterFeed, RedirectsAreFollowedAndTheSignatureDecides) {
    Fixture f;
    auto o = f.offer(101, "99");  // a higher minimum system passes only through the loopback hook
    f.route("/latest.json", ScriptedServer::reply(302, "", {{"Location", "/feed/moved.json"}}));
    f.route("/feed/moved.json", ScriptedServer::json(200, o.manifest));
    f.route("/Scrivlet.zip", ScriptedServer::reply(301, "", {{"Location", "/files/Scrivlet.zip"}}));
    f.route("/files/Scrivlet.zip", ScriptedServer::reply(200, o.archive));
    f.updater->setAutomatic(false);
    EXPECT_EQ(f.checkNow(), AppUpdater::State::ready("1.1"));
    EXPECT_EQ(f.updater->summary(), "Version 1.1 is ready");
    EXPECT_EQ(f.updater->staged(), f.workFolder() + "/Scrivlet.app");
    EXPECT_EQ(f.terminated, 0);  // not automatic: waits for the owner
    // While staged, a check returns at once.
    auto before = f.server.requests().size();
    EXPECT_EQ(f.checkNow(), AppUpdater::State::ready("1.1"));
    EXPECT_EQ(f.server.requests().size(), before);

    // Without the feed override the same manifest is not an offer.
    auto m = *UpdateManifest::fromJSON(o.manifest);
    EXPECT_TRUE(f.updater->loopback(m.url));
    EXPECT_FALSE(UpdateRules::isUpdate(m, 100, UpdateRules::runningSystem()));
    MainLoop loop;
    auto bare = AppUpdater::make(false, testPlatform(loop, f.scheduler, f.app));
    EXPECT_FALSE(bare->loopback(m.url));
}

TEST(AppUpdaterFeed, InstallsWhenQuietTriedEveryMinute) {
    Fixture f;
    f.serve(f.offer());
    f.quiet = false;
    f.updater->start();
    f.scheduler->advance(4000ms);
    ASSERT_TRUE(f.loop.runUntil([&] { return f.updater->state().kind == AppUpdater::State::Kind::ready; }, 20s));
    EXPECT_EQ(f.updater->summary(), "Version 1.1 is ready. It installs when Claude is not busy.");
    f.scheduler->advance(60'000ms);
    f.loop.runPending();
    EXPECT_EQ(f.terminated, 0);
    f.quiet = true;
    f.scheduler->advance(60'000ms);
    f.loop.runPending();
    EXPECT_EQ(f.terminated, 1);
    ASSERT_EQ(f.relaunches.size(), 1u);
    EXPECT_EQ(f.relaunches[0], f.updater->relaunchArguments(101));
    // The new copy is at the bundle's place, the old one beside it for the shell to delete.
    EXPECT_NE(files::readAll(f.app + "/Contents/Info.plist").find("<string>101</string>"), std::string::npos);
    EXPECT_TRUE(files::exists(f.updater->oldCopy() + "/Contents/Info.plist"));
    EXPECT_FALSE(files::exists(f.workFolder()));
    EXPECT_FALSE(f.updater->staged());
}

TEST(AppUpdaterFeed, InstallingRemovesTheWholeWorkFolder) {
    Fixture f;
    f.updater->setAutomatic(false);
    // The archive holds more than the application.
    f.serve(f.offer(101, "2.36", testPrivateKey(), [](const std::string& folder) {
        files::writeAtomic(folder + "/Release notes.txt", "new\n", 0644);
        files::mkdirs(folder + "/Extras/More");
    }));
    ASSERT_EQ(f.checkNow(), AppUpdater::State::ready("1.1"));
    ASSERT_TRUE(files::exists(f.workFolder() + "/Extras/More"));
    f.updater->install();
    EXPECT_EQ(f.terminated, 1);
    EXPECT_NE(files::readAll(f.app + "/Contents/Info.plist").find("<string>101</string>"), std::string::npos);
    EXPECT_FALSE(files::exists(f.workFolder()));
}

TEST(AppUpdaterFeed, EachCheckRemovesTheWorkFoldersOfOtherBuilds) {
    Fixture f;
    f.updater->setAutomatic(false);
    const std::string apps = f.dir.path() + "/Applications";
    auto names = [&] {
        auto list = files::listFolder(apps);
        return std::set<std::string>(list.begin(), list.end());
    };
    auto leftOver = [&](int64_t build) {
        files::mkdirs(f.workFolder(build) + "/Scrivlet.app/Contents");
        files::writeAtomic(f.workFolder(build) + "/Scrivlet.app/Contents/Info.plist", "old", 0644);
    };
    // Builds below and at the running one, a higher one that was never installed,
    // and a link planted at a work folder's name.
    leftOver(99);
    leftOver(100);
    leftOver(102);
    const std::string outside = f.dir.path() + "/outside";
    files::mkdirs(outside);
    files::writeAtomic(outside + "/keep", "x");
    ASSERT_EQ(::symlink(outside.c_str(), f.workFolder(103).c_str()), 0);
    // Not ours: other names, and a folder of another user.
    files::mkdirs(apps + "/.scrivlet-update-x");
    files::mkdirs(apps + "/scrivlet-update-98");
    std::set<std::string> others = {"Scrivlet.app", ".scrivlet-update-x", "scrivlet-update-98"};
    if (::geteuid() == 0) {
        files::mkdirs(f.workFolder(104));
        ASSERT_EQ(::chown(f.workFolder(104).c_str(), 65534, 65534), 0);
        others.insert(".scrivlet-update-104");
    }

    // A check that finds nothing to take.
    f.route("/latest.json", ScriptedServer::reply(500, "oops"));
    ASSERT_EQ(f.checkNow(), AppUpdater::State::upToDate());
    EXPECT_EQ(names(), others);
    EXPECT_TRUE(files::exists(outside + "/keep"));

    // A copy whose seal is broken is thrown away at once; the next check
    // takes a higher build: then only the staged build's folder is left.
    leftOver(100);
    f.serve(f.offer(101, "2.36", testPrivateKey(), [](const std::string& folder) {
        files::writeAtomic(folder + "/Scrivlet.app/Contents/Info.plist",
                           files::readAll(folder + "/Scrivlet.app/Contents/Info.plist") + " ", 0644);
    }));
    ASSERT_EQ(f.checkNow(), AppUpdater::State::failed(AppUpdater::kSealBroken));
    EXPECT_FALSE(files::exists(f.workFolder(101)));
    f.serve(f.offer(102));
    ASSERT_EQ(f.checkNow(), AppUpdater::State::ready("1.1"));
    auto expected = others;
    expected.insert(".scrivlet-update-102");
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(f.updater->staged(), f.workFolder(102) + "/Scrivlet.app");
}

// The running copy's seal checker, wrapped: with the trigger file present it
// takes the staged copy away right after checking it, so moving it in fails.
void sabotageMoveIn(const std::string& app, const std::string& trigger) {
    const std::string tool = app + "/Contents/MacOS/scrivlet-seal";
    ::rename(tool.c_str(), (tool + ".real").c_str());
    files::writeAtomic(tool,
                       "#!/bin/sh\n\"$0.real\" \"$@\" || exit 1\n"
                       "if [ -e '" + trigger + "' ]; then mv \"$2\" \"$2.away\"; fi\nexit 0\n",
                       0755);
    ::chmod(tool.c_str(), 0755);
}

TEST(AppUpdaterFeed, InstallRollsBackWhenTheStagedCopyCannotMoveIn) {
    Fixture f;
    f.updater->setAutomatic(false);
    f.serve(f.offer());
    const std::string trigger = f.dir.path() + "/sabotage";
    sabotageMoveIn(f.app, trigger);
    ASSERT_EQ(f.checkNow(), AppUpdater::State::ready("1.1"));
    const std::string staged = *f.updater->staged();

    files::writeAtomic(trigger, "");
    f.updater->install();
    EXPECT_EQ(f.updater->state().kind, AppUpdater::State::Kind::failed);
    EXPECT_EQ(f.updater->state().text, std::string(AppUpdater::kNotInstalled) + errorText(ENOENT));
    EXPECT_NE(files::readAll(f.app + "/Contents/Info.plist").find("<string>100</string>"), std::string::npos);
    EXPECT_EQ(f.updater->staged(), staged);
    EXPECT_EQ(f.terminated, 0);

    // Put back, the same staged copy installs; an old copy left from before is replaced.
    ::unlink(trigger.c_str());
    ::rename((staged + ".away").c_str(), staged.c_str());
    files::mkdirs(f.updater->oldCopy() + "/stale");
    f.updater->install();
    EXPECT_EQ(f.terminated, 1);
    EXPECT_NE(files::readAll(f.app + "/Contents/Info.plist").find("<string>101</string>"), std::string::npos);
    EXPECT_FALSE(files::exists(f.updater->oldCopy() + "/stale"));
}

TEST(AppUpdaterFeed, TheSealIsCheckedAgainBeforeMovingIn) {
    Fixture f;
    f.updater->setAutomatic(false);
    f.serve(f.offer());
    ASSERT_EQ(f.checkNow(), AppUpdater::State::ready("1.1"));
    files::writeAtomic(*f.updater->staged() + "/Contents/MacOS/Scrivlet", "#!/bin/sh\necho changed\n", 0755);
    f.updater->install();
    EXPECT_EQ(f.updater->state(), AppUpdater::State::failed(AppUpdater::kSealBroken));
    EXPECT_FALSE(f.updater->staged());
    EXPECT_FALSE(files::exists(f.workFolder()));
    EXPECT_NE(files::readAll(f.app + "/Contents/Info.plist").find("<string>100</string>"), std::string::npos);
    EXPECT_EQ(f.terminated, 0);
}

TEST(AppUpdaterFeed, TheOldCopyIsPutBackWhenTheBundlePlaceIsEmpty) {
    Fixture f;
    f.updater->setAutomatic(false);
    f.serve(f.offer());
    ASSERT_EQ(f.checkNow(), AppUpdater::State::ready("1.1"));
    // An earlier attempt whose move back failed: the running copy lies only at the old copy's place.
    ASSERT_EQ(::rename(f.app.c_str(), f.updater->oldCopy().c_str()), 0);
    f.updater->install();
    EXPECT_EQ(f.terminated, 1);
    EXPECT_NE(files::readAll(f.app + "/Contents/Info.plist").find("<string>101</string>"), std::string::npos);
    // The copy that ran is the old copy again, kept for the shell.
    EXPECT_NE(files::readAll(f.updater->oldCopy() + "/Contents/Info.plist").find("<string>100</string>"),
              std::string::npos);
}

TEST(AppUpdaterFeed, AFailedUnpackOrCheckThrowsItsWorkFolderAway) {
    Fixture f;
    f.updater->setAutomatic(false);
    // Signed bytes that are no archive at all.
    const std::string junk(4096, 'j');
    Offer notAnArchive{junk, *UpdateRules::manifestFor(junk, "1.1", 101, *splitURL(f.server.baseURL() + "/Scrivlet.zip"),
                                                      testPrivateKey(), "2.36")};
    const struct {
        const char* what;
        Offer offer;
        const char* sentence;
    } cases[] = {
        {"not an archive", notAnArchive, AppUpdater::kNotUnpacked},
        {"another name", f.offer(101, "2.36", testPrivateKey(),
                                 [](const std::string& folder) {
                                     ::rename((folder + "/Scrivlet.app").c_str(), (folder + "/Other.app").c_str());
                                 }),
         AppUpdater::kNotTheApp},
        {"broken seal", f.offer(101, "2.36", testPrivateKey(),
                                [](const std::string& folder) {
                                    files::writeAtomic(folder + "/Scrivlet.app/Contents/MacOS/Scrivlet",
                                                       "#!/bin/sh\necho changed\n", 0755);
                                }),
         AppUpdater::kSealBroken},
    };
    for (const auto& c : cases) {
        f.serve(c.offer);
        EXPECT_EQ(f.checkNow(), AppUpdater::State::failed(c.sentence)) << c.what;
        EXPECT_FALSE(files::exists(f.workFolder())) << c.what;
        EXPECT_FALSE(f.updater->staged()) << c.what;
    }
}

// The application's folder on a 6 MB file system: an update that would not
// fit there beside the running copy is never downloaded.
TEST(AppUpdaterFeed, AnUpdateThatDoesNotFitIsNotDownloaded) {
    Fixture f({}, "6m");
    if (!f.disk) GTEST_SKIP() << f.noDisk;
    f.updater->setAutomatic(false);
    f.serve(f.offer());
    const uint64_t before = f.disk->freeBytes();
    for (int attempt = 0; attempt < 2; ++attempt) {  // "Check now" again does not fill it either
        EXPECT_EQ(f.checkNow(), AppUpdater::State::failed("There is not enough free disk space for the update."));
        EXPECT_EQ(f.updater->summary(), "There is not enough free disk space for the update.");
        EXPECT_FALSE(files::exists(f.workFolder()));
        EXPECT_EQ(f.disk->freeBytes(), before);
    }
    for (const auto& r : f.server.requests()) EXPECT_EQ(r.target, "/latest.json");
}

// Room said to be there, but the file system fills half way through the
// unpack: the half-unpacked copy and the archive go at once.
TEST(AppUpdaterFeed, AnUnpackThatRunsOutOfRoomFreesItAtOnce) {
    Fixture f([](UpdaterPlatform& p) { p.freeSpace = [](const std::string&) { return std::optional<uint64_t>(1ull << 40); }; },
              "6m");
    if (!f.disk) GTEST_SKIP() << f.noDisk;
    f.updater->setAutomatic(false);
    Offer o = f.offer();
    f.serve(o);
    // The archive fits, its unpacked copy does not (how well it compresses depends on the build).
    f.disk->fillUntil(o.archive.size() + o.unpackedBytes / 2);
    const uint64_t before = f.disk->freeBytes();
    EXPECT_EQ(f.checkNow(), AppUpdater::State::failed(AppUpdater::kNotUnpacked));
    EXPECT_FALSE(files::exists(f.workFolder()));
    EXPECT_EQ(f.disk->freeBytes(), before);
}

// The room asked for: the archive three times over and a margin, in the
// folder the update is unpacked in.
TEST(AppUpdaterFeed, TheRoomAnUpdateNeeds) {
    std::vector<std::string> asked;
    uint64_t figure = 0;
    Fixture f([&](UpdaterPlatform& p) {
        p.freeSpace = [&](const std::string& folder) {
            asked.push_back(folder);
            return std::optional<uint64_t>(figure);
        };
    });
    f.updater->setAutomatic(false);
    Offer o = f.offer();
    f.serve(o);
    const uint64_t needed = 3 * uint64_t(o.archive.size()) + AppUpdater::kSpaceMargin;
    figure = needed - 1;
    EXPECT_EQ(f.checkNow(), AppUpdater::State::failed(AppUpdater::kNoRoom));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], f.dir.path() + "/Applications");
    figure = needed;
    EXPECT_EQ(f.checkNow(), AppUpdater::State::ready("1.1"));
}

// A second copy of the same owner: its host could not take the data folder,
// so its updater touches nothing; the copy whose host holds it updates.
TEST(AppUpdaterFeed, OnlyTheCopyWhoseHostHoldsTheDataFolderUpdates) {
    DesktopFixture first;
    first.make();
    DesktopOptions sameOwner;
    sameOwner.environment = {{"SCRIVLET_DATA_DIR", first.root() + "/data"}};
    DesktopFixture second(sameOwner);
    second.make();
    ASSERT_TRUE(first.onMain([&] { return first.controller().hostState().isRunning(); }));
    ASSERT_EQ(second.onMain([&] { return second.controller().hostState().kind; }), HostState::Kind::failed);

    Fixture f;
    f.serve(f.offer());
    // The first copy's staged update, and an old build's folder a check would sweep.
    files::mkdirs(f.workFolder(101) + "/Scrivlet.app/Contents");
    files::mkdirs(f.workFolder(99) + "/Scrivlet.app/Contents");
    f.updater->setIsQuiet(second.onMain([&] { return second.controller().quietTest(); }));
    f.updater->start();
    f.scheduler->advance(4000ms);
    f.scheduler->advance(60'000ms);
    f.loop.runPending();
    f.checkNow();
    f.updater->install();
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_TRUE(files::exists(f.workFolder(101) + "/Scrivlet.app/Contents"));
    EXPECT_TRUE(files::exists(f.workFolder(99)));
    EXPECT_NE(files::readAll(f.app + "/Contents/Info.plist").find("<string>100</string>"), std::string::npos);
    EXPECT_EQ(f.terminated, 0);
    EXPECT_FALSE(f.updater->canUpdate());
    EXPECT_EQ(f.updater->summary(), "Updates are off for this copy");

    Fixture g;
    g.updater->setAutomatic(false);
    g.serve(g.offer());
    g.updater->setIsQuiet(first.onMain([&] { return first.controller().quietTest(); }));
    EXPECT_EQ(g.checkNow(), AppUpdater::State::ready("1.1"));
}

// The running copy's place is never empty while the update moves in.
TEST(AppUpdaterFeed, InstallingNeverLeavesTheBundlePlaceEmpty) {
    Fixture f;
    f.updater->setAutomatic(false);
    f.serve(f.offer());
    ASSERT_EQ(f.checkNow(), AppUpdater::State::ready("1.1"));
    const std::string apps = f.dir.path() + "/Applications";
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, apps.c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE), 0);
    f.updater->install();
    ASSERT_EQ(f.terminated, 1);
    std::vector<uint32_t> bundleEvents;  // what happened to the name "Scrivlet.app", in order
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->len > 0 && std::string(event->name) == "Scrivlet.app") bundleEvents.push_back(event->mask);
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(fd);
    // The kernel reports an exchange as two moves, the incoming copy's
    // first; moving the running copy out of the way first shows as its
    // leaving before anything arrives.
    ASSERT_FALSE(bundleEvents.empty());
    EXPECT_TRUE(bundleEvents.front() & IN_MOVED_TO) << "first event on the bundle's name: " << std::hex
                                                   << bundleEvents.front();
    EXPECT_NE(files::readAll(f.app + "/Contents/Info.plist").find("<string>101</string>"), std::string::npos);
    EXPECT_NE(files::readAll(f.updater->oldCopy() + "/Contents/Info.plist").find("<string>100</string>"),
              std::string::npos);
    EXPECT_FALSE(files::exists(f.workFolder()));
}

// The relaunch shell put this copy back after build 101 could not start: it
// says so, leaves that build, and still takes a higher one.
TEST(AppUpdaterFeed, ABuildThatCouldNotStartIsNotTakenAgain) {
    Fixture f([](UpdaterPlatform& p) {
        const std::string apps = p.executablePath.substr(0, p.executablePath.find("/Scrivlet.app/"));
        files::writeAtomic(apps + "/.scrivlet-refused-build", "101\n", 0644);
    });
    f.updater->setAutomatic(false);
    const std::string sentence = "The update could not start on this computer.";
    EXPECT_EQ(f.updater->summary(), sentence);
    f.serve(f.offer(101));
    EXPECT_EQ(f.checkNow(), AppUpdater::State::failed(sentence));
    for (const auto& r : f.server.requests()) EXPECT_EQ(r.target, "/latest.json");
    EXPECT_EQ(f.updater->version(), "1.0");
    f.serve(f.offer(102));
    EXPECT_EQ(f.checkNow(), AppUpdater::State::ready("1.1"));
}

}  // namespace
