/*
 * Picks the host out of a URL by hand, classes it as loopback, tailnet or neither, and words the
 * failure message from that class. Both tests compare the lower-cased host, while the message
 * takes the host from urlHost and so keeps its letter case. Nothing here touches the network or
 * keeps state between calls. A URL without a host falls in neither class and still gets a message.
 */
#include "kit/Pairing.h"

#include "platform/Bytes.h"
#include "platform/Text.h"

#include <optional>
#include <vector>

namespace scrivlet {
namespace {

// Tailscale's MagicDNS names end in "<tailnet>.ts.net".
constexpr std::string_view kTailnetSuffix = ".ts.net";

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A '%' without two hex digits after it stays as written. Decoded bytes are not scanned again, so
// "%2541" becomes "%41", not "A".
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = bytes::hexValue(text[i + 1]);
            int low = bytes::hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    // Escapes can spell bytes that are not UTF-8, such as a lone "%FF", and the name goes on into
    // a message.
    return text::repairUTF8(out);
}

// Length of a leading "scheme:" (without the colon), or 0 when there is none.
size_t schemeLength(std::string_view url) {
    if (url.empty() || !isAsciiAlpha(url[0])) return 0;
    for (size_t i = 1; i < url.size(); ++i) {
        char c = url[i];
        if (c == ':') return i;
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// The host as the URL gives it (percent escapes decoded), or nothing when
// the URL has none. IPv4 forms are not normalised: "100.64.1" stays as written.
std::optional<std::string> urlHost(std::string_view url) {
    size_t scheme = schemeLength(url);
    std::string_view rest = url.substr(scheme == 0 ? 0 : scheme + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The cut at '/', '?' or '#' has to come first, or an '@' in a path would be taken for the end
    // of the user info. "u@h:80" leaves "h:80".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view name;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay in the name, and colons inside them do not start a port: "[::1]:8080"
        // gives "[::1]".
        name = authority.substr(0, close + 1);
    } else {
        name = authority.substr(0, authority.find(':'));
    }
    if (name.empty()) return std::nullopt;
    return percentDecode(name);
}

std::optional<std::string> lowercasedHost(std::string_view url) {
    std::optional<std::string> found = urlHost(url);
    if (!found) return std::nullopt;
    return text::lowercaseCodePoints(*found);
}

}  // namespace

bool PairingAdvice::isThisDeviceOnly(std::string_view url) {
    std::optional<std::string> name = lowercasedHost(url);
    if (!name) return false;
    return *name == "localhost" || *name == "::1" || *name == "[::1]" || name->starts_with("127.");
}

bool PairingAdvice::isTailnet(std::string_view url) {
    std::optional<std::string> name = lowercasedHost(url);
    if (!name) return false;
    if (name->ends_with(kTailnetSuffix)) return true;

    std::vector<int64_t> numbers;
    std::string_view rest = *name;
    while (!rest.empty()) {
        size_t dot = rest.find('.');
        std::string_view piece = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        if (piece.empty()) continue;
        if (std::optional<int64_t> number = text::parseInt64(piece)) numbers.push_back(*number);
    }
    return numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
}

std::string PairingAdvice::unreachable(std::string_view url, bool tailscaleConnected, bool sameMachine) {
    std::string name = urlHost(url).value_or("that address");
    // On the Mac itself a loopback address can work, so that case falls through to the general
    // message at the end.
    if (isThisDeviceOnly(url) && !sameMachine) {
        return "That code was made while Tailscale Serve was off on the Mac, so its address only works on the "
               "Mac itself. In the Mac's Scrivlet menu, turn on Serve, then make a new code.";
    }
    if (isTailnet(url)) {
        if (!tailscaleConnected) {
            return "Tailscale is not connected on this iPad, so it cannot reach " + name +
                   ". Open Tailscale, sign in to the same account as the Mac, and switch it on.";
        }
        return name + " did not answer. Check the Mac is awake, that Tailscale is connected on it, and that "
                      "Serve is on in its Scrivlet menu.";
    }
    return name + " did not answer. Check the address, and that the Mac is awake.";
}

}  // namespace scrivlet
