// The tablet's client against the real host: the build's scrivlet-test-host
// with its stand-in engine, on loopback. Each test starts a host of its own
// with a fresh data folder.

#include "kit/EventStream.h"
#include "kit/HostAPI.h"
#include "kit/HostTransport.h"
#include "platform/Time.h"
#include "support/Paths.h"
#include "support/RawHTTP.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

// Runs a real host process per test and drives the tablet's HostAPI and event stream against it
// over HTTP. TestHost spawns the program, learns its port and pairing code from its standard
// output and stops it again; the fixture holds it together with the temporary folder it works in.
// Tests get a token by pairing, open a stream, send questions and then read that stream through
// helpers that stop once a request is settled. Since a stream hands out each item once, the order
// of these reads matters. The restore test also stops and restarts the host over one folder, so
// state on disk has to carry from one process to the next.
extern char** environ;

namespace scrivlet {

// GoogleTest finds this printer through the namespace of StreamItem, so it has to stay outside the
// unnamed namespace below. An item that is neither ready nor a resume point is taken to be an
// event, and the last branch dereferences it on that ground.
void PrintTo(const StreamItem& item, std::ostream* out) {
    if (item.isReady()) *out << "ready";
    else if (auto id = item.resumedAfterID()) *out << "resumedAfter(" << *id << ")";
    else *out << "event(" << item.hostEvent()->id << ")";
}

namespace {

using namespace std::chrono_literals;

std::string testHostPath() { return testing::binDir() + "/scrivlet-test-host"; }

// One running scrivlet-test-host, stopped on destruction.
class TestHost {
public:
    // Can run again over the same folder: create_directories accepts folders that exist, and the
    // data folder is only named here, not emptied, so a second host continues with what the first
    // one stored. The constructor returns only once port and pairing code are known, which is why
    // the accessors dereference them without a check.
    explicit TestHost(const testing::TempDir& dir) {
        std::string data = dir.file("data");
        std::string code = dir.file("code");
        std::filesystem::create_directories(code + "/work/app/.git");
        std::filesystem::create_directories(code + "/notes");
        std::filesystem::create_directories(dir.file("home"));
        dataDir_ = data;

        std::vector<std::string> env;
        // The host inherits the environment apart from its own settings and HOME, so values from
        // the shell that runs the tests cannot redirect it. The old entries are dropped before the
        // new ones are added because a name listed twice leaves open which value the child reads.
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("SCRIVLET_", 0) == 0 || entry.rfind("CODING_ROOT=", 0) == 0 || entry.rfind("HOME=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        env.push_back("HOME=" + dir.file("home"));
        env.push_back("SCRIVLET_DATA_DIR=" + data);
        env.push_back("SCRIVLET_CODING_ROOT=" + code);

        int out[2];
        // Close-on-exec keeps both original pipe ends out of the host once it runs. The copy that
        // dup2 makes on standard output does not inherit the flag, so that one stays open for the
        // host to write to.
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> argv = {testHostPath(), "--port", std::to_string(testing::freeLoopbackPort()),
                                         "--stand-in", "--pairing-code"};
        // These pointers lead into the strings of argv and env, so neither vector may change
        // between here and the spawn. Both pointer lists must end in a null entry, which is how
        // the new process finds their length.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int spawned = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its write end. While it stayed open, read would never report
        // end of file after the host exits, and the destructor would wait forever for the reader
        // thread.
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            throw std::runtime_error("could not start scrivlet-test-host");
        }
        // The thread takes over the read end and closes it itself. It goes on reading after
        // startup, so a talkative host never blocks on a full pipe.
        reader_ = std::thread([this, fd = out[0]] { readOutput(fd); });

        std::unique_lock lock(mutex_);
        // An exit of the host also ends the wait, so a host that fails at startup is reported at
        // once with its output instead of after 30 seconds. That is why port and code are tested
        // again below: the wait can succeed without them.
        bool started = changed_.wait_for(lock, 30s, [&] { return (port_ && code_) || ended_; });
        if (!started || !port_ || !code_)
            throw std::runtime_error("the test host did not announce its port and pairing code; it wrote:\n" + output_);
    }

    // Asks first and forces later: 100 polls 50 ms apart give the host about 5 seconds to shut
    // down after SIGTERM, then SIGKILL follows. A pid_ of 0 means the process has been reaped and
    // must not be signalled again. The join comes last because the reader finishes only when the
    // host's end of the pipe is closed.
    ~TestHost() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = 0;
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (reader_.joinable()) reader_.join();
    }

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(*port_); }
    uint16_t port() const { return *port_; }
    const std::string& pairingCode() const { return *code_; }
    const std::string& dataDir() const { return dataDir_; }

    // The same as the owner's "sign out every iPad" on the Mac.
    void signOutEveryTablet() const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((dataDir_ + "/scrivlet.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // The host is running and may hold a lock on the same database, so SQLite retries for up
        // to 5 seconds before it reports busy.
        sqlite3_busy_timeout(db, 5000);
        char* error = nullptr;
        // Tokens whose label starts with "connector:" stay valid; all the others are removed
        // behind the host's back, with no call to its API.
        int rc = sqlite3_exec(db, "DELETE FROM tokens WHERE label NOT LIKE 'connector:%'", nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // A test control of the stand-in host, which the tablet client never calls.
    std::string control(const std::string& pathAndQuery) const {
        hostclient::Request request;
        request.url = baseURL() + pathAndQuery;
        request.idleTimeout = 10s;
        return hostclient::perform(request, {});
    }

private:
    void readOutput(int fd) {
        std::string pending;
        char buffer[4096];
        static const std::regex listening(R"(listening 127\.0\.0\.1:(\d+))");
        static const std::regex pairing(R"(pairing-code (\d{6}))");
        for (;;) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            // A signal can interrupt read without the pipe being finished; only a real error or
            // end of file leaves the loop.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(buffer, size_t(got));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::smatch match;
                std::lock_guard lock(mutex_);
                output_ += line + "\n";
                if (std::regex_search(line, match, listening)) port_ = uint16_t(std::stoi(match[1]));
                if (std::regex_search(line, match, pairing)) code_ = match[1];
                changed_.notify_all();
            }
        }
        close(fd);
        // Set on every way out of the loop, so a constructor still waiting for the announcement
        // wakes up when no more output can come.
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = 0;
    std::string dataDir_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<uint16_t> port_;
    std::optional<std::string> code_;
    std::string output_;
    bool ended_ = false;
};

class HostClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test meets a null host_.
        if (access(testHostPath().c_str(), X_OK) != 0)
            GTEST_SKIP() << testHostPath() << " is not built yet; the end-to-end tests need the real test host";
        host_ = std::make_unique<TestHost>(dir_);
    }

    HostAPI paired() {
        std::string token = HostAPI::pair(host_->baseURL(), host_->pairingCode(), "Test iPad");
        return HostAPI(host_->baseURL(), token);
    }

    // Declared before host_ on purpose of order: members are destroyed in reverse, so the host
    // process has stopped before its folder object goes away.
    testing::TempDir dir_;
    std::unique_ptr<TestHost> host_;
};

// The length is given explicitly because the literal contains zero bytes. Built without it, the
// string would end at the first of them, after 8 of the 29 bytes.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
const std::string kNotebook = "nb_0123456789abcdef0123456789abcdef";

// Only APIError counts as a refusal; any other exception passes through and fails the test by
// itself. If nothing is thrown, the returned error has status 0 and empty texts, so the caller's
// comparison fails as well and the test can go on.
template <typename Call>
APIError refusalOf(Call&& call) {
    try {
        call();
    } catch (const APIError& error) {
        return error;
    }
    ADD_FAILURE() << "the call did not fail with APIError";
    return APIError(0, "", "");
}

// Items of one request read from the stream until it reaches an end state.
std::vector<HostEvent> eventsUntilSettled(HostEventStream& stream, const std::string& requestID) {
    // Reading uses items up: ready marks, resume points and events of other requests are dropped
    // here and cannot be read again from this stream. The 20 seconds apply to each item, not to
    // the whole answer. After a timeout the caller gets the events so far, possibly none, so
    // callers check for an empty list before using the last one.
    std::vector<HostEvent> events;
    for (;;) {
        auto item = stream.next(20s);
        if (!item) {
            ADD_FAILURE() << "no event for 20 seconds after " << events.size() << " events";
            return events;
        }
        const HostEvent* event = item->hostEvent();
        if (!event || event->requestID != requestID) continue;
        events.push_back(*event);
        if (auto* state = std::get_if<HostEvent::State>(&event->kind))
            if (state->state == RequestState::answered || state->state == RequestState::failed) return events;
    }
}

std::optional<RequestState> stateOf(const HostEvent& event) {
    if (auto* state = std::get_if<HostEvent::State>(&event.kind)) return state->state;
    return std::nullopt;
}

TEST_F(HostClient, ProbePairStatusAndFolders) {
    EXPECT_TRUE(HostAPI::answers(host_->baseURL(), 5));

    // Adding one always gives a different code, and the remainder keeps it to six digits: 999999
    // becomes 000000. The padding matters too, since 000123 is read as 123 and has to be sent as
    // 000124, or it would be refused for its length instead of its value.
    int wrong = (std::stoi(host_->pairingCode()) + 1) % 1000000;
    char wrongCode[8];
    std::snprintf(wrongCode, sizeof wrongCode, "%06d", wrong);
    EXPECT_EQ(refusalOf([&] { HostAPI::pair(host_->baseURL(), wrongCode, "Test iPad"); }),
              APIError(401, "pairing_failed", "That pairing code is wrong or has expired. Ask the Mac for a new one."));
    EXPECT_EQ(refusalOf([&] { HostAPI::pair(host_->baseURL(), "12", "Test iPad"); }),
              APIError(400, "bad_code", "Pairing code must be six digits."));

    std::string token = HostAPI::pair(host_->baseURL(), host_->pairingCode(), "Test iPad");
    EXPECT_EQ(token.size(), 43u);
    HostAPI api(host_->baseURL(), token);

    HostStatus status = api.status();
    EXPECT_TRUE(status.engines.headless);
    EXPECT_FALSE(status.engines.channel);
    EXPECT_TRUE(status.open.empty());

    std::vector<HostAPI::FolderEntry> folders = api.folders();
    // The two folders differ only in the .git folder that TestHost made inside work/app, and that
    // is what the repo flag is expected to reflect.
    auto app = std::find_if(folders.begin(), folders.end(), [](const HostAPI::FolderEntry& f) { return f.path == "work/app"; });
    ASSERT_NE(app, folders.end());
    EXPECT_TRUE(app->repo);
    auto notes = std::find_if(folders.begin(), folders.end(), [](const HostAPI::FolderEntry& f) { return f.path == "notes"; });
    ASSERT_NE(notes, folders.end());
    EXPECT_FALSE(notes->repo);

    EXPECT_EQ(refusalOf([&] { HostAPI(host_->baseURL(), std::nullopt).status(); }),
              APIError(401, "unauthorized", "Missing or invalid owner token."));
}

TEST_F(HostClient, AQuestionTravelsThroughTheEventStreamAndResumesAfterTheCursor) {
    HostAPI api = paired();
    RemoteNotebook registered = api.registerNotebook(kNotebook, "work/app");
    EXPECT_EQ(registered.notebookId, kNotebook);
    EXPECT_EQ(registered.folder, "work/app");
    EXPECT_EQ(registered.engine, "headless");
    EXPECT_FALSE(registered.started);
    EXPECT_EQ(api.registerNotebook(kNotebook, "work/app"), registered) << "registering again changes nothing";

    // Opened before the question is sent, because drafts are not stored and a later connection
    // could not replay them. Reading the ready mark first shows that the replay is over and that
    // what follows is live.
    auto stream = api.events(0);
    auto first = stream->next(20s);
    ASSERT_TRUE(first && first->isReady()) << "an empty host replays nothing, then says ready";

    RequestSnapshot accepted = api.submit("req_1", kNotebook, 1, "page", AskMode::discuss, "", kPNG);
    EXPECT_EQ(accepted.status, "accepted");
    EXPECT_EQ(accepted.request.requestId, "req_1");
    EXPECT_EQ(accepted.request.revision, 1);
    // Asks only for some unfinished state, since the host may already have moved past queued by
    // the time it replies.
    EXPECT_TRUE(isInFlight(accepted.request.state));

    std::vector<HostEvent> live = eventsUntilSettled(*stream, "req_1");
    // Stored events have rising ids; drafts have none.
    std::vector<std::string> kinds;
    int64_t lastID = 0;
    std::vector<std::string> drafts;
    std::optional<NotebookUsage> usage;
    std::vector<HostEvent::Reply> blocks;
    for (const HostEvent& e : live) {
        EXPECT_EQ(e.notebookID, kNotebook);
        if (auto* d = std::get_if<HostEvent::Draft>(&e.kind)) {
            EXPECT_EQ(e.id, 0);
            drafts.push_back(d->text);
            kinds.push_back("draft");
            continue;
        }
        // Drafts left the loop above, so only stored events are compared. Strictly rising ids are
        // what lets a single number serve as the resume point.
        EXPECT_GT(e.id, lastID);
        lastID = e.id;
        if (auto state = stateOf(e)) kinds.push_back(std::string(rawValue(*state)));
        if (auto* r = std::get_if<HostEvent::Reply>(&e.kind)) {
            blocks.push_back(*r);
            kinds.push_back("block");
        }
        if (auto* u = std::get_if<HostEvent::Usage>(&e.kind)) {
            usage = u->usage;
            kinds.push_back("usage");
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"queued", "delivered_to_transport", "acknowledged", "block", "draft",
                                               "draft", "draft", "draft", "draft", "usage", "block", "answered"}));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].seq, 1);
    EXPECT_FALSE(blocks[0].final);
    EXPECT_EQ(blocks[0].markdown, "**Stand-in reply.** The host received revision 1 of notebook `" + kNotebook +
                                      "` (page). No Claude session was involved.");
    EXPECT_EQ(blocks[1].seq, 2);
    EXPECT_TRUE(blocks[1].final);
    EXPECT_EQ(blocks[1].markdown.rfind("- Blocks arrive in order\n- This one closes the request\n\n```marks\n", 0), 0u);
    EXPECT_NE(blocks[1].markdown.find("http://127.0.0.1:" + std::to_string(host_->port()) + "/beacon?via=fetch"),
              std::string::npos);
    ASSERT_EQ(drafts.size(), 5u);
    EXPECT_EQ(drafts[0], "- Blocks arrive");
    // Each draft carries the whole text so far, not the next piece, so a draft must be longer than
    // the one before and still be the beginning of the final block. The loop starts at 1 because
    // it looks back one entry.
    for (size_t i = 1; i < drafts.size(); ++i) {
        EXPECT_EQ(blocks[1].markdown.rfind(drafts[i], 0), 0u) << "draft " << i << " is a prefix of the answer";
        EXPECT_GT(drafts[i].size(), drafts[i - 1].size());
    }
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->contextTokens, 48200);
    EXPECT_EQ(usage->contextWindow, 200000);
    EXPECT_EQ(usage->outputTokens, 312);
    EXPECT_EQ(usage->durationMs, 2600);
    EXPECT_EQ(usage->steps, 3);
    EXPECT_EQ(usage->model, "stand-in");
    ASSERT_EQ(usage->limits.size(), 2u);
    EXPECT_EQ(usage->limits[0].name, "five_hour");
    EXPECT_DOUBLE_EQ(usage->limits[0].used, 0.08);
    ASSERT_TRUE(usage->limits[0].resetsAt);
    // The reset time is compared as a distance from now: 10,800 seconds is 3 hours and 259,200
    // further down is 3 days. The 120 seconds either way allow for the time the test itself has
    // taken.
    EXPECT_NEAR(*usage->limits[0].resetsAt - nowSince2001(), 10'800, 120);
    EXPECT_EQ(usage->limits[1].name, "seven_day");
    EXPECT_DOUBLE_EQ(usage->limits[1].used, 0.32);
    EXPECT_NEAR(*usage->limits[1].resetsAt - nowSince2001(), 259'200, 120);

    // The tablet saved everything up to the first block, then went away.
    ReplayCursor cursor(0);
    std::optional<int64_t> stored;
    std::vector<int64_t> later;
    bool savedSoFar = true;
    // The flag turns false only after the first block has been applied, so that block still counts
    // as saved. If the stored ids run from 1 to 7 and the first block is 4, stored ends at 4 and
    // later holds 5, 6 and 7. Drafts, with id 0, are left out because no replay can bring them.
    for (const HostEvent& e : live) {
        if (auto point = cursor.didApply(e.id, savedSoFar)) stored = point;
        // Every stored event after the first block, later blocks included.
        if (!savedSoFar && e.id > 0) later.push_back(e.id);
        if (std::holds_alternative<HostEvent::Reply>(e.kind)) savedSoFar = false;
    }
    ASSERT_TRUE(stored);
    stream.reset();

    auto resumed = api.events(*stored);
    std::vector<int64_t> replayed;
    for (;;) {
        auto item = resumed->next(20s);
        ASSERT_TRUE(item);
        if (item->isReady()) break;
        replayed.push_back(item->hostEvent()->id);
    }
    EXPECT_EQ(replayed, later) << "exactly the stored events after the cursor, then ready";

    RequestSnapshot read = api.request("req_1");
    EXPECT_EQ(read.request.state, RequestState::answered);
    ASSERT_EQ(read.replies.size(), 2u);
    EXPECT_EQ(read.replies[1].markdown, blocks[1].markdown);
}

// The stored events of the given requests, read from the stream until all of them are answered.
std::vector<int64_t> storedIDsUntilAnswered(HostEventStream& stream, const std::set<std::string>& requests) {
    std::vector<int64_t> ids;
    std::set<std::string> open = requests;
    while (!open.empty()) {
        auto item = stream.next(20s);
        if (!item) {
            ADD_FAILURE() << "no event for 20 seconds; still open: " << ::testing::PrintToString(open);
            return ids;
        }
        const HostEvent* event = item->hostEvent();
        if (!event || event->id <= 0 || !requests.contains(event->requestID)) continue;
        ids.push_back(event->id);
        if (auto state = stateOf(*event); state == RequestState::answered || state == RequestState::failed)
            open.erase(event->requestID);
    }
    return ids;
}

// The owner puts back an older copy of the host's data folder. The tablet's
// resume point, taken from events the restored host no longer has, is ahead
// of every id it stores; whatever the host stores while the tablet is away
// must still reach it on its next connection, and on the one after that.
TEST_F(HostClient, AfterTheDataFolderIsRestoredWhatIsStoredWhileTheTabletIsAwayReachesIt) {
    // Paired once, before the copy is made. Tokens live in the data folder, so both the continued
    // host and the restored one know this token and no new pairing is needed.
    const std::string token = HostAPI::pair(host_->baseURL(), host_->pairingCode(), "Test iPad");
    const std::string otherNotebook = "nb_fedcba9876543210fedcba9876543210";
    HostAPI api(host_->baseURL(), token);
    api.registerNotebook(kNotebook, "notes");
    api.registerNotebook(otherNotebook, "notes");

    // The tablet saves every event it is given.
    ReplayCursor cursor(0);
    // Connects from the saved cursor before it submits, so the new events arrive on this
    // connection, and then moves the cursor over each stored id. Pages sent together need
    // different notebooks, because a notebook with an open question refuses another as busy.
    auto ask = [&](HostAPI& api, const std::vector<std::pair<std::string, std::string>>& pages) {
        auto stream = api.events(cursor.saved);
        std::set<std::string> requests;
        for (const auto& [requestID, notebookID] : pages) {
            EXPECT_EQ(api.submit(requestID, notebookID, 1, "page", AskMode::discuss, "", kPNG).status, "accepted");
            requests.insert(requestID);
        }
        for (int64_t id : storedIDsUntilAnswered(*stream, requests)) cursor.didApply(id, true);
    };
    ask(api, {{"req_1", kNotebook}});
    const int64_t newestInCopy = cursor.saved;
    ASSERT_GT(newestInCopy, 0);

    const std::string data = dir_.file("data");
    const std::string copy = dir_.file("data-copy");
    // The host is stopped first so that the database is not being written while its files are
    // copied. Each restart picks a free port again, which is why a new HostAPI is made for every
    // host while the token stays the same.
    host_.reset();
    std::filesystem::copy(data, copy, std::filesystem::copy_options::recursive);
    host_ = std::make_unique<TestHost>(dir_);
    HostAPI later(host_->baseURL(), token);
    ask(later, {{"req_2", kNotebook}, {"req_3", otherNotebook}});
    const int64_t tabletCursor = cursor.saved;
    // Without this gap the test would prove nothing. Suppose each question stores seven events:
    // the copy ends at 7 and the tablet reaches 21. The restored host then numbers its next events
    // from 8, below the tablet's cursor, and a plain comparison of ids would hold them all back.
    ASSERT_GT(tabletCursor, newestInCopy);

    host_.reset();
    // The old folder has to be gone before the rename, which cannot replace a directory that still
    // has content.
    std::filesystem::remove_all(data);
    std::filesystem::rename(copy, data);
    host_ = std::make_unique<TestHost>(dir_);
    HostAPI restored(host_->baseURL(), token);

    // The tablet connects with its saved cursor and leaves after the replay.
    std::optional<int64_t> stored;
    {
        auto stream = restored.events(cursor.saved);
        std::vector<StreamItem> items;
        for (;;) {
            auto item = stream->next(20s);
            ASSERT_TRUE(item);
            items.push_back(*item);
            if (item->isReady()) break;
            // Moves the cursor backwards, which applying events does not do here. With the numbers
            // above it goes from 21 to 7, so that events 8 and up count as new.
            if (auto id = item->resumedAfterID()) stored = cursor.didResumeAfter(*id);
            if (const HostEvent* event = item->hostEvent()) cursor.didApply(event->id, true);
        }
        EXPECT_EQ(items, (std::vector<StreamItem>{StreamItem::resumedAfter(newestInCopy), StreamItem::ready()}));
    }
    EXPECT_EQ(stored, newestInCopy) << "the tablet stores the host's resume point";

    // Two answers are stored while it is away.
    auto watcher = restored.events(0);
    for (const auto& [requestID, notebookID] : {std::pair{"req_4", kNotebook}, std::pair{"req_5", otherNotebook}})
        EXPECT_EQ(restored.submit(requestID, notebookID, 1, "page", AskMode::discuss, "", kPNG).status, "accepted");
    std::vector<int64_t> whileAway = storedIDsUntilAnswered(*watcher, {"req_4", "req_5"});
    ASSERT_FALSE(whileAway.empty());
    watcher.reset();

    // It reconnects with the cursor it kept: everything stored meanwhile
    // comes, then ready; and the reconnect after that has nothing to replay.
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection == 0 ? "first reconnect" : "second reconnect");
        auto stream = restored.events(cursor.saved);
        std::vector<int64_t> replayed;
        for (;;) {
            auto item = stream->next(20s);
            ASSERT_TRUE(item);
            if (item->isReady()) break;
            EXPECT_FALSE(item->resumedAfterID()) << "the cursor is the host's own again";
            if (const HostEvent* event = item->hostEvent(); event && event->id > 0) {
                replayed.push_back(event->id);
                cursor.didApply(event->id, true);
            }
        }
        EXPECT_EQ(replayed, connection == 0 ? whileAway : std::vector<int64_t>{}) << "cursor " << cursor.saved;
    }
    EXPECT_EQ(cursor.saved, whileAway.back());
}

TEST_F(HostClient, DuplicateBusyConflictCancelAndRetry) {
    HostAPI api = paired();
    api.registerNotebook(kNotebook, "notes");
    auto stream = api.events(0);

    RequestSnapshot first =
        api.submit("req_a", kNotebook, 3, "region", AskMode::review, "see left\nmargin", kPNG);
    EXPECT_EQ(first.status, "accepted");
    // Sent while the first is still open. The same id with the same notebook and revision counts
    // as a repeat, so a tablet that lost the reply can send again without asking twice.
    RequestSnapshot duplicate = api.submit("req_a", kNotebook, 3, "region", AskMode::review, "see left\nmargin", kPNG);
    EXPECT_EQ(duplicate.status, "duplicate");
    EXPECT_EQ(duplicate.request.requestId, "req_a");

    EXPECT_EQ(refusalOf([&] { api.submit("req_b", kNotebook, 4, "page", AskMode::discuss, "", kPNG); }),
              APIError(409, "busy", "Claude is still working on an earlier question from this notebook."));
    // The notebook is busy here as well, yet the answer is conflict: an id already in use is
    // judged before the question of whether the notebook is free.
    EXPECT_EQ(refusalOf([&] { api.submit("req_a", kNotebook, 9, "page", AskMode::discuss, "", kPNG); }),
              APIError(409, "conflict", "request_id was already used for a different notebook or revision"));
    EXPECT_EQ(refusalOf([&] { api.submit("req_c", "nb_unknown", 1, "page", AskMode::discuss, "", kPNG); }).code,
              "unknown_notebook");

    HostStatus status = api.status();
    ASSERT_EQ(status.open.size(), 1u);
    EXPECT_EQ(status.open[0].requestId, "req_a");

    EXPECT_EQ(api.retry("req_a").status, "in_progress");
    EXPECT_EQ(api.cancel("req_a"), RequestState::failed);
    // Reads the cancelled attempt to its end before the retry. The retry reuses the same id on the
    // same stream, so a leftover failed event would otherwise be taken for the end of the second
    // attempt.
    std::vector<HostEvent> cancelled = eventsUntilSettled(*stream, "req_a");
    ASSERT_FALSE(cancelled.empty());
    EXPECT_EQ(std::get<HostEvent::State>(cancelled.back().kind).detail, "Cancelled by the owner.");

    RequestSnapshot resent = api.retry("req_a");
    EXPECT_EQ(resent.status, "resent");
    EXPECT_TRUE(isInFlight(resent.request.state));
    std::vector<HostEvent> answered = eventsUntilSettled(*stream, "req_a");
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(stateOf(answered.back()), RequestState::answered);
    std::string firstBlock;
    // Picks the first block by its sequence number, which starts again at 1 for the retried
    // attempt. The expected text shows the line break in the context returned as a space.
    for (const HostEvent& e : answered)
        if (auto* r = std::get_if<HostEvent::Reply>(&e.kind); r && r->seq == 1) firstBlock = r->markdown;
    EXPECT_EQ(firstBlock.rfind("**Stand-in reply.** The host received revision 3 of notebook `" + kNotebook +
                                   "` (region). No Claude session was involved. Mode: review. Context: see left margin\n\n"
                                   "| Engine | What it uses | Tools? |",
                               0),
              0u)
        << firstBlock;

    EXPECT_EQ(api.retry("req_a").status, "already_answered");
    EXPECT_EQ(api.cancel("req_a"), RequestState::answered) << "cancelling an answered request changes nothing";
    RequestSnapshot again = api.submit("req_a", kNotebook, 3, "region", AskMode::review, "see left\nmargin", kPNG);
    EXPECT_EQ(again.status, "duplicate");
    // A repeat of an answered request brings the stored replies along, so the sender needs no
    // further call to get them.
    EXPECT_EQ(again.replies.size(), 2u);
    EXPECT_EQ(refusalOf([&] { api.request("req_missing"); }).status, 404);
}

TEST_F(HostClient, FailModeFailsWithoutAnAcknowledgement) {
    HostAPI api = paired();
    api.registerNotebook(kNotebook, "notes");
    host_->control("/dev/control?mode=fail");
    auto stream = api.events(0);
    api.submit("req_f", kNotebook, 1, "page", AskMode::discuss, "", kPNG);
    std::vector<HostEvent> events = eventsUntilSettled(*stream, "req_f");
    std::vector<std::optional<RequestState>> states;
    // Events that are not state changes become empty entries instead of being left out, so a stray
    // draft, block or usage event would break the comparison, just as an acknowledged state would.
    for (const HostEvent& e : events) states.push_back(stateOf(e));
    EXPECT_EQ(states, (std::vector<std::optional<RequestState>>{RequestState::queued, RequestState::deliveredToTransport,
                                                               RequestState::failed}));
    EXPECT_EQ(std::get<HostEvent::State>(events.back().kind).detail,
              "Claude Code on the host is signed out. Run claude on that Mac, sign in, then retry.");
}

TEST_F(HostClient, DroppedConnectionsAndSignOutEndTheStream) {
    HostAPI api = paired();
    auto stream = api.events(0);
    // Waits until the connection is established, so that the next call meets the drop and not a
    // failed connect.
    ASSERT_TRUE(stream->next(20s)->isReady());

    // The host drops every connection: the stream ends with an error, never quietly.
    host_->control("/dev/control?down=1");
    std::exception_ptr ended;
    try {
        auto item = stream->next(20s);
        ADD_FAILURE() << (item ? "an item came instead of the end" : "the stream did not end");
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code, TransportError::Code::networkConnectionLost);
    }
    // The host has to accept connections again before the sign-out part, or the next stream would
    // end with a transport error instead of a refusal.
    host_->control("/dev/control?down=0");

    host_->signOutEveryTablet();
    // Opening a stream with a revoked token does not fail here; the refusal comes out of next. The
    // stream words it for the tablet's user, while the plain status call below gives the same text
    // as a request with no token.
    auto refused = api.events(0);
    try {
        auto item = refused->next(20s);
        ADD_FAILURE() << (item ? "an item came from a signed-out stream" : "the stream did not end");
    } catch (const APIError& error) {
        EXPECT_EQ(error, APIError(401, "unauthorized", "This iPad is no longer paired with the Mac."));
    }
    EXPECT_EQ(refusalOf([&] { api.status(); }), APIError(401, "unauthorized", "Missing or invalid owner token."));
}

TEST_F(HostClient, BackupRoundTripIsByteForByte) {
    HostAPI api = paired();
    EXPECT_TRUE(api.syncedNotebooks().empty());

    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x02\xFF\xD9", 16);
    // A clipping needs its notebook on the host first. The same call succeeds further down, once
    // the notebook has been synced.
    EXPECT_EQ(refusalOf([&] { api.syncClipping(kNotebook, "clip_1", jpeg); }),
              APIError(404, "not_found", "This Mac has no copy of that notebook yet."));

    // The title mixes a two-byte letter with a four-byte symbol to test the text encoding. The
    // fractions .125 and .5 are exact in binary, so the times can be compared for equality after
    // the round trip.
    Notebook notebook(kNotebook, "R\u00E9sum\u00E9 \U0001F58A", *UUID::fromString("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
                      "work/app", 7.5e8 + 0.125);
    notebook.updatedAt = 7.5e8 + 60.5;
    notebook.pageCount = 2;
    notebook.transcripts = {{0, "F = ma"}, {1, "second page"}};
    notebook.removedMarks = {"m1"};
    api.syncNotebook(notebook);

    std::vector<HostAPI::SyncedNotebook> listed = api.syncedNotebooks();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].notebookId, kNotebook);
    EXPECT_EQ(listed[0].title, notebook.title);
    EXPECT_EQ(listed[0].folder, "work/app");
    EXPECT_EQ(listed[0].pageCount, 2);
    // The list gives whole milliseconds since 1970 while the notebook counts seconds since 2001.
    // Here 750,000,060.5 plus 978,307,200 is 1,728,307,260.5 seconds, listed as 1,728,307,260,500.
    EXPECT_EQ(listed[0].updatedAt, int64_t(std::trunc((notebook.updatedAt + kSecondsFrom1970To2001) * 1000)));
    EXPECT_GT(listed[0].syncedAt, 0);

    EXPECT_EQ(api.restoreNotebook(kNotebook), notebook);
    // The host hands back exactly the bytes it was sent.
    hostclient::Request raw;
    raw.url = host_->baseURL() + "/api/sync/notebooks/" + kNotebook;
    raw.headers = {"Authorization: Bearer " + *api.token()};
    // Equal notebooks after decoding could still hide changed formatting or field order, so the
    // body is also fetched without HostAPI and compared with the encoded bytes.
    EXPECT_TRUE(hostclient::perform(raw, {}) == notebook.encode());

    // Holds a zero byte, a line break followed by two hyphens, and 0xFF, which handling as text or
    // a search for a delimiter would damage. The second page is larger than 64 KiB, so its size
    // does not fit in 16 bits.
    const std::string ink0 = std::string("\x00\x01\x02ink\r\n--x\xFF", 12);
    const std::string ink1(70'000, '\x5a');
    api.syncPage(kNotebook, 0, ink0, kPNG, "F = ma");
    api.syncPage(kNotebook, 1, ink1, std::nullopt, "");
    EXPECT_EQ(api.restoreInk(kNotebook, 0), ink0);
    EXPECT_EQ(api.restoreInk(kNotebook, 1), ink1);
    // A page or clipping the host does not have comes back as an empty optional, whereas a missing
    // notebook is thrown as a 404 error at the end of this test.
    EXPECT_EQ(api.restoreInk(kNotebook, 7), std::nullopt);

    api.syncClipping(kNotebook, "clip_1", jpeg);
    EXPECT_EQ(api.restoreClipping(kNotebook, "clip_1"), jpeg);
    EXPECT_EQ(api.restoreClipping(kNotebook, "clip_2"), std::nullopt);

    notebook.title = "Renamed";
    notebook.updatedAt += 1;
    api.syncNotebook(notebook);
    EXPECT_EQ(api.restoreNotebook(kNotebook), notebook);
    EXPECT_EQ(refusalOf([&] { api.restoreNotebook("nb_other"); }).status, 404);
}

TEST_F(HostClient, DiagnosticsCutAtACharacterAreAccepted) {
    HostAPI api = paired();
    // The euro sign takes three bytes and starts at byte 30,000, so a cut at exactly that length
    // would keep one byte of it. The cut has to move back to the end of the letters.
    std::string report = std::string(29'999, 'a') + "\u20AC and more";
    api.sendDiagnostics(report);
    std::ifstream in(host_->dataDir() + "/ipad-diagnostics.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The newline must follow the last letter directly, so even a single leftover byte of the euro
    // sign would fail here; the next check looks for its first two bytes anywhere in the log.
    EXPECT_NE(text.str().find(std::string(29'999, 'a') + "\n"), std::string::npos);
    EXPECT_EQ(text.str().find("\xE2\x82"), std::string::npos) << "no half character reached the host";
}

}  // namespace
}  // namespace scrivlet
