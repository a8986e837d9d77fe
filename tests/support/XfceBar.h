#pragma once
// Xfce's panel for a test, laid out in a home folder's xfconf files: one bar
// 28 px tall across the screen, a separator that fills it, then the tray
// (a StatusNotifierItem host and an XEmbed tray) at its right end.

#include <map>
#include <string>

namespace scrivlet::testing {

enum class BarEdge { top, bottom };

// On the monitor named by output ("Primary", "DUMMY1"), or Xfce's choice when empty.
void writeXfceBar(const std::string& home, BarEdge edge, const std::string& output = "");

// The bar written into home, and the environment Xfce's programs read it in.
std::map<std::string, std::string> xfceDesktop(const std::string& home, BarEdge edge,
                                               const std::string& output = "");

// That environment on a test's screen: its X display and session bus.
std::map<std::string, std::string> xfceSession(std::map<std::string, std::string> desktop,
                                               const std::string& display, const std::string& busAddress);

}  // namespace scrivlet::testing
