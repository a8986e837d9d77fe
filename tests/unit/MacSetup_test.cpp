// Finding and running outside tools, Tailscale's state, the Serve link, the
// pairing link and the skill file.

#include "app/MacSetup.h"
#include "host/Rules.h"
#include "platform/Files.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// Puts a small shell script that exits with 0 at path, making the folders above it first. The path
// needs a "/", because everything before the last one is taken as the folder.
void makeProgram(const std::string& path, mode_t mode = 0755) {
    size_t slash = path.rfind('/');
    files::mkdirs(path.substr(0, slash));
    // The file is first written with 0644 and then given its real mode by chmod. The umask has no
    // say in chmod, so a test gets exactly the mode it asked for, 0644 for a file that must not
    // run.
    files::writeAtomic(path, "#!/bin/sh\nexit 0\n", 0644);
    ::chmod(path.c_str(), mode);
}

// Splits a query at "&" and "=" and percent-decodes each value, as any link reader would.
std::map<std::string, std::string> queryOf(const std::string& link) {
    std::map<std::string, std::string> values;
    // With no "?" in the link, find gives npos, and npos + 1 wraps to 0, so the whole link is read
    // as the query.
    std::string query = link.substr(link.find('?') + 1);
    size_t start = 0;
    // start may equal the size, which happens after a trailing "&": one last empty item is then
    // stored under an empty key. The loop ends at the break, when no "&" is left.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        std::string item = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t equals = item.find('=');
        std::string value;
        // An item without "=" has equals at npos, so i starts at 0 and the item's text becomes
        // both its key and its value.
        for (size_t i = equals + 1; i < item.size(); ++i) {
            if (item[i] == '%' && i + 2 < item.size() + 1) {
                // Two hex digits make one byte, not one character: "%C3%AB" adds the bytes 0xC3
                // and 0xAB, which together are the UTF-8 form of "ë". stoi throws when it finds no
                // hex digit, which fails the test.
                value += char(std::stoi(item.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                // A "+" is copied as it stands and not read as a space, so a plus sign in a name
                // has to come back as a plus sign.
                value += item[i];
            }
        }
        // A key that appears twice keeps its last value.
        values[item.substr(0, equals)] = value;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return values;
}

}  // namespace

TEST(MacSetupFind, SearchOrderAndSkippedEntries) {
    TempDir dir;
    std::string home = dir.file("home");
    makeProgram(home + "/.local/bin/claude");
    makeProgram(dir.file("path1/claude"));
    makeProgram(dir.file("extra/claude"));
    makeProgram(dir.file("path2/other"));
    makeProgram(dir.file("plain/other"), 0644);  // not executable
    // The folders "extra" and "plain" are left out of PATH on purpose: only the second argument of
    // find can lead to them.
    std::map<std::string, std::string> env{{"PATH", "::" + dir.file("path1") + "::" + dir.file("path2") + ":"}};

    // Home's own folder wins over PATH; alsoIn wins over both.
    EXPECT_EQ(MacSetup::find("claude", {}, env, home), home + "/.local/bin/claude");
    EXPECT_EQ(MacSetup::find("claude", {dir.file("extra")}, env, home), dir.file("extra/claude"));
    // Doubled, leading and trailing colons add nothing; a non-executable file is passed over.
    EXPECT_EQ(MacSetup::find("other", {dir.file("plain")}, env, home), dir.file("path2/other"));
    EXPECT_EQ(MacSetup::find("missing-program", {}, env, home), std::nullopt);
    // The program does exist in path2, but with an empty environment there is no PATH to lead
    // there.
    EXPECT_EQ(MacSetup::find("other", {}, {}, home), std::nullopt);
    // A fixed folder: /usr/bin holds sh.
    EXPECT_EQ(MacSetup::find("sh", {}, {}, home), "/usr/bin/sh");
}

TEST(MacSetupFind, RelativePathEntriesAreSkipped) {
    TempDir dir;
    makeProgram(dir.file("rel/tool"));
    std::string old = std::filesystem::current_path();
    // Both relative entries lead to a real executable once the temporary folder is the current
    // one. Without this step the search would come back empty anyway and the test would prove
    // nothing.
    std::filesystem::current_path(dir.path());
    auto found = MacSetup::find("tool", {}, {{"PATH", "rel:./rel"}}, dir.file("home"));
    // The current folder belongs to the whole process, so it is put back before the result is
    // checked and before other tests run.
    std::filesystem::current_path(old);
    EXPECT_EQ(found, std::nullopt);
}

// A program that cannot be started, being missing, given by a relative path or not executable,
// gives nullopt. One that starts and then fails still gives a result with its own status, such as
// 3 below.
TEST(MacSetupRun, OutputStatusAndLaunchFailures) {
    EXPECT_EQ(MacSetup::run("/nonexistent/program", {}, 5), std::nullopt);
    EXPECT_EQ(MacSetup::run("relative/program", {}, 5), std::nullopt);
    TempDir dir;
    makeProgram(dir.file("noexec"), 0644);
    EXPECT_EQ(MacSetup::run(dir.file("noexec"), {}, 5), std::nullopt);

    // Only standard error; then both streams in the order written; the status comes through.
    EXPECT_EQ(MacSetup::run("/bin/sh", {"-c", "printf oops >&2; exit 3"}, 5), (MacSetup::RunResult{3, "oops"}));
    // The letters alternate between the two streams, so "abc" needs both to be gathered in one
    // sequence. Gathering them apart and joining them would give "acb".
    EXPECT_EQ(MacSetup::run("/bin/sh", {"-c", "printf a; printf b >&2; printf c"}, 5), (MacSetup::RunResult{0, "abc"}));
    // Arguments arrive exactly, no shell in between.
    EXPECT_EQ(MacSetup::run("/usr/bin/printf", {"%s|", "a b", "$HOME", "*"}, 5)->output, "a b|$HOME|*|");
    // Standard input is the null device: cat ends at once.
    EXPECT_EQ(MacSetup::run("/bin/sh", {"-c", "cat; echo done"}, 5)->output, "done\n");
    // Bytes that are not UTF-8 are repaired.
    EXPECT_EQ(MacSetup::run("/usr/bin/printf", {"a\\377b"}, 5)->output, "a\xEF\xBF\xBD" "b");
    // The environment, when given, is the child's whole environment.
    EXPECT_EQ(MacSetup::run("/usr/bin/env", {}, 5, std::map<std::string, std::string>{{"ONLY", "1"}})->output,
              "ONLY=1\n");
}

TEST(MacSetupRun, TimeOutEndsTheChildEvenWhenItIgnoresTheRequest) {
    auto started = std::chrono::steady_clock::now();
    // exec puts sleep in the shell's place, so there is a single process to end and no grandchild
    // is left holding the output open.
    auto result = MacSetup::run("/bin/sh", {"-c", "printf before; exec sleep 30"}, 0.3);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result);
    // Only a non-zero status is required of a run that was cut short. What it printed before the
    // limit is kept.
    EXPECT_NE(result->status, 0);
    EXPECT_EQ(result->output, "before");
    // The bound sits well above the 0.3 second limit and far below the 30 seconds of the sleep, so
    // a slow machine passes but waiting for the sleep does not.
    EXPECT_LT(took, std::chrono::seconds(3));

    // A child that ignores SIGTERM is killed after the grace time, so run still returns.
    started = std::chrono::steady_clock::now();
    // A signal ignored through trap stays ignored in the programs the shell starts, so the short
    // sleeps do not end on SIGTERM either.
    result = MacSetup::run("/bin/sh", {"-c", "trap '' TERM; printf x; while :; do sleep 0.05; done"}, 0.2);
    took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "x");
    // Six seconds must cover the 0.2 second limit and the grace time that follows it.
    EXPECT_LT(took, std::chrono::seconds(6));

    // A program that ends first returns at once.
    started = std::chrono::steady_clock::now();
    // The limit is 20 seconds, so returning within 2 shows that run waits for the child and not
    // for the limit.
    EXPECT_EQ(MacSetup::run("/bin/true", {}, 20)->status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// The result is the first line that is not blank, trimmed at both ends, wide spaces such as U+3000
// included. Text made of blank lines gives an empty string.
TEST(MacSetup, FirstLine) {
    struct Case {
        std::string text, line;
    } cases[] = {
        {"\n\n  Error: nope  \nsecond", "Error: nope"},
        {"", ""},
        {" \t\n \n\t", ""},
        {"one\r\ntwo", "one\r"},  // only the line feed splits lines
        {"\u3000wide space\u3000\n", "wide space"},
    };
    for (const auto& c : cases) EXPECT_EQ(MacSetup::firstLine(c.text), c.line) << c.text;
}

// Status text that is not a JSON object counts as not installed. An object counts as running only
// if its state is exactly "Running", case included, and its DNSName still holds something once the
// dots at both ends are gone: ".a.b." gives a.b, while "..." gives nothing and so counts as
// stopped.
TEST(MacSetupTailscale, Classification) {
    using T = MacSetup::Tailscale;
    const std::string running = R"({"BackendState":"Running","Self":{"DNSName":"mac.tail1.ts.net."}})";
    struct Case {
        std::string status, serve;
        T expected;
    } cases[] = {
        {"", "", T::notInstalled()},
        {"[]", "", T::notInstalled()},
        {"tailscale: command failed", "", T::notInstalled()},
        {"\"Running\"", "", T::notInstalled()},
        {"{}", "", T::stopped()},
        {R"({"BackendState":"Stopped","Self":{"DNSName":"mac.ts.net"}})", "", T::stopped()},
        {R"({"BackendState":"running","Self":{"DNSName":"mac.ts.net"}})", "", T::stopped()},
        {R"({"BackendState":"NeedsLogin"})", "", T::stopped()},
        {R"({"BackendState":"Running"})", "", T::stopped()},
        {R"({"BackendState":"Running","Self":[]})", "", T::stopped()},
        {R"({"BackendState":"Running","Self":{}})", "", T::stopped()},
        {R"({"BackendState":"Running","Self":{"DNSName":"..."}})", "", T::stopped()},
        {R"({"BackendState":"Running","Self":{"DNSName":7}})", "", T::stopped()},
        {running, "", T::running("https://mac.tail1.ts.net", false)},
        {R"({"BackendState":"Running","Self":{"DNSName":".a.b."}})", "", T::running("https://a.b", false)},
        {running, R"({"Web":{"mac:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:8788"}}}}})",
         T::running("https://mac.tail1.ts.net", true)},
        {running, R"({"Proxy":"http://127.0.0.1:8789"})", T::running("https://mac.tail1.ts.net", false)},
        // A plain text search: a longer port that begins with ours counts.
        {running, R"({"Proxy":"http://127.0.0.1:87880"})", T::running("https://mac.tail1.ts.net", true)},
    };
    // All cases ask about port 8788, so serve text that names 8789 leaves the flag false.
    for (const auto& c : cases) EXPECT_EQ(MacSetup::tailscale(c.status, c.serve, 8788), c.expected) << c.status;
    // Equality has to look at both the flag and the address. If it ignored either, the table above
    // could pass with wrong results.
    EXPECT_NE(T::running("https://a", true), T::running("https://a", false));
    EXPECT_NE(T::running("https://a", true), T::running("https://b", true));
}

// The output is split at white space, and the first word that starts with the sign-in host
// followed by "/" is the candidate. The slash is part of the match, which is why a longer host
// name beginning the same way is turned down.
TEST(MacSetup, ServeEnableLink) {
    struct Case {
        std::string output;
        std::optional<std::string> link;
    } cases[] = {
        {"", std::nullopt},
        {"Serve is not enabled on your tailnet.\nTo enable, visit:\n\n         https://login.tailscale.com/f/serve?node=n1\n",
         "https://login.tailscale.com/f/serve?node=n1"},
        {"visit https://login.tailscale.com/f/serve?node=a then https://login.tailscale.com/f/serve?node=b",
         "https://login.tailscale.com/f/serve?node=a"},
        {"\thttps://login.tailscale.com/x\tmore", "https://login.tailscale.com/x"},
        {"https://example.com/f/serve https://login.tailscale.com.evil/x", std::nullopt},
        {"https://login.tailscale.com", std::nullopt},  // no "/" after the host
        // The first matching word is not a valid URL: later words are not tried.
        {"https://login.tailscale.com/a<b> https://login.tailscale.com/ok", std::nullopt},
        {"https://login.tailscale.com/%zz", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MacSetup::serveEnableLink(c.output), c.link) << c.output;
}

// In a value ":" and "/" stay as they are, while "&", "+", "=", "#", "?", the apostrophe, spaces
// and non-ASCII bytes are escaped. A bare "&" in "R&D" would end the name after "R".
TEST(MacSetup, PairingLinkEncodesEveryValue) {
    struct Case {
        std::string address, code, name, link;
    } cases[] = {
        {"http://127.0.0.1:8788", "012345", "Home Mac",
         "scrivlet://pair?address=http://127.0.0.1:8788&code=012345&name=Home%20Mac"},
        {"https://mac.tail1.ts.net", "999999", "R&D + Ops/Lab",
         "scrivlet://pair?address=https://mac.tail1.ts.net&code=999999&name=R%26D%20%2B%20Ops/Lab"},
        {"https://m.ts.net", "000001", "Zoë's Mac=1#2?",
         "scrivlet://pair?address=https://m.ts.net&code=000001&name=Zo%C3%AB%27s%20Mac%3D1%232%3F"},
    };
    for (const auto& c : cases) {
        std::string link = MacSetup::pairingLink(c.address, c.code, c.name);
        EXPECT_EQ(link, c.link);
        // The exact text is checked above. Reading the link back also shows that no value spills
        // into its neighbour.
        auto query = queryOf(link);
        EXPECT_EQ(query["address"], c.address);
        EXPECT_EQ(query["code"], c.code);
        EXPECT_EQ(query["name"], c.name);
    }
}

TEST(MacSetupSkill, CurrentOutOfDateMissingUnreadable) {
    TempDir dir;
    const std::string skill = NotebookRules::skillMarkdown();
    std::string path = MacSetup::skillFile(dir.path());
    EXPECT_EQ(path, dir.path() + "/.claude/skills/scrivlet-notebook/SKILL.md");
    EXPECT_FALSE(MacSetup::skillIsCurrent(path));  // missing

    MacSetup::installSkill(path);  // creates ~/.claude/skills/scrivlet-notebook
    // The installed file is the skill text plus one line feed, so the comparison in skillIsCurrent
    // has to allow for line breaks around the text.
    EXPECT_EQ(files::readAll(path), skill + "\n");
    EXPECT_TRUE(MacSetup::skillIsCurrent(path));

    // Line breaks before and after the text do not matter, but other differences do. The row
    // ending in "X" has the same length as the real text, so comparing sizes would not be enough.
    struct Case {
        std::string text;
        bool current;
    } cases[] = {
        {"\n\n" + skill + "\n\n\n", true},
        {skill.substr(0, skill.size() - 1) + "X", false},
        {skill + "\nextra", false},
        {"", false},
        {skill + "\xff", false},  // not UTF-8
    };
    for (const auto& c : cases) {
        files::writeAtomic(path, c.text);
        EXPECT_EQ(MacSetup::skillIsCurrent(path), c.current) << c.text.substr(c.text.size() - 8);
    }
    // A folder in the file's place is unreadable, and installing over it fails.
    files::removeAll(path);
    // The file from the last case has to be removed first, since a folder cannot be made where a
    // file stands.
    files::mkdirs(path);
    EXPECT_FALSE(MacSetup::skillIsCurrent(path));
    EXPECT_THROW(MacSetup::installSkill(path), files::FileError);
}

TEST(MacSetupSkill, InstallFailsWhenTheFolderCannotBeMade) {
    TempDir dir;
    // A plain file takes the name of the topmost folder the skill needs, so no folder can be made
    // below it. The failed install must leave that file's content alone.
    files::writeAtomic(dir.file(".claude"), "a file");
    EXPECT_THROW(MacSetup::installSkill(MacSetup::skillFile(dir.path())), files::FileError);
    EXPECT_EQ(files::readAll(dir.file(".claude")), "a file");
}

TEST(MacSetupConnector, HeadersHelperPrintsTheSavedHeaderWhateverTheFolderIsCalled) {
    // The helper runs through a shell: every name must reach cat whole.
    for (std::string name : {"plain", "with space", "it's", "'", "''", "\"$HOME\" `id` $(id)", "a\\b;c&d|e*", "line\nfeed"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        std::filesystem::create_directories(dir.file(name));
        const std::string file = MacSetup::connectorHeaderFile(dir.file(name));
        EXPECT_EQ(file, dir.file(name) + "/connector-header.json");
        MacSetup::saveConnectorHeader(file, "abc_DEF-123");
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The file holds a bearer token, so only its owner may read or write it.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The helper is a command line, not a path, so it is handed to sh -c to be parsed. A
        // quote, "$(id)" or line feed in the folder's name that the shell acted on would make cat
        // look for another file.
        auto printed = MacSetup::run("/bin/sh", {"-c", MacSetup::headersHelper(file)}, 10);
        ASSERT_TRUE(printed);
        EXPECT_EQ(printed->status, 0) << printed->output;
        EXPECT_EQ(printed->output, "{\"Authorization\":\"Bearer abc_DEF-123\"}\n");
    }
    // A relative data folder is made absolute: Claude Code runs the helper from its own folder.
    EXPECT_TRUE(MacSetup::connectorHeaderFile("rel/data").starts_with("/"));
    // The whole argument list is compared, with the JSON as exact text: its keys come in
    // alphabetical order, and the port ends up inside the url.
    EXPECT_EQ(MacSetup::connectorRegistration(8788, "/bin/cat '/d/connector-header.json'"),
              (std::vector<std::string>{"mcp", "add-json", "--scope", "user", "scrivlet",
                                        R"({"headersHelper":"/bin/cat '/d/connector-header.json'","type":"http",)"
                                        R"("url":"http://127.0.0.1:8788/mcp"})"}));
}
