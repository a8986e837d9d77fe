/*
 * Sets up Xfce's panel for a test through files and environment variables, starting no program
 * itself. The panel's layout is written as an xfconf channel file under the home folder. The
 * environment then points programs at that folder, and a later step adds the display and session
 * bus.
 */
#include "support/XfceBar.h"

#include "platform/Files.h"

namespace scrivlet::testing {

void writeXfceBar(const std::string& home, BarEdge edge, const std::string& output) {
    const std::string folder = home + "/.config/xfce4/xfconf/xfce-perchannel-xml";
    files::mkdirs(folder);
    // Xfce's panel positions: p=6 is the top edge, p=8 the bottom one.
    const std::string position = edge == BarEdge::top ? "p=6;x=0;y=0" : "p=8;x=0;y=0";
    // An empty output leaves the property out altogether, while "DUMMY1" adds an output-name line
    // with that value right after the position.
    const std::string onOutput =
        output.empty() ? "" : "\n      <property name=\"output-name\" type=\"string\" value=\"" + output + "\"/>";
    // The ids 1 and 2 in plugin-ids refer to plugin-1 and plugin-2 below, so both places must
    // change together.
    files::writeAtomic(folder + "/xfce4-panel.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value=")" + position + R"("/>)" + onOutput + R"(
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
)", 0644);
}

// XDG_CONFIG_HOME must stay the .config folder that writeXfceBar writes under, or the panel would
// not find its layout.
std::map<std::string, std::string> xfceDesktop(const std::string& home, BarEdge edge, const std::string& output) {
    writeXfceBar(home, edge, output);
    return {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}};
}

// Takes the map by value, so the caller's copy stays as it was and can serve another screen; a
// DISPLAY or bus address already in it is replaced.
std::map<std::string, std::string> xfceSession(std::map<std::string, std::string> desktop,
                                               const std::string& display, const std::string& busAddress) {
    desktop["DISPLAY"] = display;
    desktop["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    return desktop;
}

}  // namespace scrivlet::testing
