// The tablet's client against the real host code behind a relay that delays
// each direction and counts connections: a session's calls one after another
// travel on one connection, and when the host closes it for idleness the next
// call goes out on a fresh one without an error.

#include "kit/HostAPI.h"
#include "support/Eventually.h"
#include "support/HostHarness.h"
#include "support/ThrottleProxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace scrivlet {
namespace {

using namespace std::chrono_literals;

const std::string kNotebook = "nb_0123456789abcdef0123456789abcdef";

Notebook notebookOf(int pages) {
    Notebook notebook(kNotebook, "Relay", *UUID::fromString("6f9619ff-8b86-d011-b42d-00c04fc964ff"), "notes", 7.5e8);
    notebook.pageCount = pages;
    for (int page = 0; page < pages; ++page) notebook.transcripts[page] = "page " + std::to_string(page);
    return notebook;
}

std::string inkOf(int page) { return std::string(3000 + page, static_cast<char>('a' + page % 26)); }

struct RelayedHost {
    testing::HostHarness harness;
    testing::ThrottleProxy relay{harness.port(), 0, 10ms};
    HostAPI api{"http://127.0.0.1:" + std::to_string(relay.port()), harness.ownerToken(), HostSession{}};
};

TEST(HostAPIRelay, StatusBackupAndRestoreOneAfterAnotherTravelOnOneConnection) {
    RelayedHost host;
    constexpr int kPages = 4;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(host.api.status().open.empty());
    Notebook notebook = notebookOf(kPages);
    host.api.syncNotebook(notebook);
    for (int page = 0; page < kPages; ++page)
        host.api.syncPage(kNotebook, page, inkOf(page), testing::pngHead(8, 8, 2000), notebook.transcripts[page]);
    ASSERT_EQ(host.api.syncedNotebooks().size(), 1u);
    EXPECT_EQ(host.api.restoreNotebook(kNotebook), notebook);
    for (int page = 0; page < kPages; ++page) EXPECT_EQ(host.api.restoreInk(kNotebook, page), inkOf(page));

    EXPECT_EQ(host.relay.connectionsAccepted(), 1u) << "every call reused the session's connection";
}

TEST(HostAPIRelay, AfterTheHostClosesTheIdleConnectionTheNextCallGoesOutOnAFreshOne) {
    RelayedHost host;
    host.api.syncNotebook(notebookOf(1));
    struct Call {
        std::string name;
        std::function<void(const HostAPI&)> run;
    };
    // One call of each kind: those safe to repeat and those that are not.
    const std::vector<Call> calls = {
        {"status", [](const HostAPI& api) { api.status(); }},
        {"syncPage", [](const HostAPI& api) { api.syncPage(kNotebook, 0, inkOf(0), std::nullopt, "t"); }},
        {"restoreInk", [](const HostAPI& api) { EXPECT_EQ(api.restoreInk(kNotebook, 0), inkOf(0)); }},
        {"sendDiagnostics", [](const HostAPI& api) { api.sendDiagnostics("after a quiet while"); }},
        // The host's refusal is an answer: the request went out and came back.
        {"cancel of an unknown request",
         [](const HostAPI& api) {
             try {
                 api.cancel("req_unknown");
                 ADD_FAILURE() << "no refusal";
             } catch (const APIError& error) {
                 EXPECT_EQ(error.status, 404);
             }
         }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        const size_t before = host.relay.connectionsAccepted();
        ASSERT_EQ(host.relay.connectionsOpen(), 1u);
        host.harness.advance(31s);  // past the host's idle time for a kept connection
        ASSERT_TRUE(testing::eventually([&] { return host.relay.connectionsOpen() == 0; }))
            << "the host closed the idle connection";
        try {
            call.run(host.api);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        EXPECT_EQ(host.relay.connectionsAccepted(), before + 1);
    }
}

}  // namespace
}  // namespace scrivlet
