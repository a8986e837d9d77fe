// Host settings from the environment.

#include "host/HostSettings.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace scrivlet;

namespace {

using Env = std::map<std::string, std::string>;

std::string home() { return files::homeFolder(); }

std::string cwd() {
    // With a null buffer and size 0, getcwd allocates the buffer itself, an extension glibc and
    // the BSDs share. It belongs to this function, so the path is copied into a string before the
    // free.
    char* here = ::getcwd(nullptr, 0);
    // getcwd returns null on failure, and a std::string must not be built from null, so that case
    // gives an empty path.
    std::string path = here ? here : "";
    ::free(here);
    return path;
}

}  // namespace

TEST(HostSettings, AnEmptyEnvironmentGivesTheDefaults) {
    HostSettings s = HostSettings::fromEnvironment({});
    EXPECT_EQ(s.dataDir, home() + "/.scrivlet");
    EXPECT_EQ(s.codingRoot, home() + "/Coding");
    EXPECT_EQ(s.port, 8788);
    // 12 * 1024 * 1024 bytes, or 12 MiB.
    EXPECT_EQ(s.maxPNGBytes, 12'582'912);
    EXPECT_EQ(s.stallTimeout, 90.0);
    EXPECT_EQ(s.claudeBin, "claude");
    EXPECT_EQ(s.maxConcurrent, 2);
    EXPECT_EQ(s.runTimeout, 900.0);
    EXPECT_FALSE(s.allowMCP);
    EXPECT_TRUE(s.artifacts);
    EXPECT_TRUE(s.streamAnswers);
    EXPECT_TRUE(s.marks);
    EXPECT_EQ(s.snapshotDays, 30);
    EXPECT_EQ(s.eventDays, 180);
    EXPECT_TRUE(s.claudeEnvironment.empty());
}

// The other fields are compared with those from an empty environment, not with literals, so the
// two ways of building settings cannot drift apart. Port 0 is kept here, though SCRIVLET_PORT=0
// falls back to 8788.
TEST(HostSettings, TheConstructorSetsThreeFieldsAndDefaultsTheRest) {
    HostSettings s("/d", "/c", 0);
    HostSettings defaults = HostSettings::fromEnvironment({});
    EXPECT_EQ(s.dataDir, "/d");
    EXPECT_EQ(s.codingRoot, "/c");
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.maxPNGBytes, defaults.maxPNGBytes);
    EXPECT_EQ(s.stallTimeout, defaults.stallTimeout);
    EXPECT_EQ(s.claudeBin, defaults.claudeBin);
    EXPECT_EQ(s.maxConcurrent, defaults.maxConcurrent);
    EXPECT_EQ(s.runTimeout, defaults.runTimeout);
    EXPECT_EQ(s.allowMCP, defaults.allowMCP);
    EXPECT_EQ(s.artifacts, defaults.artifacts);
    EXPECT_EQ(s.streamAnswers, defaults.streamAnswers);
    EXPECT_EQ(s.marks, defaults.marks);
    EXPECT_EQ(s.snapshotDays, defaults.snapshotDays);
    EXPECT_EQ(s.eventDays, defaults.eventDays);
    EXPECT_TRUE(s.claudeEnvironment.empty());
}

// A port is a whole decimal number from 1 to 65535, with a leading plus allowed. Anything else
// gives the default and is not clamped or partly read: 65536 becomes 8788, not 65535.
TEST(HostSettings, Port) {
    const std::pair<const char*, int> cases[] = {
        {"8080", 8080}, {"+8080", 8080}, {"65535", 65535}, {"1", 1},     {"65536", 8788},
        {"0", 8788},    {"-1", 8788},    {"eighty", 8788}, {" 80", 8788}, {"80 ", 8788},
        {"", 8788},     {"+", 8788},     {"0x50", 8788},
    };
    // The quotes in the message make empty values and stray spaces visible.
    for (const auto& [value, port] : cases)
        EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_PORT", value}}).port, port) << "'" << value << "'";
}

TEST(HostSettings, PositiveIntegers) {
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_MAX_PNG_BYTES", "100"}}).maxPNGBytes, 100);
    // This is 2^63 - 1, the largest signed 64-bit value. One more must give the default, neither
    // wrapping negative nor sticking at the maximum.
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_MAX_PNG_BYTES", "9223372036854775807"}}).maxPNGBytes,
              9223372036854775807);
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_MAX_PNG_BYTES", "9223372036854775808"}}).maxPNGBytes,
              12'582'912);
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_MAX_CONCURRENT", "4"}}).maxConcurrent, 4);
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_MAX_CONCURRENT", "0"}}).maxConcurrent, 2);
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_SNAPSHOT_DAYS", "7"}}).snapshotDays, 7);
    // A fraction rejects the whole value; it is not cut to 7.
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_SNAPSHOT_DAYS", "7.5"}}).snapshotDays, 30);
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_EVENT_DAYS", "365"}}).eventDays, 365);
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_EVENT_DAYS", "-365"}}).eventDays, 180);
}

// Exact comparison of doubles works here: 1500 / 1000 is exactly 1.5, and 1 / 1000 rounds to the
// same double as the literal 0.001.
TEST(HostSettings, MillisecondsBecomeSeconds) {
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_STALL_TIMEOUT_MS", "1500"}}).stallTimeout, 1.5);
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_STALL_TIMEOUT_MS", "0"}}).stallTimeout, 90.0);
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_STALL_TIMEOUT_MS", "-5"}}).stallTimeout, 90.0);
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_RUN_TIMEOUT_MS", "60000"}}).runTimeout, 60.0);
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_RUN_TIMEOUT_MS", "1"}}).runTimeout, 0.001);
}

TEST(HostSettings, Switches) {
    struct Case {
        const char* value;  // nullptr: variable absent
        bool allowMCP;
        // Expected for artifacts, streamAnswers and marks, which turn off for exactly "0".
        // allowMCP is the reverse and turns on for exactly "1", so "true" does not enable it and
        // "false" does not disable the others.
        bool onUnlessZero;
    };
    const Case cases[] = {
        {nullptr, false, true}, {"1", true, true},     {"0", false, false},   {"true", false, true},
        {"false", false, true}, {"", false, true},     {" 1", false, true},   {"01", false, true},
    };
    for (const Case& c : cases) {
        Env env;
        // A null value leaves the map empty, which keeps the absent case apart from the variable
        // set to "".
        if (c.value)
            for (const char* name : {"SCRIVLET_ALLOW_MCP", "SCRIVLET_ARTIFACTS", "SCRIVLET_STREAM", "SCRIVLET_MARKS"})
                env[name] = c.value;
        HostSettings s = HostSettings::fromEnvironment(env);
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        EXPECT_EQ(s.allowMCP, c.allowMCP);
        EXPECT_EQ(s.artifacts, c.onUnlessZero);
        EXPECT_EQ(s.streamAnswers, c.onUnlessZero);
        EXPECT_EQ(s.marks, c.onUnlessZero);
    }
}

// A leading tilde becomes the home folder, a relative path is resolved against the working
// directory, and an empty value counts as absent.
TEST(HostSettings, Folders) {
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_DATA_DIR", "~/notes"}}).dataDir, home() + "/notes");
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_DATA_DIR", "~"}}).dataDir, home());
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_DATA_DIR", "/srv/data"}}).dataDir, "/srv/data");
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_DATA_DIR", "rel/data"}}).dataDir, cwd() + "/rel/data");
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_DATA_DIR", ""}}).dataDir, home() + "/.scrivlet");

    // An empty SCRIVLET_CODING_ROOT does not hide CODING_ROOT; when both are filled, the prefixed
    // one wins.
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_CODING_ROOT", ""}, {"CODING_ROOT", "/code"}}).codingRoot,
              "/code");
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_CODING_ROOT", "/a"}, {"CODING_ROOT", "/b"}}).codingRoot, "/a");
    EXPECT_EQ(HostSettings::fromEnvironment({{"CODING_ROOT", "~/src"}}).codingRoot, home() + "/src");
    EXPECT_EQ(HostSettings::fromEnvironment({{"CODING_ROOT", ""}}).codingRoot, home() + "/Coding");
}

// Unlike the folders, this value gets no tilde expansion, and its spaces are kept. Only the empty
// string is replaced.
TEST(HostSettings, ClaudeBinIsTakenAsGiven) {
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_CLAUDE_BIN", ""}}).claudeBin, "claude");
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_CLAUDE_BIN", "~/bin/claude"}}).claudeBin, "~/bin/claude");
    EXPECT_EQ(HostSettings::fromEnvironment({{"SCRIVLET_CLAUDE_BIN", " /x/claude "}}).claudeBin, " /x/claude ");
}
