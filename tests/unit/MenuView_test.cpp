// The menu model: every row's texts, states and buttons from the controller's
// and the updater's values, without any toolkit.

#include "app/HostController.h"
#include "app/MenuView.h"
#include "app/ScrivletMacApp.h"

#include <gtest/gtest.h>

namespace scrivlet {
namespace {

using Tailscale = MacSetup::Tailscale;
using Phase = MenuUpdater::Phase;

// Each test starts here and sets only the fields it is about. The other fields keep their
// defaults: the host is starting, nothing is known yet about the command-line tool or Tailscale,
// and no iPad is paired.
MenuHostState initial() {
    MenuHostState s;
    s.dataDir = "/home/you/.scrivlet";
    return s;
}

// confirming is passed beside the state because it is not part of it: the same MenuHostState gives
// either the plain or the confirming sign-out button.
MenuModel modelOf(const MenuHostState& s, bool confirming = false) {
    return menuModel(s, FixedUpdater::sample(), confirming);
}

TEST(MenuModel, InitialControllerStateIsNotReadyWithEveryRowWaiting) {
    MenuModel m = modelOf(initial());
    EXPECT_FALSE(m.ready);
    EXPECT_EQ(m.verdict, "Not ready yet: see below");
    EXPECT_EQ(m.statusSymbol, "pencil.slash");
    EXPECT_EQ(m.host.detail, "Starting");
    EXPECT_EQ(m.host.title, "This Mac");
    EXPECT_EQ(m.claude.detail, "Checking");
    EXPECT_EQ(m.tailscale.detail, "Checking");
    EXPECT_EQ(m.iPads.detail, "None paired yet");
    EXPECT_EQ(m.host.state, RowState::waiting);
    EXPECT_EQ(m.claude.state, RowState::waiting);
    EXPECT_EQ(m.tailscale.state, RowState::waiting);
    // With no paired iPad this row is idle, not waiting like the three above it, and it offers no
    // button.
    EXPECT_EQ(m.iPads.state, RowState::idle);
    EXPECT_TRUE(m.iPads.trailing.empty());
    EXPECT_EQ(m.pairing.form, PairingModel::Form::button);
    // Pairing needs a running host, and the default state is still starting. The button keeps its
    // prominent look while it is disabled.
    EXPECT_FALSE(m.pairing.pair.enabled);
    EXPECT_TRUE(m.pairing.pair.prominent);
    EXPECT_TRUE(m.pairing.pair.large);
    EXPECT_FALSE(m.notice);
    EXPECT_EQ(m.setupHeading, "SET UP ONCE");
    // Built from dataDir with /notebooks added.
    EXPECT_EQ(m.notebooksFolder, "/home/you/.scrivlet/notebooks");
    EXPECT_EQ(m.openNotebooksFolder.label, "Open notebooks folder");
    EXPECT_EQ(m.quit.label, "Quit Scrivlet");
    EXPECT_TRUE(m.quit.quiet);
}

TEST(MenuModel, ReadyChoosesTheVerdictAndTheStatusSymbol) {
    MenuHostState s = initial();
    // Only this flag changes, and the host is still starting, so the verdict and the symbol follow
    // ready itself and are not worked out from the rows.
    s.ready = true;
    MenuModel m = modelOf(s);
    EXPECT_EQ(m.verdict, "Ready for your iPad");
    EXPECT_EQ(m.statusSymbol, "pencil.and.scribble");
}

// The title is the Mac's name only when the host runs, is not the sample and has a name to show.
// The sample has a fixed title even when a name is set, and the failed and starting states fall
// back to the general one.
TEST(MenuModel, HostRow) {
    struct Case {
        HostState state;
        bool sample;
        std::string macName;
        RowState row;
        std::string title, detail;
    };
    // Expected back unchanged as the row's detail: the failure text is shown whole, with nothing
    // added by the menu.
    std::string failure = "The host could not start on port 8788. Another copy may already be running. (in use)";
    const Case cases[] = {
        {HostState::running(8788), false, "Kitchen", RowState::good, "Kitchen", "Listening on port 8788, for this Mac only"},
        {HostState::running(9001), false, "", RowState::good, "This Mac", "Listening on port 9001, for this Mac only"},
        {HostState::running(8788), true, "Kitchen", RowState::good, "Home Mac", "Listening on port 8788, for this Mac only"},
        {HostState::failed(failure), false, "Kitchen", RowState::problem, "This Mac", failure},
        {HostState::starting(), false, "Kitchen", RowState::waiting, "This Mac", "Starting"},
    };
    for (const auto& c : cases) {
        MenuHostState s = initial();
        s.hostState = c.state;
        s.isSample = c.sample;
        s.macName = c.macName;
        StatusRowModel row = modelOf(s).host;
        EXPECT_EQ(row.symbol, "desktopcomputer");
        EXPECT_EQ(row.state, c.row) << c.detail;
        EXPECT_EQ(row.title, c.title) << c.detail;
        EXPECT_EQ(row.detail, c.detail);
        EXPECT_TRUE(row.trailing.empty());
    }
}

TEST(MenuModel, ClaudeCodeRow) {
    struct Case {
        ClaudeState claude;
        RowState row;
        std::string detail;
    };
    // An empty version still counts as found, and the detail then says Installed instead of ending
    // in a blank. The path passed to found does not appear in the row.
    const Case cases[] = {
        {ClaudeState::checking(), RowState::waiting, "Checking"},
        {ClaudeState::missing(), RowState::problem, "Not found. Install Claude Code and sign in, then reopen this menu."},
        {ClaudeState::found("/usr/bin/claude", "2.1.348"), RowState::good, "Version 2.1.348"},
        {ClaudeState::found("/usr/bin/claude", ""), RowState::good, "Installed"},
    };
    for (const auto& c : cases) {
        MenuHostState s = initial();
        s.claude = c.claude;
        StatusRowModel row = modelOf(s).claude;
        EXPECT_EQ(row.symbol, "sparkles");
        EXPECT_EQ(row.title, "Claude Code");
        EXPECT_EQ(row.state, c.row);
        EXPECT_EQ(row.detail, c.detail);
    }
}

TEST(MenuModel, TailscaleRow) {
    struct Case {
        // nullopt means that no result has arrived yet, which is a different row from
        // notInstalled.
        std::optional<Tailscale> tailscale;
        RowState row;
        std::string detail;
        size_t buttons;
    };
    const Case cases[] = {
        {std::nullopt, RowState::waiting, "Checking", 0},
        {Tailscale::notInstalled(), RowState::problem,
         "Not installed. The iPad reaches this Mac privately through Tailscale.", 0},
        {Tailscale::stopped(), RowState::problem, "Installed but not connected. Open Tailscale and sign in.", 0},
        {Tailscale::running("https://mac.tail.ts.net", true), RowState::good, "mac.tail.ts.net", 0},
        {Tailscale::running("mac.tail.ts.net", true), RowState::good, "mac.tail.ts.net", 0},
        {Tailscale::running("https://a.https://b", true), RowState::good, "a.b", 0},
        {Tailscale::running("https://mac.tail.ts.net", false), RowState::problem,
         "Connected, but Serve is off, so the iPad cannot reach this Mac.", 1},
    };
    for (const auto& c : cases) {
        MenuHostState s = initial();
        s.tailscale = c.tailscale;
        StatusRowModel row = modelOf(s).tailscale;
        EXPECT_EQ(row.symbol, "network");
        EXPECT_EQ(row.state, c.row) << c.detail;
        EXPECT_EQ(row.detail, c.detail);
        EXPECT_EQ(row.trailing.size(), c.buttons) << c.detail;
    }
}

TEST(MenuModel, ServeButtonsFollowTheEnableLinkAndTheBusyMarker) {
    MenuHostState s = initial();
    s.tailscale = Tailscale::running("https://mac.tail.ts.net", false);

    auto serve = modelOf(s).tailscale.trailing;
    // The size is asserted before indexing, so a missing button ends the test instead of reading
    // past the vector.
    ASSERT_EQ(serve.size(), 1u);
    EXPECT_EQ(serve[0].label, "Turn on Serve");
    EXPECT_TRUE(serve[0].prominent);
    EXPECT_TRUE(serve[0].enabled);
    EXPECT_EQ(serve[0].action, MenuAction::turnOnServe);

    // A link adds a button in front and takes the prominence with it, so one button at a time
    // stands out. Turn on Serve stays available as the second, plain one.
    s.serveEnableLink = "https://login.tailscale.com/f/serve?node=x";
    serve = modelOf(s).tailscale.trailing;
    ASSERT_EQ(serve.size(), 2u);
    EXPECT_EQ(serve[0].label, "Enable in Tailscale");
    EXPECT_TRUE(serve[0].prominent);
    EXPECT_EQ(serve[0].action, MenuAction::enableInTailscale);
    EXPECT_EQ(serve[1].label, "Turn on Serve");
    EXPECT_FALSE(serve[1].prominent);

    // busy holds the names of the jobs under way. The link is still set, so the Serve button is
    // still at index 1; its label changes and it is disabled, which prevents a second start.
    s.busy = {"serve"};
    serve = modelOf(s).tailscale.trailing;
    EXPECT_EQ(serve[1].label, "Turning on");
    EXPECT_FALSE(serve[1].enabled);
}

TEST(MenuModel, IPadRowCountsWithPluralsAndTheSeparator) {
    struct Case {
        size_t devices;
        int64_t notebooks;
        std::string detail;
    };
    // The two counts are independent: with no iPad paired, copied notebooks are still mentioned,
    // while zero notebooks drop the separator and everything after it. Only a count of 1 takes the
    // singular, so 1 gives notebook and 4 gives notebooks.
    const Case cases[] = {
        {0, 0, "None paired yet"},
        {0, 1, "None paired yet  \u00B7  1 notebook copied here"},
        {1, 0, "1 paired"},
        {1, 4, "1 paired  \u00B7  4 notebooks copied here"},
        {3, 2, "3 paired  \u00B7  2 notebooks copied here"},
    };
    for (const auto& c : cases) EXPECT_EQ(iPadDetail(c.devices, c.notebooks), c.detail);
    EXPECT_EQ(iPadDetail(1, 1), "1 paired  \xC2\xB7  1 notebook copied here");
}

TEST(MenuModel, SignOutAsksForConfirmationWithARedButton) {
    MenuHostState s = initial();
    s.devices = {"iPad Pro"};
    StatusRowModel row = modelOf(s, false).iPads;
    EXPECT_EQ(row.state, RowState::good);
    ASSERT_EQ(row.trailing.size(), 1u);
    EXPECT_EQ(row.trailing[0].label, "Sign out");
    EXPECT_TRUE(row.trailing[0].quiet);

    // Same devices, flag now set: there is still one button, but it changes from quiet to
    // prominent and red, and its label says that every iPad is signed out.
    row = modelOf(s, true).iPads;
    ASSERT_EQ(row.trailing.size(), 1u);
    EXPECT_EQ(row.trailing[0].label, "Sign out all");
    EXPECT_FALSE(row.trailing[0].quiet);
    EXPECT_TRUE(row.trailing[0].prominent);
    EXPECT_EQ(row.trailing[0].tint, MenuTint::red);

    s.devices.clear();  // no iPad, no button, whatever the flag
    EXPECT_TRUE(modelOf(s, true).iPads.trailing.empty());
}

// The state is carried through the whole test. Without a pairing there is a button, a pairing that
// is not reachable gives the warning, and a reachable one gives the panel with the code.
TEST(MenuModel, PairingSectionForms) {
    MenuHostState s = initial();
    s.hostState = HostState::running(8788);
    PairingModel p = modelOf(s).pairing;
    EXPECT_EQ(p.form, PairingModel::Form::button);
    EXPECT_EQ(p.pair.label, "Pair an iPad");
    EXPECT_EQ(p.pair.symbol, "qrcode");
    EXPECT_TRUE(p.pair.enabled);
    // A failed host disables the button just as a starting one does.
    s.hostState = HostState::failed("no");
    EXPECT_FALSE(modelOf(s).pairing.pair.enabled);

    s.hostState = HostState::running(8788);
    // The tailscale field is not set in this test, so the warning comes from the pairing's own
    // reachable flag and not from the Tailscale row.
    s.pairing = Pairing{"123456", "http://127.0.0.1:8788", "scrivlet://pair?address=x&code=123456&name=M", 0, false};
    p = modelOf(s).pairing;
    EXPECT_EQ(p.form, PairingModel::Form::warning);
    EXPECT_EQ(p.warningTitle, "An iPad cannot pair yet");
    EXPECT_EQ(p.warningText,
              "Tailscale Serve is off, so nothing outside this Mac can reach it. Turn Serve on above, then choose "
              "Pair an iPad again.");
    // The warning still gives the address and the code, undivided, because a simulator on the same
    // Mac can use the local address.
    EXPECT_EQ(p.simulatorLine, "For the iOS Simulator on this Mac only: http://127.0.0.1:8788, code 123456");
    ASSERT_EQ(p.buttons.size(), 1u);
    EXPECT_EQ(p.buttons[0].label, "Done");
    EXPECT_FALSE(p.buttons[0].prominent);
    EXPECT_FALSE(p.buttons[0].large);

    // With reachable set, the same code moves to the panel, where it is split in the middle for
    // reading: 123456 becomes 123 456.
    s.pairing->reachable = true;
    s.pairing->address = "https://mac.tail.ts.net";
    p = modelOf(s).pairing;
    EXPECT_EQ(p.form, PairingModel::Form::panel);
    EXPECT_EQ(p.prompt, "Point the iPad's camera at this, or type the code in Scrivlet.");
    EXPECT_EQ(p.code, "123 456");
    EXPECT_EQ(p.address, "https://mac.tail.ts.net");
    EXPECT_EQ(p.worksOnce, "Works once, for ten minutes.");
    // The expected value comes from the same function the controller offers, so this line fixes
    // what is encoded: the pairing link, not the address or the bare code.
    EXPECT_EQ(p.qr, HostController::qrCode(s.pairing->link));
    ASSERT_EQ(p.buttons.size(), 2u);
    EXPECT_EQ(p.buttons[0].label, "New code");
    EXPECT_EQ(p.buttons[0].action, MenuAction::newCode);
    EXPECT_EQ(p.buttons[1].label, "Done");
    EXPECT_FALSE(p.buttons[0].prominent);

    // A code that stopped working: one sentence and a new code on a click, in either panel.
    for (bool reachable : {true, false}) {
        // gone is weighed before reachable: with reachable false the form is still the panel and
        // not the warning. The old code, address and link are still in the pairing, but the model
        // leaves them out, so a code that no longer works can be neither typed nor scanned.
        s.pairing->reachable = reachable;
        s.pairing->gone = true;
        p = modelOf(s).pairing;
        EXPECT_EQ(p.form, PairingModel::Form::panel);
        EXPECT_EQ(p.prompt, "This code no longer works. Make a new one to pair.");
        EXPECT_EQ(p.code, "");
        EXPECT_EQ(p.address, "");
        EXPECT_EQ(p.worksOnce, "");
        EXPECT_EQ(p.qr, std::nullopt);
        EXPECT_EQ(p.simulatorLine, "");
        ASSERT_EQ(p.buttons.size(), 2u);
        EXPECT_EQ(p.buttons[0].action, MenuAction::newCode);
        EXPECT_EQ(p.buttons[1].action, MenuAction::donePairing);
    }
}

// A row's button is prominent while its step is still to be done and turns plain afterwards, with
// a label for repeating or undoing the step. Whether it is enabled is decided separately, by a
// different condition for each row.
TEST(MenuModel, SetupRowsAreProminentUntilDoneAndDisabledByTheirRules) {
    MenuHostState s = initial();
    MenuModel m = modelOf(s);
    EXPECT_EQ(m.connector.title, "Claude Code connector");
    EXPECT_EQ(m.connector.detail, "Lets Claude Code sessions on this Mac read your notebooks and send to a page.");
    EXPECT_EQ(m.connector.button.label, "Connect");
    EXPECT_TRUE(m.connector.button.prominent);
    EXPECT_FALSE(m.connector.button.enabled);  // Claude Code not found
    EXPECT_EQ(m.skill.title, "Notebook skill");
    EXPECT_EQ(m.skill.detail, "The rules Claude follows on a notebook, for every Claude Code session.");
    EXPECT_EQ(m.skill.button.label, "Install");
    // Unlike the connector, the skill can be installed before the command-line tool has been
    // found.
    EXPECT_TRUE(m.skill.button.enabled);
    EXPECT_EQ(m.login.title, "Start at login");
    EXPECT_EQ(m.login.detail, "Available once Scrivlet is installed as an app (scripts/build-mac-app).");
    EXPECT_EQ(m.login.button.label, "Turn on");
    // canStartAtLogin is false by default, which disables the button and makes the detail explain
    // when the option becomes available.
    EXPECT_FALSE(m.login.button.enabled);

    // done and enabled are separate: the connector still counts as done and offers Reconnect, but
    // the button waits until the tool is found again.
    s.connectorAdded = true;  // registered, but Claude Code went missing
    s.claude = ClaudeState::missing();
    m = modelOf(s);
    EXPECT_EQ(m.connector.button.label, "Reconnect");
    EXPECT_FALSE(m.connector.button.enabled);
    EXPECT_FALSE(m.connector.button.prominent);
    EXPECT_TRUE(m.connector.done);

    s.claude = ClaudeState::found("/usr/bin/claude", "2");
    s.skillInstalled = true;
    s.canStartAtLogin = true;
    s.startsAtLogin = true;
    m = modelOf(s);
    EXPECT_TRUE(m.connector.button.enabled);
    EXPECT_EQ(m.skill.button.label, "Reinstall");
    EXPECT_FALSE(m.skill.button.prominent);
    EXPECT_EQ(m.login.detail, "Keeps this Mac ready whenever you are signed in.");
    EXPECT_EQ(m.login.button.label, "Turn off");
    EXPECT_TRUE(m.login.button.enabled);

    // The tool is found at this point, so only the busy marker can be what disables the button.
    s.busy = {"connector"};
    m = modelOf(s);
    EXPECT_EQ(m.connector.button.label, "Connecting");
    EXPECT_FALSE(m.connector.button.enabled);
}

TEST(MenuModel, NoticeLineComesAndGoesWithTheNotice) {
    MenuHostState s = initial();
    EXPECT_FALSE(modelOf(s).notice);
    // The text reaches the model unchanged; an unset notice leaves the model's notice unset as
    // well.
    s.notice = "Serve is on. The iPad can reach this Mac.";
    MenuModel m = modelOf(s);
    EXPECT_EQ(m.notice, s.notice);
    EXPECT_EQ(m.dismiss.label, "Dismiss");
    EXPECT_TRUE(m.dismiss.quiet);
}

TEST(MenuModel, UpdaterRowInEveryState) {
    struct Case {
        Phase phase;
        bool canUpdate;
        // nullopt stands for a row without a button, and the three flags after it are then not
        // looked at.
        std::optional<std::string> label;
        bool quiet, prominent, enabled;
    };
    // canUpdate decides whether a check can be offered, so false removes Check now. It does not
    // affect ready, where an update is waiting and only the restart remains. While installing, the
    // button keeps the label Check now but is disabled, so only checking has a label of its own.
    const Case cases[] = {
        {Phase::ready, true, "Restart to update", false, true, true},
        {Phase::ready, false, "Restart to update", false, true, true},
        {Phase::idle, true, "Check now", true, false, true},
        {Phase::idle, false, std::nullopt, false, false, false},
        {Phase::checking, true, "Checking", true, false, false},
        {Phase::upToDate, true, "Check now", true, false, true},
        {Phase::installing, true, "Check now", true, false, false},
        {Phase::failed, true, "Check now", true, false, true},
        {Phase::failed, false, std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        FixedUpdater updater("1.2.3", "a summary", c.phase, c.canUpdate);
        UpdaterRowModel row = menuModel(initial(), updater, false).updater;
        EXPECT_EQ(row.version, "Version 1.2.3");
        EXPECT_EQ(row.summary, "a summary");
        // Stops the test when the button is present on one side only, so the lines after the skip
        // can dereference it. The phase is cast to a number to be printed.
        ASSERT_EQ(row.button.has_value(), c.label.has_value()) << int(c.phase);
        if (!c.label) continue;
        EXPECT_EQ(row.button->label, *c.label);
        EXPECT_EQ(row.button->quiet, c.quiet) << *c.label;
        EXPECT_EQ(row.button->prominent, c.prominent) << *c.label;
        EXPECT_EQ(row.button->enabled, c.enabled) << *c.label << " " << int(c.phase);
    }
}

TEST(MenuModel, SampleControllerAndUpdater) {
    // The first argument asks for the sample controller. Its state passes through
    // MenuHostState::of like a real one, so this covers the path from controller to model that the
    // tests above replace with hand-made states.
    auto host = HostController::make(true, AppPlatform{});
    MenuModel m = menuModel(MenuHostState::of(*host, "Kitchen"), FixedUpdater::sample(), false);
    EXPECT_TRUE(m.ready);
    // Kitchen was passed as the Mac's name, yet the sample keeps its fixed title.
    EXPECT_EQ(m.host.title, "Home Mac");
    EXPECT_EQ(m.host.detail, "Listening on port 8788, for this Mac only");
    EXPECT_EQ(m.claude.detail, "Version 2.1.332");
    EXPECT_EQ(m.tailscale.state, RowState::good);
    EXPECT_EQ(m.tailscale.detail, std::string(HostController::kSampleServeAddress).substr(8));
    EXPECT_EQ(m.iPads.detail, "1 paired  \u00B7  4 notebooks copied here");
    EXPECT_EQ(m.pairing.form, PairingModel::Form::panel);
    EXPECT_EQ(m.pairing.code, "428 913");
    EXPECT_TRUE(m.pairing.qr.has_value());
    EXPECT_TRUE(m.connector.done);
    EXPECT_TRUE(m.skill.done);
    EXPECT_TRUE(m.login.done);
    EXPECT_EQ(m.login.detail, "Keeps this Mac ready whenever you are signed in.");
    EXPECT_EQ(m.updater.version, "Version 0.1.0");
    EXPECT_EQ(m.updater.summary, "Up to date");
    EXPECT_FALSE(m.updater.button);
}

TEST(CommandLine, ArgumentTable) {
    using Mode = CommandLine::Mode;
    struct Case {
        std::vector<std::string> arguments;
        // The expected values are the mode, the output path and whether dark was asked for.
        CommandLine expected;
    };
    // --render takes the next argument as its path whatever it is, so --render --dark gives a file
    // named --dark and still turns dark on. The first --render wins over a later one and over
    // --check-window. Without a path after it, --render is ignored. dark is recorded only for
    // rendering, so --dark alone gives the normal mode with dark off. Unknown arguments such as
    // -style are passed over.
    const Case cases[] = {
        {{"Scrivlet"}, {Mode::normal, "", false}},
        {{"Scrivlet", "--render", "out.png"}, {Mode::render, "out.png", false}},
        {{"Scrivlet", "--dark", "--render", "out.png"}, {Mode::render, "out.png", true}},
        {{"Scrivlet", "--render", "out.png", "--dark"}, {Mode::render, "out.png", true}},
        {{"Scrivlet", "--render", "--dark"}, {Mode::render, "--dark", true}},
        {{"Scrivlet", "--render", "a.png", "--render", "b.png"}, {Mode::render, "a.png", false}},
        {{"Scrivlet", "--render", "out.png", "--check-window"}, {Mode::render, "out.png", false}},
        {{"Scrivlet", "--render"}, {Mode::normal, "", false}},
        {{"Scrivlet", "--check-window", "--render"}, {Mode::checkWindow, "", false}},
        {{"Scrivlet", "--dark"}, {Mode::normal, "", false}},
        {{"Scrivlet", "-style", "windows", "--check-window"}, {Mode::checkWindow, "", false}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.arguments) joined += a + " ";
        EXPECT_EQ(readCommandLine(c.arguments), c.expected) << joined;
    }
}

TEST(CommandLine, PlatformTable) {
    struct Case {
        // Pointers, so that a row can tell an unset variable (null) from one set to an empty
        // string.
        const char* wayland;
        const char* x11;
        const char* qpa;
        std::vector<std::string> arguments;
        std::string expected;
    };
    // An empty result leaves the choice to Qt. The other result is a list that Qt tries in order,
    // xcb first and wayland if that fails. It is chosen only when both displays are set and not
    // empty and neither QT_QPA_PLATFORM nor a platform argument, with one dash or two, has already
    // decided. An empty QT_QPA_PLATFORM counts as unset.
    const Case cases[] = {
        {"wayland-1", ":0", nullptr, {"Scrivlet"}, "xcb;wayland"},
        {"wayland-1", nullptr, nullptr, {"Scrivlet"}, ""},   // no Xwayland
        {"wayland-1", "", nullptr, {"Scrivlet"}, ""},
        {nullptr, ":0", nullptr, {"Scrivlet"}, ""},          // X11: Qt's own choice is xcb already
        {"", ":0", nullptr, {"Scrivlet"}, ""},
        {"wayland-1", ":0", "wayland", {"Scrivlet"}, ""},    // the owner's choice
        {"wayland-1", ":0", "", {"Scrivlet"}, "xcb;wayland"},
        {"wayland-1", ":0", nullptr, {"Scrivlet", "-platform", "wayland"}, ""},
        {"wayland-1", ":0", nullptr, {"Scrivlet", "--platform", "wayland"}, ""},
    };
    for (const auto& c : cases) {
        // Takes the place of the process environment, so the rows do not depend on the machine
        // that runs them and change nothing for other tests.
        auto variable = [&c](const char* name) -> const char* {
            std::string n = name;
            // The name was copied into a string so that == compares the text; between two
            // character pointers it would compare addresses.
            return n == "WAYLAND_DISPLAY" ? c.wayland : n == "DISPLAY" ? c.x11 : n == "QT_QPA_PLATFORM" ? c.qpa : nullptr;
        };
        // An unset variable prints as a dash, which tells it apart from an empty one that prints
        // nothing.
        EXPECT_EQ(chosenPlatform(c.arguments, variable), c.expected)
            << (c.wayland ? c.wayland : "-") << " " << (c.x11 ? c.x11 : "-") << " " << (c.qpa ? c.qpa : "-");
    }
}

}  // namespace
}  // namespace scrivlet
