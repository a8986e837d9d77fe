/*
 * Checks the text HeadlessEngine derives from settings, a notebook and a submission: the argument
 * list for claude, the prompt, the path of the program, and the sentence that explains a failed
 * run. These tests deliver no submission; they build an engine, ask it for a value and compare.
 * Where a whole list or prompt is compared, an element that is added, dropped or moved makes the
 * test fail. The fixture supplies a data folder and a temporary folder, because the argument list
 * and the program lookup depend on what exists on disk.
 */
#include "host/Headless.h"
#include "host/Rules.h"

#include "support/RecordingHub.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace scrivlet;
using namespace scrivlet::testing;
namespace fs = std::filesystem;
using List = std::vector<std::string>;

namespace {

const std::string kSession = "5f0c4b9e-2d3a-4c1b-8e7f-6a5b4c3d2e1f";
const std::string kSnapshot = "0e1d2c3b-4a59-4687-9a1b-2c3d4e5f6a7b";

// The parent folders come first because an ofstream does not create them. The mode is set by chmod
// after the write, so the umask cannot alter it; with 0644 the file exists but cannot be executed.
void makeProgram(const std::string& path, mode_t mode = 0755) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
}

}  // namespace

class CommandLineTest : public ::testing::Test {
protected:
    RecordingHub hub;
    TempDir tmp;
    // Reads hub and tmp, so it has to be declared after both: members are built in the order in
    // which they stand.
    HostSettings config{hub.store().dataDir(), tmp.file("coding"), 0};
    HostNotebook notebook{"nb1", "proj", "headless", kSession, false, 0};

    // Each call makes a new engine from config, so a test that changes a setting does so before
    // calling this.
    std::shared_ptr<HeadlessEngine> engine() { return HeadlessEngine::make(hub, config); }
    std::string artifactFolder() { return hub.store().dataDir() + "/artifacts/nb1"; }
    std::string snapshots() { return hub.store().snapshotDir(); }

    HostSubmission submission(std::string selection, std::string mode, std::string context) {
        HostSubmission s;
        s.requestID = "req1";
        s.notebookID = "nb1";
        s.revision = 7;
        s.snapshotID = kSnapshot;
        s.selection = std::move(selection);
        s.mode = std::move(mode);
        s.context = std::move(context);
        return s;
    }
};

TEST_F(CommandLineTest, DefaultArguments) {
    // An artifact folder adds to four places: the tools, the added folders, the system prompt and
    // the allowed tools. An empty mcpServers object together with --strict-mcp-config leaves
    // claude without connector servers.
    List expected = {
        "-p", "--output-format", "stream-json", "--verbose", "--session-id", kSession,
        "--tools", "Read,Grep,Glob,Write,Artifact",
        "--add-dir", snapshots(), artifactFolder(),
        "--append-system-prompt",
        NotebookRules::discussion() + NotebookRules::marks() + NotebookRules::artifacts(),
        "--allowedTools", "Edit(/" + artifactFolder() + "/**)", "Artifact",
        "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})",
        "--include-partial-messages",
        "--permission-mode", "dontAsk",
        "--restricted",
    };
    // arguments() does more than build a list: it also makes the artifact folder, which the next
    // check relies on.
    EXPECT_EQ(engine()->arguments(notebook, false), expected);
    EXPECT_TRUE(fs::is_directory(artifactFolder()));
    // The edit rule holds two slashes in a row: the folder's path is absolute.
    EXPECT_TRUE(expected[14].starts_with("Edit(//"));
    // "Edit(" takes indexes 0 to 4 and the two slashes 5 and 6. Searching from 6 skips that pair,
    // so a match would mean a third slash or a doubled one further along the path.
    EXPECT_EQ(expected[14].find("//", 6), std::string::npos);
}

TEST(CommandLineEditRule, NamesTheArtifactFolderLiterally) {
    // Claude Code reads the rule as a pattern: brackets, stars and
    // backslashes in the data folder's path are escaped so they stand for
    // themselves (a backslash is unescaped twice, by the rule and the pattern).
    struct Case {
        const char* dataName;
        // Written out by hand, so the escaping code is not checked against itself. One backslash
        // in the name becomes four in the rule, a bracket or star gets a single backslash before
        // it, and the other characters listed pass unchanged.
        std::string folderInRule;  // the data folder as the rule names it
    } cases[] = {
        {"data", "data"},
        {"Notes [work]", "Notes \\[work\\]"},
        {"a*b ** c", "a\\*b \\*\\* c"},
        {"back\\slash", "back\\\\\\\\slash"},
        {"keep (x){y},z !#$~%^&'\"=+@;", "keep (x){y},z !#$~%^&'\"=+@;"},
        {"r\u00e9sum\u00e9 \u65e5\u672c", "r\u00e9sum\u00e9 \u65e5\u672c"},
        // No escape makes "?" match only itself; as it is, it matches itself too.
        {"why?", "why?"},
    };
    for (const Case& c : cases) {
        RecordingHub hub(c.dataName);
        TempDir coding;
        HostSettings config{hub.store().dataDir(), coding.path(), 0};
        HostNotebook notebook{"nb1", "proj", "headless", kSession, false, 0};
        List list = HeadlessEngine::make(hub, config)->arguments(notebook, false);
        auto at = std::find(list.begin(), list.end(), "--allowedTools");
        // Stops the test before at + 1 is read, which would be past the end if the option were
        // absent.
        ASSERT_NE(at, list.end()) << c.dataName;
        const std::string dataDir = hub.store().dataDir();
        // Cuts the name off the end and keeps the slash before it: a path ending in /data loses
        // four bytes. size() counts bytes, so the accented name is cut correctly too. The parent
        // goes into the expected rule unescaped, so the temporary path must hold no character that
        // needs escaping.
        const std::string parent = dataDir.substr(0, dataDir.size() - std::string(c.dataName).size());
        EXPECT_EQ(*(at + 1), "Edit(/" + parent + c.folderInRule + "/artifacts/nb1/**)") << c.dataName;
        // The folder itself is handed over as it is.
        EXPECT_NE(std::find(list.begin(), list.end(), dataDir + "/artifacts/nb1"), list.end()) << c.dataName;
    }
}

TEST_F(CommandLineTest, ArgumentVariants) {
    const std::string plainPrompt = NotebookRules::discussion() + NotebookRules::marks();
    struct Case {
        const char* name;
        std::function<void(HostSettings&, HostNotebook&)> change;
        bool resume;
        List expected;
    };
    // When the artifact folder cannot be made, the list equals the one with artifacts switched
    // off. Everything about the folder goes together, so claude is not told of a folder that is
    // not there.
    std::vector<Case> cases = {
        {"artifacts off", [](HostSettings& c, HostNotebook&) { c.artifacts = false; }, false,
         {"-p", "--output-format", "stream-json", "--verbose", "--session-id", kSession, "--tools", "Read,Grep,Glob",
          "--add-dir", snapshots(), "--append-system-prompt", plainPrompt, "--strict-mcp-config", "--mcp-config",
          R"({"mcpServers":{}})", "--include-partial-messages", "--permission-mode", "dontAsk", "--restricted"}},
        {"artifact folder cannot be made", [](HostSettings&, HostNotebook& n) { n.id = "../escape"; }, false,
         {"-p", "--output-format", "stream-json", "--verbose", "--session-id", kSession, "--tools", "Read,Grep,Glob",
          "--add-dir", snapshots(), "--append-system-prompt", plainPrompt, "--strict-mcp-config", "--mcp-config",
          R"({"mcpServers":{}})", "--include-partial-messages", "--permission-mode", "dontAsk", "--restricted"}},
        {"resume, connector servers allowed, no drafts, no marks",
         [](HostSettings& c, HostNotebook&) {
             // Each switch takes its own arguments away: allowing connector servers removes
             // --strict-mcp-config and --mcp-config, streamAnswers off removes
             // --include-partial-messages, and marks off shortens the system prompt. Resuming
             // swaps --session-id for --resume with the same id.
             c.allowMCP = true;
             c.streamAnswers = false;
             c.marks = false;
             c.artifacts = false;
         },
         true,
         {"-p", "--output-format", "stream-json", "--verbose", "--resume", kSession, "--tools", "Read,Grep,Glob",
          "--add-dir", snapshots(), "--append-system-prompt", NotebookRules::discussion(), "--permission-mode",
          "dontAsk", "--restricted"}},
    };
    for (auto& c : cases) {
        // Each case changes copies of the settings and the notebook, so cases do not affect one
        // another.
        HostSettings settings = config;
        HostNotebook book = notebook;
        c.change(settings, book);
        EXPECT_EQ(HeadlessEngine::make(hub, settings)->arguments(book, c.resume), c.expected) << c.name;
    }
    // The id ../escape below the artifacts folder would resolve to this path. It must not appear
    // even though arguments() ran with that id.
    EXPECT_FALSE(fs::exists(hub.store().dataDir() + "/escape"));
}

TEST_F(CommandLineTest, SystemPromptWithMarksAndNoArtifactFolder) {
    config.artifacts = false;
    auto list = engine()->arguments(notebook, false);
    auto at = std::find(list.begin(), list.end(), "--append-system-prompt");
    ASSERT_NE(at, list.end());
    // ArgumentVariants expects the two texts simply joined. Both expectations hold only if marks()
    // starts with a line feed, which keeps its first line from running on from the discussion
    // text.
    EXPECT_EQ(*(at + 1), NotebookRules::discussion() + "\n" + NotebookRules::marks().substr(1));
    EXPECT_NE((at + 1)->back(), '\n');
}

TEST_F(CommandLineTest, PromptLines) {
    std::string snapshotLine = "Page snapshot (a PNG of their handwriting): " + snapshots() + "/" + kSnapshot + ".png";
    std::string artifactLine = "Artifact folder for this notebook (the only place you may write): " + artifactFolder();
    struct Case {
        const char* name;
        bool artifacts, marks;
        HostSubmission submission;
        List lines;
    };
    // The word region counts only in lower case here: Region gives the whole page. A mode without
    // a paragraph of its own, such as discuss or Explore, adds no line. The line against adding
    // marks needs both a context and marks switched on, so the first and third cases lack it.
    std::vector<Case> cases = {
        {"whole page, discuss", true, true, submission("page", "discuss", ""),
         {"The notebook owner tapped Ask Claude.", snapshotLine, "Notebook nb1, revision 7, the whole page.",
          "Read the snapshot first, then answer what they wrote or drew.", artifactLine}},
        {"region with context and a mode", true, true, submission("region", "challenge", "They drew on a diagram."),
         {"The notebook owner tapped Ask Claude.", snapshotLine, "Notebook nb1, revision 7, a selected region of the page.",
          "About this picture: They drew on a diagram.", "This picture is not the page itself, so do not add marks.",
          *NotebookRules::mode("challenge"), "Read the snapshot first, then answer what they wrote or drew.",
          artifactLine}},
        {"context without marks, no artifacts", false, false, submission("Region", "review", "ctx"),
         {"The notebook owner tapped Ask Claude.", snapshotLine, "Notebook nb1, revision 7, the whole page.",
          "About this picture: ctx", *NotebookRules::mode("review"),
          "Read the snapshot first, then answer what they wrote or drew."}},
        {"unknown mode has no paragraph", false, true, submission("page", "Explore", ""),
         {"The notebook owner tapped Ask Claude.", snapshotLine, "Notebook nb1, revision 7, the whole page.",
          "Read the snapshot first, then answer what they wrote or drew."}},
    };
    for (auto& c : cases) {
        HostSettings settings = config;
        settings.artifacts = c.artifacts;
        settings.marks = c.marks;
        std::string joined;
        // A line feed goes between lines and none after the last, so a trailing one in the prompt
        // would fail the comparison.
        for (size_t i = 0; i < c.lines.size(); ++i) joined += (i ? "\n" : "") + c.lines[i];
        EXPECT_EQ(HeadlessEngine::make(hub, settings)->prompt(c.submission), joined) << c.name;
    }
}

TEST_F(CommandLineTest, FindingTheProgram) {
    std::string home = tmp.file("home");
    fs::create_directories(home);
    ScopedEnv homeVar("HOME", home);
    std::string first = tmp.file("bin1"), second = tmp.file("bin2"), relative = "rel-bin";
    makeProgram(second + "/claude");
    makeProgram(first + "/claude-other");
    makeProgram(tmp.file("plain/claude"), 0644);
    // A relative PATH entry naming a folder with a claude in our current folder.
    fs::create_directories(relative);
    makeProgram(relative + "/claude");
    // rel-bin lies in the current folder, outside the TempDir, so it needs its own removal. A
    // destructor does it even when the test leaves early.
    struct Cleanup {
        ~Cleanup() { fs::remove_all("rel-bin"); }
    } cleanup;
    // The lookup of claude has to pass over four entries: the relative one although its file is
    // executable, an empty one, a file without execute permission, and bin1, which holds only
    // claude-other. The fifth, bin2, gives the result.
    ScopedEnv path("PATH", relative + "::" + tmp.file("plain") + ":" + first + ":" + second);

    auto find = [&](const std::string& bin) {
        HostSettings settings = config;
        settings.claudeBin = bin;
        return HeadlessEngine::make(hub, settings)->claudeURL();
    };
    EXPECT_EQ(find("claude"), second + "/claude");
    EXPECT_EQ(find("claude-other"), first + "/claude-other");
    EXPECT_EQ(find("missing"), std::nullopt);
    // A value with a slash is taken as a path and not searched for in PATH. It must still name an
    // executable file, not a folder.
    EXPECT_EQ(find(second + "/claude"), second + "/claude");
    EXPECT_EQ(find(tmp.file("plain/claude")), std::nullopt);  // not executable
    EXPECT_EQ(find(tmp.file("bin1")), std::nullopt);           // a folder
    EXPECT_EQ(find(tmp.file("nothing/claude")), std::nullopt);

    // No shell is involved, so the engine itself has to expand the tilde from HOME, which points
    // into the temporary folder here.
    makeProgram(home + "/tools/claude");
    EXPECT_EQ(find("~/tools/claude"), home + "/tools/claude");

    // After PATH: ~/.local/bin, then ~/.claude/local.
    makeProgram(home + "/.claude/local/only-local");
    // Looked up first while just the later fallback holds the file, then again once both do: the
    // changed answer shows the order.
    EXPECT_EQ(find("only-local"), home + "/.claude/local/only-local");
    makeProgram(home + "/.local/bin/only-local");
    EXPECT_EQ(find("only-local"), home + "/.local/bin/only-local");
}

TEST_F(CommandLineTest, Explain) {
    struct Case {
        bool timedOut;
        double runTimeout;
        int code;
        std::string detail;
        std::string sentence;
    };
    const std::string signedOut = "Claude Code on the host is signed out. Run claude on that Mac, sign in, then retry.";
    std::string long300(300, 'w');
    // Minutes are rounded to the nearest whole number: 90 / 60 = 1.5 gives 2, 30 / 60 = 0.5 gives
    // 1 and 29 / 60 gives 0. A timeout outranks the detail, even one that looks like a failed
    // sign-in. In these details 401 counts as signed out only when no letter or digit touches it.
    // Otherwise the first line that is not blank is trimmed and cut to 240 characters; with no
    // such line the exit code is reported.
    std::vector<Case> cases = {
        {true, 900, 143, "Invalid API key", "Claude took longer than 15 minutes and was stopped."},
        {true, 90, 15, "", "Claude took longer than 2 minutes and was stopped."},
        {true, 30, 15, "", "Claude took longer than 1 minutes and was stopped."},
        {true, 29, 15, "", "Claude took longer than 0 minutes and was stopped."},
        {false, 900, 1, "Invalid API key \xC2\xB7 Please run /login", signedOut},
        {false, 900, 1, "OAuth token has expired", signedOut},
        {false, 900, 1, "AUTHENTICATION_ERROR", signedOut},
        {false, 900, 1, "Please log in again", signedOut},
        {false, 900, 1, "API Error: 401 {\"type\":\"error\"}", signedOut},
        {false, 900, 1, "status=401", signedOut},
        {false, 900, 1, "Session ID 8c1e4401-aa40-4010-b401a-000000000000 is broken",
         "Claude Code stopped with an error: Session ID 8c1e4401-aa40-4010-b401a-000000000000 is broken"},
        {false, 900, 1, "SyntaxError at line 1401", "Claude Code stopped with an error: SyntaxError at line 1401"},
        {false, 900, 1, "\n\n \t Something broke \t\nsecond line", "Claude Code stopped with an error: Something broke"},
        {false, 900, 1, long300, "Claude Code stopped with an error: " + long300.substr(0, 240)},
        {false, 900, 1, "", "Claude Code exited without an answer (code 1)."},
        {false, 900, 9, " \n\t\n", "Claude Code exited without an answer (code 9)."},
    };
    for (const auto& c : cases) {
        HostSettings settings = config;
        settings.runTimeout = c.runTimeout;
        EXPECT_EQ(HeadlessEngine::make(hub, settings)->explain(c.timedOut, c.code, c.detail), c.sentence) << c.detail;
    }
}
