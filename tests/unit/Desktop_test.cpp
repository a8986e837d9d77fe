// The desktop session's pieces: the autostart entry, Exec quoting, the
// application folder and its bundle identifier.

#include "platform/Desktop.h"
#include "platform/Files.h"
#include "support/Paths.h"

#include <gtest/gtest.h>

using namespace scrivlet;
using namespace scrivlet::testing;

// Checks how a program path becomes an autostart entry and how it is recognised again.
// quoteExecArgument() and execProgram() are each other's inverse, autostartEntry() builds the
// file's text around the quoted path, and AutostartLoginItem writes, reads and removes that file.
// Its state lives on disk, so a test can change the file behind the item's back and ask again. The
// bundle test stands apart: it looks from a program path up to the application folder around it.
TEST(Desktop, ExecQuotingRoundTrips) {
    // A plain path stays bare, while a blank or a shell character brings double quotes. Inside
    // them only the quote, the dollar sign, the backtick and the backslash take a backslash. The
    // percent sign is doubled even without quotes, since Exec uses it for field codes. The empty
    // argument needs quotes to be seen at all.
    struct Case {
        std::string argument, quoted;
    } cases[] = {
        {"/opt/Scrivlet.app/Contents/MacOS/Scrivlet", "/opt/Scrivlet.app/Contents/MacOS/Scrivlet"},
        {"/home/me/My Apps/Scrivlet", "\"/home/me/My Apps/Scrivlet\""},
        {"/a/\"q\"/$HOME/`x`/\\b", "\"/a/\\\"q\\\"/\\$HOME/\\`x\\`/\\\\b\""},
        {"/a/100%/b", "/a/100%%/b"},
        {"/a/it's;&|<>*?#()~", "\"/a/it's;&|<>*?#()~\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop::quoteExecArgument(c.argument), c.quoted);
        // The added flag shows that reading stops after the first argument, and that quotes,
        // backslashes and doubled percent signs are undone.
        EXPECT_EQ(desktop::execProgram(c.quoted + " --flag"), c.argument) << c.quoted;
    }
    // A quote left open gives nothing rather than the part read so far.
    EXPECT_EQ(desktop::execProgram("\"/unterminated"), std::nullopt);
    EXPECT_EQ(desktop::execProgram(""), std::nullopt);
}

TEST(Desktop, AutostartEntryTextAndPath) {
    EXPECT_GOLDEN("app/scrivlet.desktop", desktop::autostartEntry("/home/me/Apps/Scrivlet.app/Contents/MacOS/Scrivlet"));
    // A backslash is escaped once for the Exec quoting and once for the file's string rules.
    EXPECT_NE(desktop::autostartEntry("/a b\\c").find("Exec=\"/a b\\\\\\\\c\"\n"), std::string::npos);

    EXPECT_EQ(desktop::autostartPath({}, "/home/me", "scrivlet"), "/home/me/.config/autostart/scrivlet.desktop");
    EXPECT_EQ(desktop::autostartPath({{"XDG_CONFIG_HOME", "/cfg"}}, "/home/me", "scrivlet"),
              "/cfg/autostart/scrivlet.desktop");
    // The base directory rules say that a relative path is to be ignored, so the default under the
    // home folder applies.
    EXPECT_EQ(desktop::autostartPath({{"XDG_CONFIG_HOME", "relative"}}, "/home/me", "scrivlet"),
              "/home/me/.config/autostart/scrivlet.desktop");
}

TEST(Desktop, AutostartLoginItemStates) {
    TempDir dir;
    // The blank in "My Apps" forces quoting, so the item has to unquote the Exec line before it
    // compares paths.
    const std::string program = dir.file("My Apps/Scrivlet.app/Contents/MacOS/Scrivlet");
    const std::string entry = dir.file("config/autostart/scrivlet.desktop");
    desktop::AutostartLoginItem item(entry, program);
    EXPECT_FALSE(item.isEnabled());
    EXPECT_NO_THROW(item.unregisterApp());  // nothing to remove

    item.registerApp();
    EXPECT_TRUE(item.isEnabled());
    EXPECT_EQ(files::readAll(entry), desktop::autostartEntry(program));

    // Another program's entry, a hidden entry and a broken Exec are not ours.
    EXPECT_FALSE(desktop::AutostartLoginItem(entry, dir.file("other")).isEnabled());
    // Hidden=true means that the entry counts as deleted, although the file and its Exec line are
    // still there.
    files::writeAtomic(entry, desktop::autostartEntry(program) + "Hidden=true\n");
    EXPECT_FALSE(item.isEnabled());
    // This fails twice over: the group is not "Desktop Entry", and the unquoted path would end at
    // the blank in "My".
    files::writeAtomic(entry, "[Other]\nExec=" + program + "\n");
    EXPECT_FALSE(item.isEnabled());
    // An explicit Hidden=false and additional arguments do no harm, because the program is what
    // has to match.
    files::writeAtomic(entry, "[Desktop Entry]\nHidden=false\nExec=\"" + program + "\" --x\n");
    EXPECT_TRUE(item.isEnabled());

    item.unregisterApp();
    EXPECT_FALSE(files::exists(entry));
    EXPECT_FALSE(item.isEnabled());

    // A file where the autostart folder belongs: registering fails and says why.
    files::writeAtomic(dir.file("blocked"), "file");
    // "blocked" is an ordinary file, so no folder can be made beneath it. Asking for the state
    // afterwards answers false and does not throw.
    desktop::AutostartLoginItem blocked(dir.file("blocked/autostart/scrivlet.desktop"), program);
    EXPECT_THROW(blocked.registerApp(), std::exception);
    EXPECT_FALSE(blocked.isEnabled());
}

TEST(Desktop, AppBundleNeedsAnApplicationFolderWithAnIdentifier) {
    TempDir dir;
    auto plist = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>";
    };
    // The first case meets every condition and each later one breaks a single condition: no
    // identifier key, an empty identifier, no Info.plist, one that cannot be parsed, a folder
    // without ".app", a program outside Contents/MacOS, and an identifier that is a number. Each
    // case has its own lettered folder, so no Info.plist can serve another case.
    struct Case {
        std::string bundle;  // relative folder holding Contents
        std::optional<std::string> infoPlist;
        std::string program;  // relative to the root
        std::optional<std::string> identifier;
    } cases[] = {
        {"A/Scrivlet.app", plist("<key>CFBundleIdentifier</key><string>app.scrivlet</string>"),
         "A/Scrivlet.app/Contents/MacOS/Scrivlet", "app.scrivlet"},
        {"B/Scrivlet.app", plist("<key>CFBundleName</key><string>x</string>"), "B/Scrivlet.app/Contents/MacOS/Scrivlet",
         std::nullopt},
        {"C/Scrivlet.app", plist("<key>CFBundleIdentifier</key><string></string>"),
         "C/Scrivlet.app/Contents/MacOS/Scrivlet", std::nullopt},
        {"D/Scrivlet.app", std::nullopt, "D/Scrivlet.app/Contents/MacOS/Scrivlet", std::nullopt},
        {"E/Scrivlet.app", "not a property list", "E/Scrivlet.app/Contents/MacOS/Scrivlet", std::nullopt},
        {"F/Scrivlet", plist("<key>CFBundleIdentifier</key><string>app.scrivlet</string>"),
         "F/Scrivlet/Contents/MacOS/Scrivlet", std::nullopt},
        {"G/Scrivlet.app", plist("<key>CFBundleIdentifier</key><string>app.scrivlet</string>"),
         "G/Scrivlet.app/Contents/Other/Scrivlet", std::nullopt},
        {"H/Scrivlet.app", plist("<key>CFBundleIdentifier</key><integer>3</integer>"),
         "H/Scrivlet.app/Contents/MacOS/Scrivlet", std::nullopt},
    };
    for (const auto& c : cases) {
        files::mkdirs(dir.file(c.bundle + "/Contents"));
        // The program file itself is not written: the answer comes from its path and the
        // Info.plist.
        if (c.infoPlist) files::writeAtomic(dir.file(c.bundle + "/Contents/Info.plist"), *c.infoPlist);
        auto bundle = desktop::appBundle(dir.file(c.program));
        // No bundle at all becomes nullopt here, which lets one comparison cover both outcomes.
        EXPECT_EQ(bundle ? std::optional(bundle->identifier) : std::nullopt, c.identifier) << c.program;
        if (bundle) {
            // The path names the ".app" folder, not Contents and not the program.
            EXPECT_EQ(bundle->path, dir.file(c.bundle));
        }
    }
    EXPECT_EQ(desktop::appBundle("/usr/bin/scrivlet"), std::nullopt);
    EXPECT_EQ(desktop::appBundle(""), std::nullopt);
}
