/*
 * Drives the application updater through a scheduler moved by hand and a main loop, over a bundle
 * made in a temporary folder. Most tests go through one helper that holds these parts and counts
 * how often the updater enters its checking state. Time moves first and the loop runs after it; a
 * check that has begun is then left to settle before its outcome is read. The feeds used point at
 * a port that refuses connections, so a check ends by itself without a manifest. The remaining
 * tests cover copies that must not update, the relaunch arguments, the started mark and the folder
 * exchange.
 */
#include "app/AppUpdater.h"
#include "platform/Files.h"
#include "support/ManualScheduler.h"
#include "support/Paths.h"
#include "support/UpdateFixture.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// Nothing listens on port 1: a check fails in transport at once.
const std::map<std::string, std::string> kRefusedFeed = {{"SCRIVLET_UPDATE_FEED", "http://127.0.0.1:1/latest.json"}};

// Members are destroyed in reverse order, so the updater's pointer is let go before the scheduler,
// the loop and the folder it works with.
struct Updater {
    TempDir dir;
    MainLoop loop;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<AppUpdater> updater;
    int checks = 0;

    // A folder, when given, starts with "/" because it is added straight to the temporary path.
    explicit Updater(std::map<std::string, std::string> env = kRefusedFeed, BundleShape shape = {},
                     std::string folder = "") {
        std::string where = dir.path() + folder;
        files::mkdirs(where);
        std::string app = makeBundle(where, shape);
        updater = AppUpdater::make(false, testPlatform(loop, scheduler, app, std::move(env)));
        // Registered before a test can call start or check, so the count misses none. It captures
        // this, so the object must stay where it was made.
        updater->observe([this](UpdaterProperty p) {
            if (p == UpdaterProperty::state && updater->state() == AppUpdater::State::checking()) ++checks;
        });
    }
    // The order matters: timers that fall due may leave work on the loop, which runs only
    // afterwards.
    void advance(std::chrono::milliseconds span) {
        scheduler->advance(span);
        loop.runPending();
    }
    // Lets a check that is under way end.
    void settle() {
        // Compares the kind alone, since a check may end in more than one state.
        ASSERT_TRUE(loop.runUntil([&] { return updater->state().kind != AppUpdater::State::Kind::checking; }));
    }
};

TEST(AppUpdater, FirstCheckAfterFourSecondsWithTheFeedOverride) {
    Updater u;
    EXPECT_TRUE(u.updater->canUpdate());
    EXPECT_EQ(u.updater->summary(), "Checks for updates by itself");
    u.updater->start();
    // One millisecond short of the delay and then exactly on it, which pins the delay to 4000 ms.
    u.advance(3999ms);
    EXPECT_EQ(u.checks, 0);
    u.advance(1ms);
    EXPECT_EQ(u.checks, 1);
    u.settle();
    // A transport failure is not shown to the owner.
    EXPECT_EQ(u.updater->state(), AppUpdater::State::idle());
    EXPECT_EQ(u.updater->summary(), "Checks for updates by itself");
    // A check that failed in transport still counts as the last one made.
    EXPECT_EQ(u.updater->lastChecked(), 1'700'000'000'000);
}

TEST(AppUpdater, FirstCheckAfterFortyFiveSecondsOtherwiseThenEverySixHours) {
    Updater u(std::map<std::string, std::string>{});
    EXPECT_EQ(u.updater->feed(), "http://127.0.0.1:1/default.json");
    u.updater->start();
    u.updater->start();  // once only
    u.advance(44'999ms);
    EXPECT_EQ(u.checks, 0);
    u.advance(1ms);
    EXPECT_EQ(u.checks, 1);
    u.settle();
    // Ticks 1 to 359 do nothing; the 360th checks, counted from start.
    u.advance(359 * 60'000ms - 45'000ms);
    // The clock stood at 45 s, so adding 359 min less 45 s brings it to 359 min exactly. One more
    // minute makes 360, which is six hours.
    EXPECT_EQ(u.checks, 1);
    u.advance(60'000ms);
    EXPECT_EQ(u.checks, 2);
}

// The presence of the variable picks the short delay, while its value picks the feed; an empty
// value is present but names no feed.
TEST(AppUpdater, AnEmptyFeedOverrideStillMeansFourSecondsButTheDefaultFeed) {
    Updater u(std::map<std::string, std::string>{{"SCRIVLET_UPDATE_FEED", ""}});
    EXPECT_EQ(u.updater->feed(), "http://127.0.0.1:1/default.json");
    // The test platform sets its own default feed, so the real one is read from a live platform,
    // made with empty callbacks for this alone.
    EXPECT_EQ(UpdaterPlatform::live({}, {}, {}).defaultFeed, UpdateRules::manifestURL());
    u.updater->start();
    u.advance(4000ms);
    EXPECT_EQ(u.checks, 1);
    u.settle();
}

TEST(AppUpdater, OneCheckAtATime) {
    Updater u;
    u.updater->check();
    u.updater->check();  // finds the first under way
    // The count is already 1 although the loop has not run: check enters the checking state before
    // it returns.
    EXPECT_EQ(u.checks, 1);
    u.settle();
    u.updater->check();
    EXPECT_EQ(u.checks, 2);
    u.settle();
}

TEST(AppUpdater, CopiesThatCannotUpdateNeverCheck) {
    struct Case {
        const char* what;
        BundleShape shape;
        std::string folder;
        bool noKey = false;
    };
    BundleShape notApp;
    notApp.name = "Scrivlet";
    BundleShape buildZero;
    buildZero.build = 0;
    const Case cases[] = {
        {"translocated", {}, "/AppTranslocation/x"},
        {"not an app folder", notApp, ""},
        {"build 0", buildZero, ""},
        {"no release key", {}, "", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        MainLoop loop;
        auto scheduler = std::make_shared<ManualScheduler>();
        files::mkdirs(dir.path() + c.folder);
        auto platform = testPlatform(loop, scheduler, makeBundle(dir.path() + c.folder, c.shape), kRefusedFeed);
        // Has to come before make, which takes the platform.
        if (c.noKey) platform.publicKey = "";
        auto updater = AppUpdater::make(false, platform);
        EXPECT_FALSE(updater->canUpdate()) << c.what;
        EXPECT_EQ(updater->summary(), "Updates are off for this copy") << c.what;
        updater->start();
        updater->check();
        updater->install();
        // Shows that start set no timer, so nothing can begin a check later.
        EXPECT_EQ(scheduler->pendingCount(), 0u) << c.what;
        EXPECT_EQ(updater->state(), AppUpdater::State::idle()) << c.what;
    }
    if (::geteuid() != 0) {  // root may write anywhere
        Updater u;
        ::chmod(u.dir.path().c_str(), 0555);
        // The updater was made while the folder could be written, so the answer follows the folder
        // as it is now. The mode is put back afterwards so that the folder's contents can be
        // deleted.
        EXPECT_FALSE(u.updater->canUpdate());
        ::chmod(u.dir.path().c_str(), 0755);
    }
}

TEST(AppUpdater, ValuesReadAtCreation) {
    BundleShape shape;
    // Larger than 4294967295, so a build number cut to 32 bits would fail here.
    shape.build = 202611291605;
    shape.version = "3.1";
    Updater u(kRefusedFeed, shape);
    EXPECT_EQ(u.updater->version(), "3.1");
    EXPECT_EQ(u.updater->build(), 202611291605);
    EXPECT_EQ(u.updater->feed(), "http://127.0.0.1:1/latest.json");
    EXPECT_TRUE(u.updater->automatic());

    // No application folder at all.
    MainLoop loop;
    auto platform = testPlatform(loop, std::make_shared<ManualScheduler>(), "/nonexistent/x.app");
    // A stored choice of false has to win over the default of true seen above.
    platform.readAutomatic = [] { return std::optional<bool>(false); };
    auto bare = AppUpdater::make(false, platform);
    EXPECT_EQ(bare->version(), "dev");
    EXPECT_EQ(bare->build(), 0);
    EXPECT_FALSE(bare->automatic());

    // The sample ignores the platform: it has fixed values although the bundle path does not
    // exist, and it cannot update.
    auto sample = AppUpdater::make(true, platform);
    EXPECT_EQ(sample->version(), "0.1.0");
    EXPECT_EQ(sample->build(), 202611291605);
    EXPECT_EQ(sample->state(), AppUpdater::State::upToDate());
    EXPECT_FALSE(sample->canUpdate());
    EXPECT_EQ(sample->summary(), "Up to date");
}

TEST(AppUpdater, AnObserverRemovedWhileOthersAreToldIsNotToldAfterwards) {
    Updater u;
    std::vector<std::string> told;
    // Set only after the second observe returns, so the first observer captures it by reference.
    // From the second change on it removes an observer that is already gone, which must do no
    // harm.
    AppUpdater::ObserverID second = 0;
    u.updater->observe([&](UpdaterProperty) {
        told.push_back("first");
        u.updater->removeObserver(second);
    });
    second = u.updater->observe([&](UpdaterProperty) { told.push_back("second"); });
    u.updater->setAutomatic(false);
    u.updater->setAutomatic(true);
    EXPECT_EQ(told, (std::vector<std::string>{"first", "first"}));
}

TEST(AppUpdater, RelaunchArgumentsCarryEverySCRIVLETVariable) {
    Updater u(std::map<std::string, std::string>{{"SCRIVLET_UPDATE_FEED", "http://127.0.0.1:1/f"},
                                                 {"SCRIVLET_PORT", "9"},
                                                 {"HOME", "/h"},
                                                 {"XSCRIVLET_NOT", "1"},
                                                 {"SCRIVLET_UPDATE_STARTED", "/its/own/mark"}});
    auto args = u.updater->relaunchArguments(101);
    // Stops the test here if the list is short, since the indexes and begin() + 8 below would run
    // past its end.
    ASSERT_GE(args.size(), 8u);
    EXPECT_EQ(args[0], "-c");
    EXPECT_EQ(args[1], AppUpdater::kRelaunchScript);
    // The word after the script of "sh -c" becomes $0, so the paths start at $1, the build is $5
    // and the variables follow from $6.
    EXPECT_EQ(args[2], "sh");
    EXPECT_EQ(args[3], u.dir.path() + "/.Scrivlet-100.old.app");
    EXPECT_EQ(args[4], u.dir.path() + "/Scrivlet.app");
    EXPECT_EQ(args[5], u.dir.path() + "/.scrivlet-started-101");
    EXPECT_EQ(args[6], u.dir.path() + "/.scrivlet-refused-build");
    EXPECT_EQ(args[7], "101");
    std::set<std::string> passed(args.begin() + 8, args.end());
    // HOME and XSCRIVLET_NOT lack the prefix, and the started mark belongs to this copy alone, so
    // none of them is passed on.
    EXPECT_EQ(passed, (std::set<std::string>{"SCRIVLET_PORT=9", "SCRIVLET_UPDATE_FEED=http://127.0.0.1:1/f"}));
    EXPECT_EQ(u.updater->workFolder(101), u.dir.path() + "/.scrivlet-update-101");
}

// A copy the relaunch shell started leaves its mark once its host holds the
// data folder; a copy without a host leaves none and does nothing.
TEST(AppUpdater, TheStartedMarkNeedsAHost) {
    for (bool holds : {true, false}) {
        TempDir marks;
        const std::string mark = marks.file("started");
        Updater u({{"SCRIVLET_UPDATE_STARTED", mark}, {"SCRIVLET_UPDATE_FEED", "http://127.0.0.1:1/latest.json"}});
        // Set before start, because start is what writes the mark.
        u.updater->setIsQuiet(QuietTest{[holds] { return holds; }, [] { return true; }});
        u.updater->start();
        EXPECT_EQ(files::exists(mark), holds) << holds;
        EXPECT_EQ(u.updater->canUpdate(), holds) << holds;
        u.advance(4000ms);
        u.settle();
        EXPECT_EQ(u.checks, holds ? 1 : 0) << holds;
    }
}

TEST(AppUpdater, ExchangingTwoFoldersSwapsThemInPlace) {
    TempDir dir;
    files::mkdirs(dir.file("a/inside-a"));
    files::mkdirs(dir.file("b/inside-b/deeper"));
    // Returns 0 or an errno value, such as ENOENT further down.
    ASSERT_EQ(AppUpdater::exchangeFolders(dir.file("a"), dir.file("b")), 0);
    EXPECT_TRUE(files::exists(dir.file("a/inside-b/deeper")));
    EXPECT_TRUE(files::exists(dir.file("b/inside-a")));
    EXPECT_FALSE(files::exists(dir.file("a/inside-a")));
    EXPECT_FALSE(files::exists(dir.file("b/inside-b")));
    // With one side missing nothing moves.
    EXPECT_EQ(AppUpdater::exchangeFolders(dir.file("a"), dir.file("missing")), ENOENT);
    // The folder "a" has held inside-b since the first exchange, and the failed one must leave it
    // so.
    EXPECT_TRUE(files::exists(dir.file("a/inside-b")));
    EXPECT_FALSE(files::exists(dir.file("missing")));
}

}  // namespace
