// The built test host killed with SIGKILL in the middle of a claude run (the
// fake claude, hanging), then started again on the same data.

#include "platform/Files.h"
#include "platform/JSON.h"
#include "support/FakeClaude.h"
#include "support/HostHarness.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>

#include <thread>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

std::string waitForRecord(const FakeClaudeStage& stage, int run, const std::string& name) {
    std::string text;
    for (int i = 0; i < 4000 && (text = stage.record(run, name)).empty(); ++i) std::this_thread::sleep_for(5ms);
    return text;
}

}  // namespace

// Nothing of a run outlives the host that started it into the next one: the
// restarted host ends claude and what claude started before it reads the
// request as unknown, so a retry never runs beside the old claude.
TEST(HostCrash, RunOfAKilledHostEndsBeforeItsRequestReadsUnknown) {
    if (!TestHostProcess::available()) GTEST_SKIP() << TestHostProcess::programPath() << " is not built";
    TempDir root;
    FakeClaudeStage stage;
    stage.setScenario(R"(out {"type":"system","subtype":"init","session_id":"s"})" "\n"
                      "background 120000\nhang\n");
    const std::vector<std::string> environment = {"SCRIVLET_CLAUDE_BIN=" + fakeClaudePath(),
                                                  "FAKE_CLAUDE_SCENARIO=" + stage.scenarioPath(),
                                                  "FAKE_CLAUDE_RECORD=" + stage.recordsPath()};
    auto host = std::make_unique<TestHostProcess>(std::vector<std::string>{"--pairing-code"}, environment,
                                                  root.path());
    const std::string token = host->pair();
    const std::map<std::string, std::string> owner = {{"authorization", "Bearer " + token}};
    files::mkdirs(host->codingRoot() + "/proj");
    RawReply registered = request(host->port(), "PUT", "/api/notebooks/nb1", R"({"folder":"proj"})",
                                  {{"authorization", "Bearer " + token}, {"content-type", "application/json"}});
    ASSERT_EQ(registered.status, 201) << registered.body;
    RawReply submitted =
        request(host->port(), "POST", "/api/submissions",
                multipartBody(submissionForm("r1", "nb1", realPNG(64, 48))),
                {{"authorization", "Bearer " + token}, {"content-type", "multipart/form-data; boundary=XyZ"}});
    ASSERT_LT(submitted.status, 300) << submitted.body;

    const std::string claudeText = waitForRecord(stage, 1, "pid");
    const std::string backgroundText = waitForRecord(stage, 1, "background");
    ASSERT_FALSE(claudeText.empty());
    ASSERT_FALSE(backgroundText.empty());
    const pid_t claude = pid_t(std::stoi(claudeText));
    const pid_t background = pid_t(std::stoi(backgroundText));
    host->crash();

    host = std::make_unique<TestHostProcess>(std::vector<std::string>{}, environment, root.path());
    // The host listens only after it has dealt with the runs it found.
    EXPECT_TRUE(processGone(claude));
    EXPECT_TRUE(processGone(background));

    RawReply read = request(host->port(), "GET", "/api/requests/r1", "", owner);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(parsed(read)["request"]["state"], "unknown");

    RawReply retried = request(host->port(), "POST", "/api/requests/r1/retry", "", owner);
    ASSERT_EQ(retried.status, 200) << retried.body;
    ASSERT_FALSE(waitForRecord(stage, 2, "pid").empty());
    EXPECT_EQ(stage.runCount(), 2);
    EXPECT_TRUE(processGone(claude));
}
