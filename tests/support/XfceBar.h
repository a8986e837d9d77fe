#pragma once
// Xfce's panel for a test, laid out in a home folder's xfconf files: one bar
// 28 px tall across the screen, a separator that fills it, then the tray
// (a StatusNotifierItem host and an XEmbed tray) at its right end.

#include <string>

namespace scrivlet::testing {

enum class BarEdge { top, bottom };

void writeXfceBar(const std::string& home, BarEdge edge);

}  // namespace scrivlet::testing
