#include "kit/Pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scrivlet {
namespace {

const std::string kServeOff =
    "That code was made while Tailscale Serve was off on the Mac, so its address only works on the Mac itself. "
    "In the Mac's Scrivlet menu, turn on Serve, then make a new code.";

std::string noTailscale(const std::string& host) {
    return "Tailscale is not connected on this iPad, so it cannot reach " + host +
           ". Open Tailscale, sign in to the same account as the Mac, and switch it on.";
}
std::string tailnetSilent(const std::string& host) {
    return host + " did not answer. Check the Mac is awake, that Tailscale is connected on it, and that Serve is on "
                  "in its Scrivlet menu.";
}
std::string silent(const std::string& host) {
    return host + " did not answer. Check the address, and that the Mac is awake.";
}

struct AddressCase {
    const char* url;
    bool loopback;
    bool tailnet;
};

TEST(PairingAdvice, ClassifiesAddresses) {
    const std::vector<AddressCase> cases = {
        {"http://127.0.0.1:8788", true, false},
        {"http://127.0.0.1:8788/", true, false},
        {"http://LOCALHOST:8788", true, false},
        {"http://localhost", true, false},
        {"http://[::1]:8788", true, false},
        {"http://user:secret@127.0.0.1:8788/api", true, false},
        {"http://128.0.0.1", false, false},
        {"https://mac.tail1234.ts.net", false, true},
        {"https://MAC.Tail1234.TS.NET/", false, true},
        {"https://mac.tail1234.ts.net:443/api?x=1", false, true},
        {"https://ts.net", false, false},
        {"https://notts.net", false, false},
        {"https://mac.ts.network", false, false},
        {"http://100.101.102.103:8788", false, true},
        {"http://100.64.0.1", false, true},
        {"http://100.127.255.255", false, true},
        {"http://100.128.0.1", false, false},
        {"http://100.63.255.255", false, false},
        {"http://10.0.0.1", false, false},
        {"http://100.x.64.1.2", false, true},
        {"http://100.64.1", false, false},
        {"http://100..64.0.1", false, true},
        {"http://100.64.0.1.5", false, false},
        {"file:///Users/owner/notes", false, false},
        {"not a url", false, false},
        {"", false, false},
        {"127.0.0.1:8788", false, false},
    };
    for (const AddressCase& c : cases) {
        EXPECT_EQ(PairingAdvice::isThisDeviceOnly(c.url), c.loopback) << c.url;
        EXPECT_EQ(PairingAdvice::isTailnet(c.url), c.tailnet) << c.url;
    }
}

struct AdviceCase {
    const char* url;
    bool tailscaleConnected;
    bool sameMachine;
    std::string sentence;
};

TEST(PairingAdvice, PicksTheFirstRuleThatApplies) {
    const std::vector<AdviceCase> cases = {
        {"http://127.0.0.1:8788", false, false, kServeOff},
        {"http://127.0.0.1:8788", true, false, kServeOff},
        {"http://127.0.0.1:8788", false, true, silent("127.0.0.1")},
        {"http://LOCALHOST:8788", true, false, kServeOff},
        {"http://LOCALHOST:8788", true, true, silent("LOCALHOST")},
        {"https://Mac.tail1234.ts.net", false, false, noTailscale("Mac.tail1234.ts.net")},
        {"https://mac.tail1234.ts.net", true, false, tailnetSilent("mac.tail1234.ts.net")},
        {"http://100.101.102.103:8788", false, true, noTailscale("100.101.102.103")},
        {"http://100.101.102.103:8788", true, true, tailnetSilent("100.101.102.103")},
        {"http://192.168.1.20:8788", false, false, silent("192.168.1.20")},
        {"http://my%2Dmac.local:8788", true, false, silent("my-mac.local")},
        {"file:///tmp/x", false, false, silent("that address")},
        {"", true, true, silent("that address")},
    };
    for (const AdviceCase& c : cases) {
        EXPECT_EQ(PairingAdvice::unreachable(c.url, c.tailscaleConnected, c.sameMachine), c.sentence)
            << c.url << " tailscale " << c.tailscaleConnected << " same machine " << c.sameMachine;
    }
}

}  // namespace
}  // namespace scrivlet
