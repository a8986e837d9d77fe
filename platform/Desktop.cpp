#include "platform/Desktop.h"

namespace scrivlet::desktop {

std::string executablePath() { return {}; }
std::optional<AppBundle> appBundle(const std::string&) { return std::nullopt; }
bool AutostartLoginItem::isEnabled() { return false; }
void AutostartLoginItem::registerApp() {}
void AutostartLoginItem::unregisterApp() {}
std::string autostartPath(const std::map<std::string, std::string>&, const std::string&, std::string_view) { return {}; }
std::string autostartEntry(const std::string&) { return {}; }
std::string quoteExecArgument(std::string_view) { return {}; }
std::optional<std::string> execProgram(std::string_view) { return std::nullopt; }
void systemLog(std::string_view) {}
std::string displayName() { return {}; }
bool openExternally(const std::string&) { return false; }

}  // namespace scrivlet::desktop
