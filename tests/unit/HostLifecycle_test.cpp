// Building, starting, tidying, stopping and releasing the host object.

#include "host/Host.h"
#include "kit/Handwriting.h"
#include "platform/Files.h"
#include "support/ChildProgram.h"
#include "support/FakeGlyphs.h"
#include "support/HostHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// Takes a host through building, starting, daily tidying, stopping and release, mostly inside the
// test process. make() builds it over a temporary data folder with a hand-driven scheduler and
// clock, and tests that need an earlier run's rows write them through a Store that is closed
// before the host is built. sync() runs a function on the host's queue and waits for its result,
// so an empty sync also lets work queued before it have its turn. Time has two halves that move
// separately: the clock decides how old rows are, the scheduler decides when timers fire.
constexpr int64_t kDay = 86'400'000;

// A listening socket on a free loopback port, held for the test.
struct BusyPort {
    int fd = -1;
    // Stays 0 when the second constructor could not take the port it was asked for, so a test has
    // to compare it before relying on the port being busy.
    uint16_t port = 0;
    BusyPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address still has port 0 here, which lets the kernel pick a free one; getsockname
        // below reads back which it chose.
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd, 1);
        socklen_t size = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
        port = ntohs(addr.sin_port);
    }
    explicit BusyPort(uint16_t wanted) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(wanted);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes = 1;
        // Connections just closed by the host can linger on the port in TIME_WAIT, and on Linux a
        // plain bind would then fail. The option lets this socket take the port straight after the
        // host has let go of it.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0) port = wanted;
    }
    ~BusyPort() { close(fd); }
};

// Gathers what a host logs. The mutex is there because lines can arrive from the host's queue
// while the test's own thread reads them.
struct Logs {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The returned function keeps a bare pointer to this object, so the Logs must outlive the
    // hosts that were given it.
    LogFunction function() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    // Copies under the lock, so callers can loop over the lines while a host goes on logging.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
    // Matches the start of a line only, so a word in the middle of a line does not count.
    bool contains(std::string_view prefix) {
        for (const auto& line : snapshot())
            if (line.starts_with(prefix)) return true;
        return false;
    }
};

// Holds what a host is built from, but no host: a test can change settings or write rows first,
// and call make() more than once over the same folder.
struct LifecycleFixture : ::testing::Test {
    TempDir dir;
    // Port 0 asks for any free port. The paths come from dir, which therefore has to stay declared
    // above this member.
    HostSettings settings{dir.file("data"), dir.file("coding"), 0};
    // Timers fire only when a test calls advance(), which the tests do inside sync() so that the
    // timer work runs on the host's queue.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    // Milliseconds, a thousand days in, so that taking off the 40 or 200 days the tests use still
    // leaves a positive time.
    int64_t clock = 1'000 * kDay;
    Logs logs;

    LifecycleFixture() { files::mkdirs(settings.codingRoot); }

    std::shared_ptr<ScrivletHost> make(bool standIn = true, bool demo = false) {
        HostHooks hooks;
        hooks.scheduler = scheduler;
        // Reads the member at each call, so adding to clock ages the rows of a host that is
        // already running.
        hooks.clock = [this] { return clock; };
        return ScrivletHost::make(settings, standIn, demo, logs.function(), hooks);
    }
    // Requests left "queued" by an earlier run, written straight to the data directory.
    void leaveQueued(const std::vector<std::string>& ids) {
        // A local Store, closed when this function returns and so before the test builds its host.
        // The requests are inserted and never moved on, which leaves them in their first state,
        // queued.
        Store store(settings.dataDir, [this] { return clock; });
        store.createNotebook("nb1", "", "headless");
        int64_t revision = 0;
        for (const auto& id : ids) store.insertSubmission({id, "nb1", ++revision, "page", "discuss", "", "png"});
    }
};

}  // namespace

TEST_F(LifecycleFixture, EngineChoiceByFlags) {
    enum class Expect { standIn, demo, headless };
    struct Row {
        bool standIn;
        bool demo;
        Expect registered;
    };
    for (Row row : {Row{true, true, Expect::standIn}, Row{true, false, Expect::standIn},
                    Row{false, false, Expect::headless}, Row{false, true, Expect::demo}}) {
        TempDir data;
        // Each row gets a data folder of its own. The TempDir is declared before the host, so the
        // host is released first at the end of the pass.
        settings.dataDir = data.file("d");
        logs.lines.clear();
        auto host = make(row.standIn, row.demo);
        EXPECT_EQ(host->standIn() != nullptr, row.registered == Expect::standIn);
        EXPECT_EQ(host->demo() != nullptr, row.registered == Expect::demo);
        // Whichever engine is chosen, it is registered under the name "headless", so notebooks
        // need not know which one answers them.
        std::shared_ptr<Engine> registered = host->sync([&] { return host->hub().engine("headless"); });
        switch (row.registered) {
            case Expect::standIn: EXPECT_EQ(registered, host->standIn()); break;
            case Expect::demo: EXPECT_EQ(registered, host->demo()); break;
            case Expect::headless: EXPECT_EQ(registered.get(), &host->headless()); break;
        }
        EXPECT_FALSE(logs.contains("the demo engine")) << row.standIn << row.demo;
        // Nothing was started, and the port reads 0 until a start succeeds.
        EXPECT_EQ(host->port(), 0);
    }
}

TEST_F(LifecycleFixture, BuildingFailsWithTheStoreError) {
    files::writeAtomic(dir.file("file"), "not a folder");
    // The parent of the data folder is a plain file, so the folder cannot be created. The error
    // has to come out of make() itself, before there is a host to start.
    settings.dataDir = dir.file("file") + "/data";
    EXPECT_THROW(make(), StoreError);
}

TEST_F(LifecycleFixture, StartRecoversBeforeListeningAndReturnsThePort) {
    leaveQueued({"a", "b", "c"});
    auto host = make();
    const uint16_t port = host->start();
    EXPECT_NE(port, 0);
    EXPECT_EQ(host->port(), port);
    auto lines = logs.snapshot();
    ASSERT_FALSE(lines.empty());
    // The recovery line is the first one logged, and it counts all three requests in a single
    // line.
    EXPECT_EQ(lines.front(), "marked 3 unfinished request(s) as unknown after restart");
    host->sync([&] {
        for (const char* id : {"a", "b", "c"})
            EXPECT_EQ(host->store().submission(id)->state, RequestState::unknown) << id;
    });
    host->stop();
}

TEST_F(LifecycleFixture, FreshStartLogsNoRecovery) {
    auto host = make();
    host->start();
    // The first tidy is queued by start(); waiting behind it makes sure that it too had its chance
    // to log something.
    host->sync([] {});
    EXPECT_TRUE(logs.snapshot().empty()) << logs.snapshot().front();
}

TEST_F(LifecycleFixture, AFailedListenLeavesTheHostBuiltAndCanBeTriedAgain) {
    BusyPort busy;
    settings.port = busy.port;
    auto host = make();
    // The busy port makes the listen fail with the system's own error rather than a StoreError.
    EXPECT_THROW(host->start(), std::system_error);
    EXPECT_EQ(host->port(), 0);
    EXPECT_EQ(host->sync([&] { return scheduler->pendingCount(); }), 0u);  // no tidy timer
    // With the clock far ahead any tidy would find itself late, yet none runs, because the failed
    // start left no timer behind.
    clock += 100 * kDay;
    host->sync([] {});
    EXPECT_FALSE(logs.contains("tidied"));
}

TEST_F(LifecycleFixture, ASecondStartIsRefused) {
    auto host = make();
    host->start();
    // A try block rather than EXPECT_THROW, since the wording of the error is compared as well as
    // its type.
    try {
        host->start();
        FAIL() << "second start accepted";
    } catch (const StoreError& e) {
        EXPECT_STREQ(e.what(), "the host was already started");
    }
    host->stop();
}

TEST_F(LifecycleFixture, ASecondCopyOnTheSameDataDirectoryChangesNothing) {
    auto first = make();
    first->start();
    first->sync([&] {
        first->store().createNotebook("nb1", "", "headless");
        first->store().insertSubmission({"open", "nb1", 1, "page", "discuss", "", "png"});
    });

    // Building a second host over the same folder is allowed while the first runs; the refusal
    // comes from start().
    auto second = make(false);
    try {
        second->start();
        FAIL() << "second copy started";
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "another copy of the host is already using the data directory " + settings.dataDir);
    }
    EXPECT_EQ(second->port(), 0);
    // The running copy's open request was not touched.
    EXPECT_EQ(first->sync([&] { return first->store().submission("open")->state; }), RequestState::queued);
    // Both hosts log into the same list, so this also shows that the second one did not run its
    // recovery before it was refused.
    EXPECT_FALSE(logs.contains("marked"));

    // Once the first copy is gone, the second may start, and recovers the request.
    first->stop();
    first.reset();
    // The same object that was refused above is started here. A refused start does not use up a
    // host's one start, unlike a successful one.
    EXPECT_NE(second->start(), 0);
    EXPECT_TRUE(logs.contains("marked 1 unfinished request(s) as unknown after restart"));
    second->stop();
}

TEST_F(LifecycleFixture, TidyAtStartAndEveryDay) {
    {
        // This store's clock runs 40 days behind, so both requests are written as 40 days old.
        Store store(settings.dataDir, [this] { return clock - 40 * kDay; });
        store.createNotebook("nb1", "", "headless");
        for (const char* id : {"old1", "old2"}) {
            // The revision is the digit at the end of the name: "old1" gives 1 and "old2" gives 2.
            store.insertSubmission({id, "nb1", id[3] - '0', "page", "discuss", "", "png"});
            store.setState(id, RequestState::answered);
        }
    }
    auto host = make();
    host->start();
    host->sync([] {});  // the first tidy was queued behind start
    EXPECT_EQ(logs.snapshot(), (std::vector<std::string>{"tidied 2 old snapshot(s) and 0 old event(s)"}));

    // A day later nothing is due: no line.
    host->sync([&] { scheduler->advance(std::chrono::milliseconds(kDay)); });
    // The timer fired but found nothing to remove, and a tidy that removes nothing logs nothing,
    // so the count stays at one.
    EXPECT_EQ(logs.snapshot().size(), 1u);

    // Events older than the event days go on the next day's tidy.
    host->sync([&] {
        // Stamped with the clock as it stands, at day 1,000. They become due only when the clock
        // is moved on below.
        host->store().appendEvent("request.progress", {{"n", 1}});
        host->store().appendEvent("request.progress", {{"n", 2}});
    });
    // Makes the two events 181 days old, one day past the limit. Nothing is removed yet, because
    // only the scheduler starts a tidy.
    clock += 181 * kDay;
    // One millisecond short of the daily timer: 86,399,999 of 86,400,000. The single millisecond
    // below completes the day and fires it.
    host->sync([&] { scheduler->advance(std::chrono::milliseconds(kDay - 1)); });
    EXPECT_EQ(logs.snapshot().size(), 1u);
    host->sync([&] { scheduler->advance(1ms); });
    EXPECT_EQ(logs.snapshot().back(), "tidied 0 old snapshot(s) and 2 old event(s)");

    // Stopping cancels the daily timer.
    host->stop();
    // The queue still takes work after stop(), which is what lets a test look at a stopped host.
    EXPECT_EQ(host->sync([&] { return scheduler->pendingCount(); }), 0u);
}

// A start with much due: the tidy goes a slice at a turn, so what is queued
// behind it runs before it is done, and once done exactly the due rows are gone.
TEST_F(LifecycleFixture, ATidyWithMuchDueLetsQueuedWorkInBetweenItsSlices) {
    // One request inserted through the store, "due", and 12,000 rows generated in SQL, hence the
    // kDueSnapshots - 1 below.
    constexpr int64_t kDueSnapshots = 12'001;
    constexpr int64_t kDueEvents = 20'001;
    std::string dueFile, keptFile;
    {
        Store store(settings.dataDir, [this] { return clock - 40 * kDay; });
        store.createNotebook("nb1", "", "headless");
        for (const char* id : {"due", "kept"}) store.insertSubmission({id, "nb1", 1, "page", "discuss", "", "png"});
        store.setState("due", RequestState::answered);
        // Written in SQL because setState would stamp the store's time of 40 days ago. The row
        // stays 40 days old by creation but was updated yesterday, and it is kept: the tidy goes
        // by updated_at.
        store.db().run("UPDATE submissions SET state = 'answered', updated_at = ? WHERE request_id = 'kept'",
                       {clock - kDay});
        // The paths are noted while this store is open; only these two requests have a real
        // picture on disk.
        dueFile = *store.snapshotURL(store.submission("due")->snapshotID);
        keptFile = *store.snapshotURL(store.submission("kept")->snapshotID);
        // Rows whose pictures are already gone, as after years of use.
        store.db().run(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO submissions (request_id, notebook_id, revision, snapshot_id, selection, state, created_at, "
            "updated_at) SELECT 'r' || i, 'nb1', 1, printf('%08d-0000-4000-8000-000000000000', i), 'page', "
            "CASE i % 2 WHEN 0 THEN 'answered' ELSE 'failed' END, ?, ? FROM n",
            {kDueSnapshots - 1, clock - 40 * kDay, clock - 40 * kDay});
        // A day old by both dates: the second of the two requests that must survive.
        store.db().run("INSERT INTO submissions (request_id, notebook_id, revision, snapshot_id, selection, state, "
                       "created_at, updated_at) VALUES ('recent', 'nb1', 1, 'x', 'page', 'answered', ?, ?)",
                       {clock - kDay, clock - kDay});
        store.db().run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                       "INSERT INTO events (type, payload, created_at) SELECT 'request.progress', '{}', ? FROM n",
                       {kDueEvents, clock - 200 * kDay});
        // One event just inside the 180-day limit and one from now; both must survive the tidy
        // that takes the 200-day-old ones.
        store.db().run("INSERT INTO events (type, payload, created_at) VALUES ('request.progress', '{}', ?), "
                       "('request.progress', '{}', ?)",
                       {clock - 179 * kDay, clock});
    }
    auto host = make();
    // Counts the requests not yet marked pruned and the events left. Both counts are taken in one
    // sync, so no slice can run between them.
    auto remaining = [&] {
        return host->sync([&] {
            auto count = [&](const char* query) { return *host->store().db().query(query).at(0).at("n").asInt(); };
            return std::pair(count("SELECT count(*) AS n FROM submissions WHERE snapshot_pruned = 0"),
                             count("SELECT count(*) AS n FROM events"));
        });
    };
    host->start();
    // Queued behind the tidy's first turn.
    const auto [unpruned, events] = remaining();
    // Four rows remain once the tidy is done, two requests and two events, so more than four means
    // it is still under way.
    EXPECT_GT(unpruned + events, 2 + 2) << "the tidy ran in one go";
    // Before the tidy there are 12,003 requests and 20,003 events, 32,006 in all; fewer means at
    // least one slice ran ahead of this sync.
    EXPECT_LT(unpruned + events, kDueSnapshots + 2 + kDueEvents + 2) << "the tidy had not begun";

    // Each empty sync waits its turn on the queue and so gives the tidy room for its next slice.
    // The limit of 1,000 turns ends the test with a failure instead of a hang if the tidy never
    // finishes.
    for (int turn = 0; turn < 1000 && !logs.contains("tidied"); ++turn) host->sync([] {});
    // However many slices it took, the tidy logs one line, with the totals of them all.
    EXPECT_EQ(logs.snapshot(), (std::vector<std::string>{"tidied " + std::to_string(kDueSnapshots) +
                                                         " old snapshot(s) and " + std::to_string(kDueEvents) +
                                                         " old event(s)"}));
    // The two recent answers keep their pictures, the two newer events stay.
    EXPECT_EQ(remaining(), (std::pair<int64_t, int64_t>(2, 2)));
    EXPECT_EQ(host->sync([&] {
        return host->store().db().query("SELECT request_id FROM submissions WHERE snapshot_pruned = 0 ORDER BY 1");
    }).size(), 2u);
    // The one due request with a real file lost it. The 12,000 whose files were already missing
    // were counted as tidied all the same.
    EXPECT_FALSE(files::exists(dueFile));
    EXPECT_TRUE(files::exists(keptFile));
    host->stop();
}

// A stop while a long tidy is under way: the slice in progress ends whole
// before stop() returns, no slice runs after it, and no picture is gone
// whose row says it is kept. The next start takes up the rest.
TEST_F(LifecycleFixture, AStopEndsTheTidyWithTheSliceInProgress) {
    constexpr int64_t kDue = 4'000;
    {
        Store store(settings.dataDir, [this] { return clock - 40 * kDay; });
        store.createNotebook("nb1", "", "headless");
        store.db().run(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO submissions (request_id, notebook_id, revision, snapshot_id, selection, state, created_at, "
            "updated_at) SELECT 'r' || i, 'nb1', 1, printf('%08d-0000-4000-8000-000000000000', i), 'page', "
            "'failed', ?, ? FROM n",
            {kDue, clock - 40 * kDay, clock - 40 * kDay});
        // Builds the same ids as the SQL above: 7 gives 00000007-0000-4000-8000-000000000000. If
        // the two formats drifted apart, the rows would look as if their pictures were gone. An id
        // is 36 characters, and the array has one more for the terminator.
        for (int64_t i = 1; i <= kDue; ++i) {
            char id[37];
            std::snprintf(id, sizeof id, "%08lld-0000-4000-8000-000000000000", static_cast<long long>(i));
            std::ofstream(*store.snapshotURL(id)) << "png";
        }
    }
    // Rows still said to keep their picture, and of those, pictures gone.
    auto counts = [&](ScrivletHost& host) {
        // Rows and files are looked at in one turn of the queue, so a slice cannot change one of
        // them halfway through the count.
        return host.sync([&] {
            std::pair<int64_t, int64_t> found{0, 0};
            for (const SQLRow& row :
                 host.store().db().query("SELECT snapshot_id FROM submissions WHERE snapshot_pruned = 0")) {
                ++found.first;
                // A row that says kept while its file is missing. A slice that was cut off after
                // deleting files and before marking rows would show up here.
                if (!files::exists(*host.store().snapshotURL(*row.at("snapshot_id").asText()))) ++found.second;
            }
            return found;
        });
    };

    auto host = make();
    host->start();
    host->stop();
    const auto atStop = counts(*host);
    // A slice still waiting on the queue after the stop would run during these turns and change
    // the counts.
    for (int turn = 0; turn < 100; ++turn) host->sync([] {});
    EXPECT_EQ(counts(*host), atStop) << "the tidy went on after the stop";
    // Guards the test itself: if the 4,000 rows were all done before the stop, the checks around
    // it would prove nothing.
    EXPECT_GT(atStop.first, 0) << "the tidy was done before the stop";
    EXPECT_EQ(atStop.second, 0) << "pictures gone under rows that say kept";
    EXPECT_FALSE(logs.contains("tidied"));
    // The stopped host is released before another one is built and started on the same data
    // folder.
    host.reset();

    host = make();
    host->start();
    for (int turn = 0; turn < 1000 && !logs.contains("tidied"); ++turn) host->sync([] {});
    EXPECT_EQ(counts(*host), (std::pair<int64_t, int64_t>(0, 0)));
    EXPECT_TRUE(files::listFolder(settings.dataDir + "/snapshots").empty());
    host->stop();
}

TEST_F(LifecycleFixture, RestartServingKeepsThePortOrFallsBackToAnyFreePort) {
    auto host = make();
    const uint16_t port = host->start();
    // Restarting while the host is serving gives back the port it already had.
    EXPECT_EQ(host->restartServing(), port);
    EXPECT_EQ(exchangeOne(port, "GET", "/api/health").status, 200);

    host->stop();
    // Takes the port the stopped host has just given up, so that the restart below has to find
    // another.
    BusyPort taken(port);
    ASSERT_EQ(taken.port, port);
    // Works on a stopped host too: it starts listening again, on any free port since its old one
    // is taken.
    const uint16_t moved = host->restartServing();
    EXPECT_NE(moved, port);
    EXPECT_EQ(host->port(), moved);
    EXPECT_EQ(exchangeOne(moved, "GET", "/api/health").status, 200);
    host->stop();
}

TEST_F(LifecycleFixture, SyncAndTheLogFunction) {
    auto host = make();
    EXPECT_EQ(host->sync([] { return 41 + 1; }), 42);
    EXPECT_EQ(host->sync([&] { return host->queue().isCurrent(); }), true);
    std::vector<std::string> replaced;
    // Replaces the function given to make() for the lines that follow; start() logs nothing on a
    // fresh folder, so only the dev control line is expected.
    host->setLog([&](const std::string& line) { replaced.push_back(line); });
    host->start();
    EXPECT_EQ(exchangeOne(host->port(), "GET", "/dev/control?mode=slow").status, 200);
    EXPECT_EQ(host->sync([&] { return replaced; }), (std::vector<std::string>{"dev control: mode=slow down=false"}));
    EXPECT_TRUE(host->log() != nullptr);
    host->stop();
}

TEST_F(LifecycleFixture, TheStandInAnswersWithTheHostsPort) {
    auto host = make();
    const uint16_t port = host->start();
    host->sync([&] { host->store().createNotebook("nb1", "", "headless"); });
    const auto form = submissionForm("r1", "nb1", pngHead(1, 1));
    // The boundary named in the header has to be the one multipartBody() writes, and the token has
    // to be issued by this host's own store.
    ASSERT_EQ(exchangeOne(port, "POST", "/api/submissions", multipartBody(form),
                          {{"content-type", "multipart/form-data; boundary=XyZ"},
                           {"authorization", "Bearer " + host->sync([&] { return host->store().issueToken("t"); })}})
                  .status,
              202);
    host->sync([&] { scheduler->advance(2600ms); });
    auto replies = host->sync([&] { return host->store().replies("r1"); });
    ASSERT_EQ(replies.size(), 2u);
    // The closing reply is built with the port the host listens on, known only after start() since
    // the settings asked for port 0.
    EXPECT_EQ(replies[1].markdown, StandInEngine::closingBlock(port));
    host->stop();
}

TEST_F(LifecycleFixture, ReleasingWithoutStopClosesTheListener) {
    auto host = make();
    const uint16_t port = host->start();
    // Let the tidy-up queued by start finish, so it is not the one holding the host last.
    host->sync([] {});
    // Watches the host without owning it, so expired() tells whether the reset below really
    // dropped the last owner.
    std::weak_ptr<ScrivletHost> weak = host;
    host.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_ANY_THROW(exchangeOne(port, "GET", "/api/health", "", {}, 500ms));
}

TEST_F(LifecycleFixture, ReleasedOnItsOwnQueue) {
    auto host = make();
    host->start();
    std::promise<void> letGo;
    std::atomic<bool> released{false};
    // The task waits until the test has let go of its own pointer. Without that gate the test's
    // reset might come last and destroy the host on the test's thread instead.
    host->queue().async([held = host, gate = letGo.get_future().share(), &released]() mutable {
        gate.wait();
        held.reset();  // the last owner: the host is destroyed on its own queue
        released = true;
    });
    std::weak_ptr<ScrivletHost> weak = host;
    host.reset();
    letGo.set_value();
    // Waits for up to about a second, 500 times 2 milliseconds. A host that waited for its own
    // queue while being destroyed on it would never set released, and the check below would fail.
    for (int i = 0; i < 500 && !released; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(released);
    EXPECT_TRUE(weak.expired());
}

TEST(HostBodyLimit, SaturatingSum) {
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    // The body may be 262,144 bytes larger than the picture: 12,582,912 becomes 12,845,056.
    EXPECT_EQ(ScrivletHost::bodyLimit(12 * 1'048'576), 12 * 1'048'576 + 262'144);
    EXPECT_EQ(ScrivletHost::bodyLimit(0), 262'144);
    // The last picture limit whose sum still fits in 64 bits. One more, on the next line, would
    // overflow and gives the highest value instead.
    EXPECT_EQ(ScrivletHost::bodyLimit(top - 262'144), top);
    EXPECT_EQ(ScrivletHost::bodyLimit(top - 262'143), top);
    EXPECT_EQ(ScrivletHost::bodyLimit(top), top);
}

// Handwriting's fonts are looked up once per process, so the fontless run is
// this test again in a process of its own, with fontconfig pointing at a
// configuration without fonts.
TEST_F(LifecycleFixture, HandwritingWithoutFontsSaysSoInTheHostsLog) {
    // The variable tells the two runs apart: without it this is the parent, which starts the child
    // and returns; with it this is the child, which makes the real checks.
    if (std::getenv("SCRIVLET_HOST_WITHOUT_FONTS") == nullptr) {
        TempDir fonts;
        const std::string config = writeEmptyFontConfig(fonts.path());
        ASSERT_FALSE(config.empty());
        char self[PATH_MAX] = {};
        // readlink does not end the path with a zero. The array starts zeroed and its last byte is
        // left out of the size, so the path is always terminated.
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
        Captured run = runProgram({self, "--gtest_filter=LifecycleFixture.HandwritingWithoutFontsSaysSoInTheHostsLog"},
                                  "", {"FONTCONFIG_FILE=" + config, "SCRIVLET_HOST_WITHOUT_FONTS=1"});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // A filter that matched no test would also exit with 0, so the output has to say that one
        // test passed.
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
        // The warning belongs in the host's log; none of it may reach the child's standard error.
        EXPECT_EQ(linesContaining(run.err, "no usable font"), 0u) << run.err;
        return;
    }

    // Built before handwriting is first used, so that the host's log is in place when the font
    // search fails.
    auto host = make(true, true);
    // First needed off the host queue, as a writer thread would.
    std::thread([] { Handwriting::shared().write("iPad", {0, 0}, 32, 4000); }).join();
    // Waits for the host's queue first, so that a line passed on through it has arrived before the
    // log is searched.
    auto said = [&] {
        host->sync([] {});
        std::vector<std::string> found;
        for (const auto& line : logs.snapshot())
            if (line.find("no usable font") != std::string::npos) found.push_back(line);
        return found;
    };
    auto first = said();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("DancingScript-Bold"), std::string::npos) << first[0];
    // Another missing font, asked for by a separate object, adds no second line.
    Handwriting again({"ComicNeue-Light"});
    EXPECT_EQ(said().size(), 1u) << "said once a process";
}
