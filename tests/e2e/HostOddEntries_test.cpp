// The built test host with a FIFO, a socket or a link to a device where a
// notebook's backup file belongs: the routes and the connector read it as
// missing, and the host goes on answering meanwhile.

#include "platform/JSON.h"
#include "support/HostHarness.h"
#include "support/OddEntries.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// The ways a backup can be read: four tools of the connector, then four routes of the tablet. A
// new value needs a case in named() and in HostOddEntries::call().
enum class Call { searchNotes, readPage, getContext, listNotebooks, getDocument, listBackups, getInk, getClipping };

std::string_view named(Call call) {
    switch (call) {
        case Call::searchNotes: return "search_notes";
        case Call::readPage: return "read_page";
        case Call::getContext: return "get_context";
        case Call::listNotebooks: return "list_notebooks";
        case Call::getDocument: return "GET the document";
        case Call::listBackups: return "GET the listing";
        case Call::getInk: return "GET the ink";
        case Call::getClipping: return "GET the clipping";
    }
    // Reached just for a value outside the enum. The switch has no default, so a compiler can warn
    // when a new value lacks its case.
    return "?";
}

// One case: what is put in place of which file, how it is then read, and what has to come back.
struct Row {
    OddEntry kind;
    std::string file;  // in the notebook's folder
    Call call;
    int status;
    std::string contains;      // in the tool's text, or else in the body
    // Empty means that nothing is checked for absence.
    std::string absent = "";  // likewise
};

// The host's resident memory in bytes, 0 when it cannot be read.
int64_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads like "VmRSS:    1234 kB". substr(6) cuts off the label, stoll skips the
        // blanks and stops at the unit, and 1234 becomes 1263616 bytes.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// An answered question on page 0, which get_context reports as "Question on page 1". It gives that
// tool a reason to look for the page's transcript, the file that one row replaces.
const Json kQuestion = {{"id", "req_1"},  {"revision", 1}, {"page", 0}, {"state", "answered"}, {"createdAt", 700'000'000},
                        {"region", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}};

std::string notebookJSON() {
    return Json{{"id", "nb_1"},
                {"title", "Physics"},
                {"hostID", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                {"folder", "proj"},
                {"createdAt", 600'000'000},
                {"updatedAt", 700'000'000},
                {"pageCount", 2},
                {"requests", Json::array({kQuestion})},
                {"replies", Json::array()}}
        .dump();
}

// Holds the host of the current row. It is started by start() and not by SetUp(), because one test
// goes through all rows and each needs a data folder that the row before has not touched.
class HostOddEntries : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestHostProcess::available()) GTEST_SKIP() << TestHostProcess::programPath() << " is not built";
    }

    // A host holding notebook nb_1 with two pages of ink, picture and
    // transcript and one clipping, all uploaded through the backup routes.
    void start() {
        // Takes the place of the last row's host, which is still held here if that row was broken
        // off.
        host = std::make_unique<TestHostProcess>(std::vector<std::string>{"--pairing-code", "--connector-token"});
        tablet = {{"authorization", "Bearer " + host->pair()}};
        // A failed ASSERT leaves just this function, so whoever calls start() has to look at
        // HasFatalFailure() afterwards.
        ASSERT_EQ(exchangeOne(host->port(), "PUT", "/api/sync/notebooks/nb_1", notebookJSON(), tablet).status, 200);
        auto form = tablet;
        form["content-type"] = "multipart/form-data; boundary=XyZ";
        for (const char* page : {"0", "1"}) {
            // Both transcripts contain "ohm", the word searched for. With the first one unreadable
            // the search must still find page 2, which shows that one bad entry does not end the
            // whole search.
            const std::string text = std::string(page) == "0" ? "ohm's law" : "ohm again";
            RawReply saved = exchangeOne(host->port(), "PUT", std::string("/api/sync/notebooks/nb_1/pages/") + page,
                                         multipartBody({{"ink", "ink", std::nullopt},
                                                        {"image", realPNG(8, 8), std::string("page.png")},
                                                        {"transcript", text, std::nullopt}}),
                                         form);
            ASSERT_EQ(saved.status, 200) << saved.body;
        }
        ASSERT_EQ(exchangeOne(host->port(), "PUT", "/api/sync/notebooks/nb_1/clippings/c1", "\xFF\xD8\xFF jpeg", tablet)
                      .status,
                  200);
    }

    // Makes one read and gives up after the limit. The test runs it on a second thread while the
    // first goes on using the host, so it changes no member.
    RawReply call(Call which, std::chrono::milliseconds limit) {
        const uint16_t port = host->port();
        auto tool = [&](const std::string& name, const Json& arguments) {
            const Json message{{"jsonrpc", "2.0"},
                               {"id", 1},
                               {"method", "tools/call"},
                               {"params", {{"name", name}, {"arguments", arguments}}}};
            return exchangeOne(port, "POST", "/mcp", message.dump(),
                               {{"authorization", "Bearer " + host->connectorToken()},
                                {"content-type", "application/json"},
                                {"accept", "application/json, text/event-stream"}},
                               limit);
        };
        switch (which) {
            case Call::searchNotes: return tool("search_notes", {{"query", "ohm"}});
            // Page 1 here is page 0 of the routes and of the file names, the page whose files the
            // rows replace.
            case Call::readPage: return tool("read_page", {{"notebook", "nb_1"}, {"page", 1}});
            case Call::getContext: return tool("get_context", {{"notebook", "nb_1"}});
            case Call::listNotebooks: return tool("list_notebooks", Json::object());
            case Call::getDocument: return exchangeOne(port, "GET", "/api/sync/notebooks/nb_1", "", tablet, limit);
            case Call::listBackups: return exchangeOne(port, "GET", "/api/sync/notebooks", "", tablet, limit);
            case Call::getInk: return exchangeOne(port, "GET", "/api/sync/notebooks/nb_1/pages/0/ink", "", tablet, limit);
            case Call::getClipping:
                return exchangeOne(port, "GET", "/api/sync/notebooks/nb_1/clippings/c1", "", tablet, limit);
        }
        return {};
    }

    std::unique_ptr<TestHostProcess> host;
    std::map<std::string, std::string> tablet;
};

// The text a check looks at: a tool's last text item, or the whole body.
std::string shownText(const RawReply& reply) {
    Json body = parsed(reply);
    // A tool's reply carries its text in result.content. Replies of the backup routes have no such
    // part and are looked at whole. If a tool gives several texts the last one counts, and if it
    // gives none the result is empty.
    if (body.is_object() && body.contains("result") && body["result"].contains("content")) {
        std::string text;
        for (const Json& item : body["result"]["content"])
            if (item.value("type", "") == "text") text = item.value("text", "");
        return text;
    }
    return reply.body;
}

}  // namespace

TEST_F(HostOddEntries, EveryReadTakesAnEntryThatIsNotAFileForMissingAndTheHostKeepsAnswering) {
    // In the first row, for example, the transcript of page 0 is a FIFO: the search must answer
    // 200, name page 2 and say nothing of handwriting on page 1.
    const Row rows[] = {
        {OddEntry::fifo, "page-0.txt", Call::searchNotes, 200, "Physics, page 2: handwriting", "page 1: handwriting"},
        {OddEntry::fifo, "page-0.txt", Call::readPage, 200, "No handwriting transcript for this page."},
        {OddEntry::fifo, "page-0.png", Call::readPage, 200, "The iPad has not synced a picture of this page yet."},
        {OddEntry::fifo, "page-0.txt", Call::getContext, 200, "Question on page 1", "Handwriting on that page"},
        {OddEntry::fifo, "notebook.json", Call::getDocument, 404, "This Mac has no copy of that notebook."},
        {OddEntry::fifo, "notebook.json", Call::listBackups, 200, R"({"notebooks":[]})"},
        {OddEntry::fifo, "notebook.json", Call::listNotebooks, 200, "No notebooks are held on this Mac yet."},
        {OddEntry::fifo, "synced-at", Call::listBackups, 200, R"("synced_at":0)"},
        {OddEntry::fifo, "page-0.drawing", Call::getInk, 404, "This Mac has no ink for that page."},
        {OddEntry::fifo, "clip-c1.jpg", Call::getClipping, 404, "This Mac does not have that clipping."},
        {OddEntry::linkToFIFO, "page-0.txt", Call::readPage, 200, "No handwriting transcript for this page."},
        {OddEntry::linkToFIFO, "notebook.json", Call::getDocument, 404, "This Mac has no copy of that notebook."},
        {OddEntry::unixSocket, "page-0.txt", Call::searchNotes, 200, "Physics, page 2: handwriting", "page 1: handwriting"},
        {OddEntry::linkToDevZero, "page-0.txt", Call::searchNotes, 200, "Physics, page 2: handwriting",
         "page 1: handwriting"},
        {OddEntry::linkToDevZero, "page-0.png", Call::readPage, 200, "The iPad has not synced a picture of this page yet."},
        {OddEntry::linkToDevZero, "notebook.json", Call::getDocument, 404, "This Mac has no copy of that notebook."},
    };
    // Far more than the host needs on a busy machine; a host waiting on a
    // FIFO never answers, and one reading a device grows a gigabyte a second.
    constexpr auto healthLimit = 2s;
    constexpr auto callLimit = 10s;
    // Growth of 400 MiB breaks a row off at once, before a host reading an endless device uses up
    // the machine's memory. A row that ends normally is held to the much lower 64 MiB below.
    constexpr int64_t memoryLimit = 400ll << 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(describe(row.kind)) + " as " + row.file + ", " + std::string(named(row.call)));
        start();
        // Without this the row would go on with a host that lacks part of its backup.
        if (HasFatalFailure()) return;
        OddEntries odd;
        // Placed after the uploads, so the entry stands where the host has already stored a proper
        // file.
        odd.place(row.kind, host->dataDir() + "/notebooks/nb_1/" + row.file);
        const int64_t before = residentBytes(host->pid());

        // The launch policy is needed: a deferred call would not start until get(), wait_for would
        // not report it ready, and the loop would run to its deadline. The call uses row and host
        // by reference, so it has to end before this turn does.
        auto answer = std::async(std::launch::async, [&] { return call(row.call, callLimit); });
        int64_t peak = before;
        std::chrono::milliseconds slowestHealth{0};
        int healthChecks = 0;
        bool stopped = false;
        const auto deadline = std::chrono::steady_clock::now() + callLimit;
        // At least one health check while the call is on its way.
        while (healthChecks == 0 || answer.wait_for(20ms) != std::future_status::ready) {
            const auto asked = std::chrono::steady_clock::now();
            RawReply health = exchangeOne(host->port(), "GET", "/api/health", "", {}, healthLimit);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
            slowestHealth = std::max(slowestHealth, took);
            ++healthChecks;
            // Memory is sampled once for each health check, so a short peak between two samples
            // can go unseen.
            peak = std::max(peak, residentBytes(host->pid()));
            // Three signs of a host that is stuck: health is not answered in time, memory runs
            // away, or the call outlasts its limit.
            if (health.status != 200 || peak - before > memoryLimit || std::chrono::steady_clock::now() > deadline) {
                stopped = true;
                break;
            }
        }
        if (stopped) {
            ADD_FAILURE() << "the host stopped answering: health " << slowestHealth.count() << " ms, memory grew "
                          << (peak - before) / 1048576 << " MiB";
            // The host is killed first, which ends the connection the call is waiting on. The wait
            // has to come before the next turn, because start() replaces the host that the other
            // thread still uses.
            host->crash();
            odd.releaseWaitingReaders();
            answer.wait();
            continue;
        }
        RawReply reply = answer.get();
        EXPECT_EQ(reply.status, row.status) << reply.body.substr(0, 500);
        const std::string text = shownText(reply);
        EXPECT_NE(text.find(row.contains), std::string::npos) << text.substr(0, 500);
        if (!row.absent.empty()) {
            EXPECT_EQ(text.find(row.absent), std::string::npos) << text.substr(0, 500);
        }
        // The peak starts at the first sample, so the difference cannot be negative. It is 0 where
        // the memory cannot be read, and the check then passes.
        EXPECT_LT(peak - before, 64ll << 20) << "memory grew " << (peak - before) / 1048576 << " MiB";
        // Ends the host while the odd entry is still in place; odd itself goes at the end of the
        // turn.
        host.reset();
    }
}
