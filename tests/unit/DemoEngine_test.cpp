// The demo engine: its timeline on virtual time, the choice of answer, drafts,
// cancelling at every step, its fixed texts, and its hold on the hub.

#include "host/Demo.h"
#include "kit/DemoTour.h"
#include "kit/Models.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "support/HostHarness.h"
#include "support/HubFixture.h"
#include "support/Paths.h"
#include "support/RecordingHub.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// With this id a matching picture at revision 1 gets the sample-page answer; with "nb1" the same
// picture gets the ordinary first answer.
const std::string kTourNotebook = "nb_demo0123456789abcdef01234567";

std::string lowerUUID() {
    std::string id = UUID::random().uuidString();
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

// A picture with the sample region's proportions, height pixels high.
std::pair<uint32_t, uint32_t> sampleSize(uint32_t height = 532) {
    const double ratio = DemoTour::pageWidth / DemoTour::region().height;
    // The width is rounded to whole pixels, so the ratio is only nearly exact. Height 133 is a
    // quarter of 532, which gives the same proportions at another scale.
    return {static_cast<uint32_t>(std::llround(ratio * height)), height};
}

// A test delivers a submission, moves virtual time forward and reads what the engine told the
// recording hub as text lines such as "ack r1" or "draft r1 ...". The helpers cut those lines
// apart again. No real time passes, so each step can be checked to the millisecond.
struct DemoFixture : ::testing::Test {
    // Declared before the engine because members are initialised in this order and the engine is
    // made from the hub.
    std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
    std::shared_ptr<DemoEngine> engine = DemoEngine::make(hub);
    int64_t now = 0;  // virtual milliseconds since the delivery

    // The defaults describe a first page in an ordinary notebook, without picture or context.
    // Revision, mode, context and notebook id are parameters because the choice of answer depends
    // on them.
    HostSubmission submission(const std::string& id, int64_t revision = 1, const std::string& mode = "discuss",
                              const std::string& context = "", const std::string& notebookID = "nb1") {
        HostSubmission s;
        s.requestID = id;
        s.notebookID = notebookID;
        s.revision = revision;
        s.selection = "page";
        s.mode = mode;
        s.context = context;
        s.state = RequestState::queued;
        return s;
    }
    // The submission's snapshot file holds these bytes.
    HostSubmission withSnapshot(HostSubmission s, const std::string& bytes) {
        // A fresh id for each call keeps one row's snapshot file from replacing another's.
        s.snapshotID = lowerUUID();
        // The file goes where the hub's store looks for that id, so the engine finds it by the id
        // alone.
        files::writeAtomic(*hub->store().snapshotURL(s.snapshotID), bytes);
        return s;
    }
    HostSubmission withPicture(HostSubmission s, std::pair<uint32_t, uint32_t> size) {
        return withSnapshot(std::move(s), pngHead(size.first, size.second));
    }

    void deliver(const HostSubmission& s) {
        // Calls into the engine are made on the hub's queue, here and when cancelling. An empty
        // HostNotebook is enough, as these tests vary only the submission.
        hub->onQueue([&] { engine->deliver(s, HostNotebook{}); });
    }
    void advanceTo(int64_t ms) {
        // The argument is a point on the counter, not a duration: from 1400, advanceTo(2299) moves
        // the clock by 899 ms. It must not lie before now. Setting now to 0 restarts the counter
        // but not the hub's clock.
        hub->advance(std::chrono::milliseconds(ms - now));
        now = ms;
    }
    std::vector<std::string> lines() { return hub->lines(); }
    // Walks the timeline: nothing new 1 ms before each step, exactly its lines at it.
    void expectTimeline(const std::vector<std::pair<int64_t, std::vector<std::string>>>& steps) {
        // Lines already present, such as "delivered r1", count as seen and need not be listed.
        // Steps must be in rising order.
        size_t seen = lines().size();
        for (const auto& [at, expected] : steps) {
            advanceTo(at - 1);
            EXPECT_EQ(lines().size(), seen) << "before " << at << " ms";
            advanceTo(at);
            auto all = lines();
            // If there are fewer lines than before, min keeps the iterator inside the vector, and
            // the comparison then fails normally instead of reading past the end.
            std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
            EXPECT_EQ(fresh, expected) << "at " << at << " ms";
            seen = all.size();
        }
    }
    std::string finalMarkdown() {
        // Takes the first reply, so a test with several deliveries must clear the hub between
        // them. The marker " final " has 7 characters: in "reply r1 final Hi" it starts at 8, and
        // the Markdown at 15.
        for (const auto& line : lines())
            if (line.starts_with("reply ")) return line.substr(line.find(" final ") + 7);
        return "";
    }
    std::vector<std::string> notes() {
        // "progress " has 9 characters, so the search from there finds the space after the id.
        // This works because the ids hold no spaces.
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.starts_with("progress ")) out.push_back(line.substr(line.find(' ', 9) + 1));
        return out;
    }
    std::vector<std::string> drafts() {
        // The same cut as for notes, with the 6 characters of "draft " skipped before looking for
        // the end of the id.
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.starts_with("draft ")) out.push_back(line.substr(line.find(' ', 6) + 1));
        return out;
    }
    std::string draftOf(const std::string& markdown, double fraction) {
        // The expected text comes from the engine's own draft source, so this checks the length of
        // each draft; where the source ends is tested separately. The product is truncated: of 101
        // characters, 0.45 gives 45.
        const std::string source = DemoEngine::draftSource(markdown);
        return text::characterPrefix(source,
                                     static_cast<size_t>(fraction * static_cast<double>(text::characterCount(source))));
    }
};

std::string withLabel(std::initializer_list<std::string> parts) {
    std::string out(DemoEngine::label);
    // A blank line goes before each part, so the label always leads and nothing trails: parts a
    // and b give label, a, b.
    for (const auto& part : parts) out += "\n\n" + part;
    return out;
}

}  // namespace

TEST_F(DemoFixture, TheTimelineOfTwoNotesAndOfOne) {
    // The record has to exist in the store, since its started flag is read at the end.
    hub->store().createNotebook("nb1", "proj", "headless");
    // Tour answer 0 has two notes.
    const std::string first = withLabel({DemoEngine::firstLook()});
    deliver(submission("r1", 1));
    EXPECT_EQ(lines(), (std::vector<std::string>{"delivered r1"}));
    // Steps come 500 ms after delivery, then 900 ms apart for the notes, 450 ms apart for the four
    // drafts, and 500 ms later for the final block.
    expectTimeline({
        {500, {"ack r1", "progress r1 Claude has your page"}},
        {1400, {"progress r1 Looking at your page"}},
        {2300, {"progress r1 Reading the project"}},
        {2750, {"draft r1 " + draftOf(first, 0.2)}},
        {3200, {"draft r1 " + draftOf(first, 0.45)}},
        {3650, {"draft r1 " + draftOf(first, 0.7)}},
        {4100, {"draft r1 " + draftOf(first, 1.0)}},
        {4600, {"reply r1 final " + first}},
    });
    EXPECT_EQ(engine->timerCount("r1"), 0u) << "the last step forgets the request";
    EXPECT_TRUE(hub->store().notebook("nb1")->started);

    // Tour answer 2 has one note; its delays count from its own delivery.
    hub->clear();
    // The hub's clock runs on from the first answer; only the test's counter starts again.
    now = 0;
    const std::string ways = withLabel({DemoEngine::waysToAsk()});
    deliver(submission("r2", 3));
    // One note fewer moves everything after it forward by 900 ms: the first draft from 2750 to
    // 1850, the reply from 4600 to 3700.
    expectTimeline({
        {500, {"ack r2", "progress r2 Claude has your page"}},
        {1400, {"progress r2 Looking at your page"}},
        {1850, {"draft r2 " + draftOf(ways, 0.2)}},
        {2300, {"draft r2 " + draftOf(ways, 0.45)}},
        {2750, {"draft r2 " + draftOf(ways, 0.7)}},
        {3200, {"draft r2 " + ways}},
        {3700, {"reply r2 final " + ways}},
    });
    advanceTo(60'000);
    // One delivery, one acknowledgement, two notes, four drafts and one reply make nine.
    EXPECT_EQ(lines().size(), 9u) << "nothing after the final block";
}

TEST_F(DemoFixture, ChoosingTheAnswer) {
    const auto sample = sampleSize();
    // The rows also fix the precedence. A context wins even over a matching sample picture; the
    // sample page needs the tour notebook, revision 1 and the right proportions; otherwise the
    // revision decides.
    struct Row {
        const char* what;
        HostSubmission submission;
        std::vector<std::string> notes;
        std::string markdown;
    };
    // Shared by the rows that end at tour answer 0, which are also the ones where one condition
    // for the sample page is missing.
    const std::vector<std::string> tour0 = {"Claude has your page", "Looking at your page", "Reading the project"};
    const std::vector<std::string> samplePageNotes = {"Claude has your page", "Reading Sources/SyncStore",
                                                      "Looking at how failed writes are retried"};
    // Positive revisions go round four answers as (revision - 1) mod 4: 5 gives 0, 6 gives 1 and 8
    // gives 3. Revisions 0 and -7 give answer 0 too. The modes review, challenge and explore add
    // their own line after the label without changing the answer; "Review" adds none.
    const std::vector<Row> rows = {
        {"the sample page", withPicture(submission("a", 1, "discuss", "", kTourNotebook), sample), samplePageNotes,
         withLabel({DemoEngine::samplePage()})},
        {"the sample page at another scale", withPicture(submission("b", 1, "discuss", "", kTourNotebook), sampleSize(133)),
         samplePageNotes, withLabel({DemoEngine::samplePage()})},
        {"other proportions", withPicture(submission("c", 1, "discuss", "", kTourNotebook), {1024, 1024}), tour0,
         withLabel({DemoEngine::firstLook()})},
        {"a 23-byte snapshot has no size",
         withSnapshot(submission("d", 1, "discuss", "", kTourNotebook), pngHead(sample.first, sample.second).substr(0, 23)),
         tour0, withLabel({DemoEngine::firstLook()})},
        {"no snapshot file", submission("e", 1, "discuss", "", kTourNotebook), tour0, withLabel({DemoEngine::firstLook()})},
        {"not a tour notebook", withPicture(submission("f", 1), sample), tour0, withLabel({DemoEngine::firstLook()})},
        {"a later revision of the sample", withPicture(submission("g", 2, "discuss", "", kTourNotebook), sample),
         {"Claude has your page", "Looking at your page", "Building a preview"},
         withLabel({DemoEngine::workingPreview()})},
        {"review at revision 3", submission("h", 3, "review"), {"Claude has your page", "Looking at your page"},
         withLabel({std::string(DemoEngine::modeLine("review")), DemoEngine::waysToAsk()})},
        {"challenge at revision 4", submission("i", 4, "challenge"), {"Claude has your page", "Looking at your page"},
         withLabel({std::string(DemoEngine::modeLine("challenge")), DemoEngine::lastTourAnswer()})},
        {"explore at revision 8", submission("j", 8, "explore"), {"Claude has your page", "Looking at your page"},
         withLabel({std::string(DemoEngine::modeLine("explore")), DemoEngine::lastTourAnswer()})},
        {"revision 0", submission("k", 0), tour0, withLabel({DemoEngine::firstLook()})},
        {"revision -7", submission("l", -7), tour0, withLabel({DemoEngine::firstLook()})},
        {"revision 5", submission("m", 5), tour0, withLabel({DemoEngine::firstLook()})},
        {"revision 6", submission("n", 6), {"Claude has your page", "Looking at your page", "Building a preview"},
         withLabel({DemoEngine::workingPreview()})},
        {"a mode compared exactly", submission("o", 3, "Review"), {"Claude has your page", "Looking at your page"},
         withLabel({DemoEngine::waysToAsk()})},
        {"any context is the drawing answer",
         withPicture(submission("p", 1, "discuss", "the retry box\nand its arrow", kTourNotebook), sample),
         {"Claude has your page", "Looking at what you drew on"},
         withLabel({DemoEngine::drawingAnswer("the retry box\nand its arrow")})},
    };
    for (const auto& row : rows) {
        // Without this, finalMarkdown would return the reply of the first row every time.
        hub->clear();
        deliver(row.submission);
        // The longest answer ends 4600 ms after delivery, so each row is finished before the next
        // begins.
        advanceTo(now + 10'000);
        EXPECT_EQ(notes(), row.notes) << row.what;
        EXPECT_EQ(finalMarkdown(), row.markdown) << row.what;
    }
    EXPECT_NE(DemoEngine::drawingAnswer("X").find("(X). With a Mac paired"), std::string::npos);
}

TEST_F(DemoFixture, PictureSizeReadsThePNGHeader) {
    // 70000 does not fit in 16 bits, so a reader that used only the two low bytes of the width
    // would fail here.
    EXPECT_EQ(engine->pictureSize(withPicture(submission("a"), {70000, 3})), (DemoEngine::PictureSize{70000, 3}));
    // In a PNG the width is in bytes 16 to 19 and the height in bytes 20 to 23, so 24 bytes are
    // just enough. All bits set must come out as large unsigned values, not as -1.
    EXPECT_EQ(engine->pictureSize(withSnapshot(submission("b"), std::string(24, '\xff'))),
              (DemoEngine::PictureSize{0xffffffffu, 0xffffffffu}));
    // One byte short of the full height field gives no size at all, not a partial one.
    EXPECT_EQ(engine->pictureSize(withSnapshot(submission("c"), std::string(23, '\xff'))), std::nullopt);
    EXPECT_EQ(engine->pictureSize(submission("d")), std::nullopt) << "no snapshot id";
    // A valid id with no file behind it is a separate case from having no id.
    HostSubmission missing = submission("e");
    missing.snapshotID = lowerUUID();
    EXPECT_EQ(engine->pictureSize(missing), std::nullopt);
}

TEST_F(DemoFixture, DraftsStopBeforeTheFirstFenceAndNeverSplitACharacter) {
    // Tour answer 0: everything before the newline that precedes the diagram.
    deliver(submission("r1", 1));
    advanceTo(10'000);
    auto tour = drafts();
    // Stops the test here if drafts are missing, because back() on an empty vector is undefined.
    ASSERT_EQ(tour.size(), 4u);
    EXPECT_TRUE(tour.back().ends_with("Open it to draw on it and ask about it.\n")) << tour.back();
    // The final text continues with exactly these 24 characters, so the draft was cut just before
    // the fence and lost nothing else.
    EXPECT_EQ(tour.back() + "\n```svg Queue with retry", finalMarkdown().substr(0, tour.back().size() + 24));

    // Tour answer 3 has no fence: the last draft is the whole answer.
    hub->clear();
    deliver(submission("r2", 4));
    advanceTo(20'000);
    ASSERT_EQ(drafts().size(), 4u);
    EXPECT_EQ(drafts().back(), finalMarkdown());

    // A context of decomposed accents: every draft ends on a character boundary.
    hub->clear();
    std::string context;
    // Each pass adds one character of two code points and three bytes, so a cut made by bytes or
    // code points could land inside a character.
    for (int i = 0; i < 97; ++i) context += "e\u0301";
    deliver(submission("r3", 1, "discuss", context));
    advanceTo(30'000);
    const std::string markdown = finalMarkdown();
    // Boundaries are byte offsets in the final text. Each draft is a prefix of it, so the draft's
    // size can be looked up among them directly; the binary search needs them in rising order.
    auto bounds = text::characterBoundaries(markdown);
    ASSERT_EQ(drafts().size(), 4u);
    size_t previous = 0;
    for (const auto& draft : drafts()) {
        EXPECT_TRUE(markdown.starts_with(draft));
        EXPECT_TRUE(std::binary_search(bounds.begin(), bounds.end(), draft.size())) << draft.size();
        EXPECT_FALSE(draft.ends_with("e")) << "an e without its accent";
        // Starting from 0, this also rules out an empty first draft.
        EXPECT_GT(draft.size(), previous);
        previous = draft.size();
    }
}

TEST_F(DemoFixture, CancelAtEveryStepStopsEverythingAfterIt) {
    // 0 cancels before the first step has run; the others cancel right after each step of a
    // two-note answer, up to the last draft. The step at 4600 is left out because the request is
    // finished then.
    const std::vector<int64_t> steps = {0, 500, 1400, 2300, 2750, 3200, 3650, 4100};
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string id = "c" + std::to_string(i);
        hub->clear();
        // The counter runs on through the loop, so each round measures from its own delivery.
        const int64_t start = now;
        deliver(submission(id, 1));
        advanceTo(start + steps[i]);
        // Taken before the cancel, so a line written by the cancel itself would also be noticed.
        const size_t before = lines().size();
        hub->onQueue([&] { engine->cancel(id); });
        // Pending steps are dropped at once, not left to fire and find nothing to do.
        EXPECT_EQ(engine->timerCount(id), 0u);
        advanceTo(start + 10'000);
        EXPECT_EQ(lines().size(), before) << "cancelled at " << steps[i] << " ms";
        for (const auto& line : lines()) EXPECT_FALSE(line.starts_with("reply")) << steps[i];
    }
    // Ids never seen, and a request already finished, do nothing.
    hub->clear();
    deliver(submission("done", 1));
    advanceTo(now + 10'000);
    const size_t finished = lines().size();
    hub->onQueue([&] {
        engine->cancel("never-seen");
        engine->cancel("done");
    });
    EXPECT_EQ(lines().size(), finished);
}

TEST_F(DemoFixture, TheEngineDoesNotKeepTheHubAlive) {
    deliver(submission("r1", 1));
    // The first step at 500 ms has run and the one at 1400 ms is still waiting, so a timer holding
    // the hub would show in the count.
    advanceTo(600);
    EXPECT_EQ(hub.use_count(), 1) << "neither the engine nor its pending steps own the hub";
}

TEST(DemoEngineTexts, FixedByteForByte) {
    EXPECT_GOLDEN("demo/label.md", std::string(DemoEngine::label));
    EXPECT_GOLDEN("demo/mode-challenge.md", std::string(DemoEngine::modeLine("challenge")));
    EXPECT_GOLDEN("demo/mode-explore.md", std::string(DemoEngine::modeLine("explore")));
    EXPECT_GOLDEN("demo/mode-review.md", std::string(DemoEngine::modeLine("review")));
    // An ordinary discussion has no mode line, so the answer follows the label directly.
    EXPECT_EQ(DemoEngine::modeLine("discuss"), "");
    EXPECT_GOLDEN("demo/first-look.md", DemoEngine::firstLook());
    EXPECT_GOLDEN("demo/working-preview.md", DemoEngine::workingPreview());
    EXPECT_GOLDEN("demo/ways-to-ask.md", DemoEngine::waysToAsk());
    EXPECT_GOLDEN("demo/last-tour-answer.md", DemoEngine::lastTourAnswer());
    EXPECT_GOLDEN("demo/drawing.md", DemoEngine::drawingAnswer("CONTEXT"));
    // The marks block depends on the fonts; the rest of the sample-page answer does not.
    std::string sample = DemoEngine::samplePage();
    // The block is made afresh on this machine and swapped for a fixed marker, so the golden file
    // does not depend on installed fonts.
    const std::string marks = DemoTour::marksBlock();
    const size_t at = sample.find(marks);
    // Must stop here when the block is not found, since replace at npos would throw.
    ASSERT_NE(at, std::string::npos);
    sample.replace(at, marks.size(), "<marks block>");
    EXPECT_GOLDEN("demo/sample-page.md", sample);
    // Empty parts are skipped together with their separator, so they leave no extra blank lines.
    EXPECT_EQ(DemoEngine::join({"a", "", "b", ""}), "a\n\nb");
}

// Over the real hub: the states and events of one demo answer, and a hub
// dropped with steps still pending.
class DemoOverHub : public HubFixture {
protected:
    DemoOverHub() {
        // The base fixture has already built the hub when this body runs. The engine is registered
        // under "headless".
        demo = DemoEngine::make(hub);
        hub->setEngine("headless", demo);
    }
    std::shared_ptr<DemoEngine> demo;
};

TEST_F(DemoOverHub, AnAnswerWalksThroughTheHubsStates) {
    submitPage("r1", 3);
    // Revision 3 has one note and ends at 3700 ms, so ten seconds cover the whole answer.
    scheduler.advance(10s);
    std::vector<std::string> lines = eventLines();
    // Three states, two notes, four drafts, the block and the last state make eleven. The test
    // stops on any other count because the ranges below index into the list.
    ASSERT_EQ(lines.size(), 11u) << ::testing::PrintToString(lines);
    const std::string ways = withLabel({DemoEngine::waysToAsk()});
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"state queued", "state delivered_to_transport", "state acknowledged",
                                        "progress Claude has your page", "progress Looking at your page"}));
    for (size_t i = 5; i < 9; ++i) EXPECT_TRUE(lines[i].starts_with("draft ")) << lines[i];
    EXPECT_EQ(lines[8], "draft " + ways);
    // The final block goes out before the state changes to answered.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 9, lines.end()),
              (std::vector<std::string>{"block 1 final", "state answered"}));
    EXPECT_EQ(stateOf("r1"), RequestState::answered);
    EXPECT_TRUE(store->notebook("nb1")->started);
}

TEST_F(DemoOverHub, StepsPendingWhenTheHubGoesDoNothing) {
    submitPage("r1", 1);
    // Leaves the answer half done: the step at 500 ms has run, the later ones are pending.
    scheduler.advance(600ms);
    const size_t seen = events.size();
    std::weak_ptr<Hub> weak = hub;
    // The test gives up its own references to both the engine and the hub, so whatever still kept
    // the hub alive would have to be a pending step or another hidden owner.
    demo.reset();
    hub.reset();
    EXPECT_TRUE(weak.expired());
    // The scheduler outlives the hub, so this passes the times of all remaining steps; none may
    // reach the destroyed hub or add an event.
    scheduler.advance(10s);
    EXPECT_EQ(events.size(), seen);
}
