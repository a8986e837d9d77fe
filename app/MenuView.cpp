/*
 * Turns the controller's state into a plain description of the menu: rows, texts, symbols and
 * buttons. MenuHostState::of copies the state on the main thread, and menuModel passes that copy
 * to one builder per section, so a whole menu is drawn from a single moment. Buttons carry a
 * MenuAction and run nothing themselves. Whether a sign-out is being confirmed is not stored here;
 * the caller passes it in for each build.
 */
#include "app/MenuView.h"

#include "app/HostController.h"
#include "platform/Text.h"

namespace scrivlet {

namespace {

MenuButton button(MenuAction action, std::string label) {
    MenuButton b;
    b.action = action;
    b.label = std::move(label);
    return b;
}

StatusRowModel statusRow(std::string symbol, RowState state, std::string title, std::string detail) {
    StatusRowModel row;
    row.symbol = std::move(symbol);
    row.state = state;
    row.title = std::move(title);
    row.detail = std::move(detail);
    return row;
}

// The two flags are positional, prominent first. A button that is only to be disabled must
// therefore spell out the false before it, whereas quiet takes enabled directly after the label.
MenuButton pill(MenuAction action, std::string label, bool prominent = false, bool enabled = true) {
    MenuButton b = button(action, std::move(label));
    b.prominent = prominent;
    b.enabled = enabled;
    return b;
}

MenuButton quiet(MenuAction action, std::string label, bool enabled = true) {
    MenuButton b = button(action, std::move(label));
    b.quiet = true;
    b.enabled = enabled;
    return b;
}

std::string removingAll(std::string text, const std::string& piece) {
    // The search resumes at the same index because erasing moves the rest of the text there. The
    // piece must not be empty: an empty one is found again at the same place and the loop would
    // not end.
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
    return text;
}

StatusRowModel hostRow(const MenuHostState& h) {
    StatusRowModel row = statusRow("desktopcomputer", RowState::waiting, "This Mac", "Starting");
    switch (h.hostState.kind) {
    case HostState::Kind::running:
        row.state = RowState::good;
        // A sample shows a fixed name whatever the caller passed, and an empty machine name falls
        // back to the general title.
        row.title = h.isSample ? "Home Mac" : (h.macName.empty() ? "This Mac" : h.macName);
        row.detail = "Listening on port " + std::to_string(h.hostState.port) + ", for this Mac only";
        break;
    case HostState::Kind::failed:
        row.state = RowState::problem;
        row.title = "This Mac";
        row.detail = h.hostState.message;
        break;
    case HostState::Kind::starting:
        row.state = RowState::waiting;
        row.title = "This Mac";
        row.detail = "Starting";
        break;
    }
    return row;
}

StatusRowModel claudeRow(const MenuHostState& h) {
    StatusRowModel row = statusRow("sparkles", RowState::waiting, "Claude Code", "Checking");
    switch (h.claude.kind) {
    // The row was built with the checking texts, so this case has nothing to change.
    case ClaudeState::Kind::checking: break;
    case ClaudeState::Kind::missing:
        row.state = RowState::problem;
        row.detail = "Not found. Install Claude Code and sign in, then reopen this menu.";
        break;
    case ClaudeState::Kind::found:
        row.state = RowState::good;
        // Claude Code can be found without a version being known; the row is good either way.
        row.detail = h.claude.version.empty() ? "Installed" : "Version " + h.claude.version;
        break;
    }
    return row;
}

StatusRowModel tailscaleRow(const MenuHostState& h) {
    StatusRowModel row = statusRow("network", RowState::waiting, "Tailscale", "Checking");
    // No value means that no check has delivered a result yet, which is different from Tailscale
    // not being installed.
    if (!h.tailscale) return row;
    switch (h.tailscale->kind()) {
    case MacSetup::Tailscale::Kind::notInstalled:
        row.state = RowState::problem;
        row.detail = "Not installed. The iPad reaches this Mac privately through Tailscale.";
        break;
    case MacSetup::Tailscale::Kind::stopped:
        row.state = RowState::problem;
        row.detail = "Installed but not connected. Open Tailscale and sign in.";
        break;
    case MacSetup::Tailscale::Kind::running:
        // Running alone is not enough for a good row: without Serve the iPad has no way in, so
        // that case is shown as a problem and offers the buttons to solve it.
        if (h.tailscale->serving()) {
            row.state = RowState::good;
            row.detail = removingAll(h.tailscale->address(), "https://");
        } else {
            row.state = RowState::problem;
            row.detail = "Connected, but Serve is off, so the iPad cannot reach this Mac.";
            // The name must match the one the controller puts in its busy set for this action;
            // otherwise the button would stay enabled while the work runs.
            bool turning = h.busy.count("serve") > 0;
            // Only one of the two buttons is prominent. With an enable link, the link's button
            // comes first and stands out, and Turn on Serve stays beside it as the plain second
            // step; without a link, Turn on Serve stands out itself.
            if (h.serveEnableLink) row.trailing.push_back(pill(MenuAction::enableInTailscale, "Enable in Tailscale", true));
            row.trailing.push_back(pill(MenuAction::turnOnServe, turning ? "Turning on" : "Turn on Serve",
                                        !h.serveEnableLink.has_value(), !turning));
        }
        break;
    }
    return row;
}

StatusRowModel iPadRow(const MenuHostState& h, bool confirmingSignOut) {
    StatusRowModel row = statusRow("ipad", h.devices.empty() ? RowState::idle : RowState::good, "iPads",
                                   iPadDetail(h.devices.size(), h.notebooks));
    // Signing out takes two steps: the quiet button asks, and the red one appears once the caller
    // reports that it is confirming. With no paired iPads neither is shown, even if confirming is
    // still set.
    if (!h.devices.empty()) {
        if (confirmingSignOut) {
            MenuButton all = pill(MenuAction::signOutAll, "Sign out all", true);
            all.tint = MenuTint::red;
            row.trailing.push_back(all);
        } else {
            row.trailing.push_back(quiet(MenuAction::signOut, "Sign out"));
        }
    }
    return row;
}

// The tests run from no pairing, through a dead code and an unreachable Mac, to the normal panel;
// each returns, so a later form can rely on the earlier ones being ruled out.
PairingModel pairingSection(const MenuHostState& h) {
    PairingModel p;
    if (!h.pairing) {
        p.form = PairingModel::Form::button;
        // The button is there from the beginning but stays disabled until the host runs.
        p.pair = pill(MenuAction::pairIPad, "Pair an iPad", true, h.hostState.isRunning());
        p.pair.large = true;
        p.pair.symbol = "qrcode";
        return p;
    }
    const Pairing& pairing = *h.pairing;
    // Tested before reachability, so a code that no longer works is not offered again in the
    // simulator line below.
    if (pairing.gone) {
        p.form = PairingModel::Form::panel;
        p.prompt = "This code no longer works. Make a new one to pair.";
        p.buttons = {pill(MenuAction::newCode, "New code"), pill(MenuAction::donePairing, "Done")};
        return p;
    }
    // No QR code or link is set here, since an iPad could not follow it. The address and code
    // appear only in the simulator line, which stays on this Mac.
    if (!pairing.reachable) {
        p.form = PairingModel::Form::warning;
        p.warningTitle = "An iPad cannot pair yet";
        p.warningText = "Tailscale Serve is off, so nothing outside this Mac can reach it. "
                        "Turn Serve on above, then choose Pair an iPad again.";
        p.simulatorLine = "For the iOS Simulator on this Mac only: " + pairing.address + ", code " + pairing.code;
        p.buttons = {pill(MenuAction::donePairing, "Done")};
        return p;
    }
    p.form = PairingModel::Form::panel;
    p.prompt = "Point the iPad's camera at this, or type the code in Scrivlet.";
    p.code = splitCode(pairing.code);
    p.address = pairing.address;
    // This is fixed text that agrees with HostController::kPairingSeconds, 600 seconds; a change
    // to that value must be repeated here.
    p.worksOnce = "Works once, for ten minutes.";
    p.link = pairing.link;
    // The QR code may be absent when it cannot be made; the code and address set above still allow
    // pairing by typing.
    p.qr = HostController::qrCode(pairing.link);
    p.buttons = {pill(MenuAction::newCode, "New code"), pill(MenuAction::donePairing, "Done")};
    return p;
}

SetupRowModel setupRow(std::string title, std::string detail, bool done, MenuButton action) {
    SetupRowModel row;
    row.title = std::move(title);
    row.detail = std::move(detail);
    row.done = done;
    row.button = std::move(action);
    // This overrides whatever the caller chose: a step still to be done stands out, and a finished
    // one steps back but can still be repeated.
    row.button.prominent = !done;
    return row;
}

UpdaterRowModel updaterRow(const MenuUpdater& u) {
    UpdaterRowModel row;
    row.version = "Version " + u.version();
    row.summary = u.summary();
    using Phase = MenuUpdater::Phase;
    // Read once, so the label and the enabled flag below cannot disagree about the phase.
    Phase phase = u.phase();
    // Ready is tested ahead of canUpdate, so a prepared update can be applied whatever canUpdate
    // says. If neither holds, the row keeps its default button.
    if (phase == Phase::ready) {
        row.button = pill(MenuAction::restartToUpdate, "Restart to update", true);
    } else if (u.canUpdate()) {
        bool checking = phase == Phase::checking;
        // While installing, the label stays "Check now" but the button is disabled; while
        // checking, both change.
        row.button = quiet(MenuAction::checkNow, checking ? "Checking" : "Check now",
                           phase != Phase::checking && phase != Phase::installing);
    }
    return row;
}

}  // namespace

// The notebook part is left out at zero, and only a count of 1 is singular: 2 devices and 1
// notebook give "2 paired  ·  1 notebook copied here".
std::string iPadDetail(size_t devices, int64_t notebooks) {
    std::string detail = devices > 0 ? std::to_string(devices) + " paired" : "None paired yet";
    if (notebooks != 0)
        detail += "  \u00B7  " + std::to_string(notebooks) + " notebook" + (notebooks == 1 ? "" : "s") + " copied here";
    return detail;
}

// Groups a six-digit code for reading, "428913" as "428 913". The halves are taken from each end,
// so a code shorter than six would repeat characters in the middle.
std::string splitCode(const std::string& code) { return text::characterPrefix(code, 3) + " " + text::characterSuffix(code, 3); }

// The host's accessors belong to the main thread, so this must be called there. The copy does not
// follow later changes; a new one is needed after each.
MenuHostState MenuHostState::of(const HostController& host, const std::string& macName) {
    MenuHostState s;
    s.hostState = host.hostState();
    s.claude = host.claude();
    s.tailscale = host.tailscale();
    s.serveEnableLink = host.serveEnableLink();
    s.busy = host.busy();
    s.devices = host.devices();
    s.notebooks = host.notebooks();
    s.connectorAdded = host.connectorAdded();
    s.skillInstalled = host.skillInstalled();
    s.startsAtLogin = host.startsAtLogin();
    s.canStartAtLogin = host.canStartAtLogin();
    s.ready = host.ready();
    s.isSample = host.isSample();
    s.notice = host.notice();
    s.pairing = host.pairing();
    s.dataDir = host.settings().dataDir;
    s.macName = macName;
    return s;
}

// Reads only its arguments and the static QR helper, so the same state gives the same menu and a
// model can be built without a running host.
MenuModel menuModel(const MenuHostState& h, const MenuUpdater& updater, bool confirmingSignOut) {
    MenuModel m;
    m.ready = h.ready;
    m.verdict = h.ready ? "Ready for your iPad" : "Not ready yet: see below";
    m.statusSymbol = h.ready ? "pencil.and.scribble" : "pencil.slash";
    m.host = hostRow(h);
    m.claude = claudeRow(h);
    m.tailscale = tailscaleRow(h);
    m.iPads = iPadRow(h, confirmingSignOut);
    m.pairing = pairingSection(h);
    m.setupHeading = "SET UP ONCE";

    bool connecting = h.busy.count("connector") > 0;
    m.connector = setupRow(
        "Claude Code connector", "Lets Claude Code sessions on this Mac read your notebooks and send to a page.",
        h.connectorAdded,
        pill(MenuAction::connectClaudeCode, connecting ? "Connecting" : h.connectorAdded ? "Reconnect" : "Connect",
             false, !connecting && h.claude.isFound()));
    m.skill = setupRow("Notebook skill", "The rules Claude follows on a notebook, for every Claude Code session.",
                       h.skillInstalled, pill(MenuAction::installSkill, h.skillInstalled ? "Reinstall" : "Install"));
    // When the login item is unavailable, the row stays visible with its button disabled and the
    // detail tells why.
    m.login = setupRow("Start at login",
                       h.canStartAtLogin ? "Keeps this Mac ready whenever you are signed in."
                                         : "Available once Scrivlet is installed as an app (scripts/build-mac-app).",
                       h.startsAtLogin,
                       pill(MenuAction::toggleStartAtLogin, h.startsAtLogin ? "Turn off" : "Turn on", false,
                            h.canStartAtLogin));

    m.notice = h.notice;
    m.dismiss = quiet(MenuAction::dismissNotice, "Dismiss");
    m.updater = updaterRow(updater);
    m.openNotebooksFolder = quiet(MenuAction::openNotebooksFolder, "Open notebooks folder");
    m.quit = quiet(MenuAction::quit, "Quit Scrivlet");
    // Built from the copied setting, so the folder follows the configured data folder; nothing
    // here checks that it exists.
    m.notebooksFolder = h.dataDir + "/notebooks";
    return m;
}

}  // namespace scrivlet
