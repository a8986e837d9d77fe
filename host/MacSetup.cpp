/*
 * Gives the Mac setup helpers fixed answers: no program is run, no file is read or written, and
 * the arguments are left unexamined. Lookups come back as nullopt, texts as empty strings and the
 * skill as not current, so a caller takes its "nothing there" path each time.
 */
#include "host/MacSetup.h"

namespace scrivlet {

// Only this state carries an address and a serving flag. The two factories below pass an empty
// address and false, so those fields mean something for a running Tailscale alone.
MacSetup::Tailscale MacSetup::Tailscale::running(std::string address, bool serving) {
    return Tailscale(Kind::running, std::move(address), serving);
}
MacSetup::Tailscale MacSetup::Tailscale::notInstalled() { return Tailscale(Kind::notInstalled, {}, false); }
MacSetup::Tailscale MacSetup::Tailscale::stopped() { return Tailscale(Kind::stopped, {}, false); }

std::optional<std::string> MacSetup::find(std::string_view, const std::vector<std::string>&,
                                          const std::map<std::string, std::string>&, const std::string&) {
    return std::nullopt;
}
std::optional<MacSetup::RunResult> MacSetup::run(const std::string&, const std::vector<std::string>&, double,
                                                 const std::optional<std::map<std::string, std::string>>&) {
    return std::nullopt;
}
std::string MacSetup::firstLine(std::string_view) { return {}; }
// The list is static because the function returns a reference, which must outlive the call.
const std::vector<std::string>& MacSetup::tailscaleCandidates() {
    static const std::vector<std::string> candidates;
    return candidates;
}
MacSetup::Tailscale MacSetup::tailscale(std::string_view, std::string_view, uint16_t) { return Tailscale::notInstalled(); }
std::optional<std::string> MacSetup::serveEnableLink(std::string_view) { return std::nullopt; }
std::string MacSetup::pairingLink(std::string_view, std::string_view, std::string_view) { return {}; }
std::string MacSetup::skillFile(const std::string&) { return {}; }
bool MacSetup::skillIsCurrent(const std::string&) { return false; }
void MacSetup::installSkill(const std::string&) {}

}  // namespace scrivlet
