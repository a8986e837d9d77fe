#pragma once
// The one sentence an iPad shows when it cannot reach the Mac it is paired
// with, chosen from the Mac's address and what the iPad knows about itself.

#include <string>
#include <string_view>

namespace scrivlet {

// Each takes a URL as text, like HostConfig's baseURL.
struct PairingAdvice {
    PairingAdvice() = delete;

    // Whether the URL's host is a loopback name or address.
    static bool isThisDeviceOnly(std::string_view url);
    // Whether the URL's host is a tailnet machine name or an address in 100.64.0.0/10.
    static bool isTailnet(std::string_view url);
    static std::string unreachable(std::string_view url, bool tailscaleConnected, bool sameMachine);
};

}  // namespace scrivlet
