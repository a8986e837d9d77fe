#pragma once
// What the menu window shows, computed from the controller and the updater
// without any toolkit: every row's texts and state, every button's label,
// prominence, tint and enabled state. The widgets only draw this and forward
// presses.

#include "app/ControllerState.h"
#include "app/MacSetup.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace scrivlet {

class HostController;

enum class RowState { good, problem, waiting, idle };
enum class MenuTint { ink, red };

// What a press asks for; the window maps each to a call on the controller or the updater.
enum class MenuAction {
    enableInTailscale,
    turnOnServe,
    signOut,
    signOutAll,
    pairIPad,
    newCode,
    donePairing,
    connectClaudeCode,
    installSkill,
    toggleStartAtLogin,
    dismissNotice,
    restartToUpdate,
    checkNow,
    openNotebooksFolder,
    quit,
};

struct MenuButton {
    MenuAction action = MenuAction::quit;
    std::string label;
    bool quiet = false;  // a plain text button instead of a capsule
    bool prominent = false;
    bool large = false;
    MenuTint tint = MenuTint::ink;
    bool enabled = true;
    std::string symbol;  // shown before the label; empty for none
    bool operator==(const MenuButton&) const = default;
};

struct StatusRowModel {
    std::string symbol;
    RowState state = RowState::idle;
    std::string title;
    std::string detail;
    std::vector<MenuButton> trailing;  // stacked vertically, trailing-aligned
    bool operator==(const StatusRowModel&) const = default;
};

struct SetupRowModel {
    std::string title;
    std::string detail;
    bool done = false;
    MenuButton button;
    bool operator==(const SetupRowModel&) const = default;
};

struct PairingModel {
    enum class Form { button, warning, panel };
    Form form = Form::button;
    MenuButton pair;              // the button form
    std::string warningTitle;     // the warning panel
    std::string warningText;
    std::string simulatorLine;
    std::string prompt;           // the pairing panel; for a code gone, the only text
    std::string code;             // split three and three
    std::string address;          // at most two lines
    std::string worksOnce;
    std::string link;
    std::optional<QRMatrix> qr;  // absent when no code could be made of the link
    std::vector<MenuButton> buttons;
    bool operator==(const PairingModel&) const = default;
};

struct UpdaterRowModel {
    std::string version;  // "Version <version>"
    std::string summary;
    std::optional<MenuButton> button;
    bool operator==(const UpdaterRowModel&) const = default;
};

struct MenuModel {
    bool ready = false;
    std::string verdict;
    std::string statusSymbol;  // the status item's symbol, following ready
    StatusRowModel host, claude, tailscale, iPads;
    PairingModel pairing;
    std::string setupHeading;
    SetupRowModel connector, skill, login;
    std::optional<std::string> notice;
    MenuButton dismiss;
    UpdaterRowModel updater;
    MenuButton openNotebooksFolder, quit;
    std::string notebooksFolder;
    bool operator==(const MenuModel&) const = default;
};

// What the menu reads of the updater and calls on it.
class MenuUpdater {
public:
    enum class Phase { ready, failed, idle, checking, upToDate, installing };
    virtual ~MenuUpdater() = default;
    virtual std::string version() const = 0;
    virtual std::string summary() const = 0;
    virtual Phase phase() const = 0;
    virtual bool canUpdate() const = 0;
    virtual void check() = 0;
    virtual void install() = 0;
    // Called on the main thread after any of the values above changed.
    virtual void observe(std::function<void()> observer) = 0;
};

// An updater with fixed values that never checks or installs.
class FixedUpdater final : public MenuUpdater {
public:
    FixedUpdater(std::string version, std::string summary, Phase phase, bool canUpdate)
        : version_(std::move(version)), summary_(std::move(summary)), phase_(phase), canUpdate_(canUpdate) {}
    // The menu's sample: version 0.1.0, up to date, cannot update.
    static FixedUpdater sample() { return {"0.1.0", "Up to date", Phase::upToDate, false}; }
    std::string version() const override { return version_; }
    std::string summary() const override { return summary_; }
    Phase phase() const override { return phase_; }
    bool canUpdate() const override { return canUpdate_; }
    void check() override {}
    void install() override {}
    void observe(std::function<void()>) override {}

private:
    std::string version_, summary_;
    Phase phase_;
    bool canUpdate_;
};

// The iPads row's detail for n paired devices and m notebooks.
std::string iPadDetail(size_t devices, int64_t notebooks);
// The code as shown: its first three characters, a blank, its last three.
std::string splitCode(const std::string& code);

// What the menu reads of the controller, taken at one moment.
struct MenuHostState {
    HostState hostState;
    ClaudeState claude;
    std::optional<MacSetup::Tailscale> tailscale;
    std::optional<std::string> serveEnableLink;
    std::set<std::string> busy;
    std::vector<std::string> devices;
    int64_t notebooks = 0;
    bool connectorAdded = false;
    bool skillInstalled = false;
    bool startsAtLogin = false;
    bool canStartAtLogin = false;
    bool ready = false;
    bool isSample = false;
    std::optional<std::string> notice;
    std::optional<Pairing> pairing;
    std::string dataDir;
    std::string macName;  // the host row's title while running; "" for "This Mac"

    static MenuHostState of(const HostController& host, const std::string& macName);
};

MenuModel menuModel(const MenuHostState& host, const MenuUpdater& updater, bool confirmingSignOut);

}  // namespace scrivlet
