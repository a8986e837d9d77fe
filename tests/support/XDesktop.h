#pragma once
// A desktop for the built application: an X server with icewm and its tray,
// its windows as xwininfo lists them, and the session and accessibility buses
// a screen reader talks over, with the application's elements as AT-SPI
// gives them.

#include "support/ChildProgram.h"
#include "support/Eventually.h"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace scrivlet::testing {

// One window of `xwininfo -root -tree`: its name, absolute rectangle and
// depth in the tree (1 for a child of the root, more inside another window).
struct XWindow {
    std::string id;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    int depth = 0;
};

std::vector<XWindow> xWindows(const std::string& display);
bool mapped(const std::string& display, const std::string& id);
// The panel as shown: a mapped window of the menu's width, in pixels at the application's scale.
std::optional<XWindow> shownPanel(const std::string& display, int scale = 1);
// The application's tray icon as shown: a small window named Scrivlet inside
// the tray. For an instant before the tray has reparented it, the icon's window
// is mapped on the root, in the screen's top left corner: a click there lands
// on the desktop a moment later.
std::optional<XWindow> trayIcon(const std::string& display);

// A point on the screen, in its pixels.
struct ScreenPoint {
    int x = 0, y = 0;
};

// The centre of the application's brand tile (its blue) drawn inside the
// screen's rectangle at x, y, width by height, as a screenshot shows it;
// empty until enough of it is drawn.
std::optional<ScreenPoint> brandTileIn(const std::string& display, int x, int y, int width, int height);

// An X server of its own for one test, with icewm and its tray.
struct Desktop {
    std::unique_ptr<ChildProgram> server;
    std::unique_ptr<ChildProgram> manager;
    std::string display;
};

// Empty, with the reason in whyNot, when a piece is missing; throws when one
// does not come up.
std::optional<Desktop> startDesktop(const std::string& home, std::string& whyNot);

// A session bus with the accessibility bus on it, as a desktop session has.
struct AccessibilityBus {
    std::unique_ptr<ChildProgram> session;
    std::unique_ptr<ChildProgram> launcher;
    std::string address;
};

// Its socket in folder; empty, with the reason in whyNot, when a piece is
// missing; throws when one does not come up.
std::optional<AccessibilityBus> startAccessibilityBus(const std::string& folder, const std::string& display,
                                                      std::string& whyNot);

// Whether a program has asked the accessibility registry for events, as a
// screen reader does once it is ready to hear them.
bool aReaderListens(const AccessibilityBus& bus);

// One element of an application as a screen reader gets it over AT-SPI.
struct A11yElement {
    int depth = 0;
    std::string role, name, description;
    std::set<std::string> states;
    int children = 0;
    bool has(const std::string& state) const { return states.count(state) > 0; }
};

// The application's elements, depth first; empty when it is not on the bus.
std::vector<A11yElement> a11yTree(const AccessibilityBus& bus, const std::string& display,
                                  const std::string& application = "Scrivlet");
// The first showing element of that name (and role, unless empty).
const A11yElement* shownNamed(const std::vector<A11yElement>& tree, const std::string& name,
                              const std::string& role = "");
const A11yElement* focusedElement(const std::vector<A11yElement>& tree);
// One line per element, indented by depth, for a failure's message.
std::string describe(const std::vector<A11yElement>& tree);

}  // namespace scrivlet::testing
