/*
 * Reads an update feed's JSON into a manifest, decides whether the offered build may be taken,
 * checks a downloaded archive against that manifest, and makes keys and signed manifests. fromJSON
 * passes the address through splitURL, and the host rule then compares its parts as plain text.
 * isUpdate judges what the manifest claims, while verify judges the archive's bytes; neither calls
 * the other, so a caller needs both. manifestFor writes the members that fromJSON reads, so the
 * two must change together. No state is kept between calls.
 */
#include "app/Update.h"

#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/JSON.h"
#include "platform/Text.h"

#include <cmath>
#include <ctime>
#include <gnu/libc-version.h>

#ifndef SCRIVLET_UPDATE_HOST
// A build may define this itself. The manifest's address and both permitted download hosts are
// derived from it.
#define SCRIVLET_UPDATE_HOST "updates.scrivlet.app"
#endif

namespace scrivlet {

namespace {

// Plain ASCII ranges, unlike std::isalpha, do not depend on the locale and are defined for
// negative char values.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII without space, and every "%" starts an escape of two hex digits.
bool wellFormedText(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7F) return false;
        // The length test comes first so that neither digit is read past the end: "%4" at the end
        // fails, while a final "%41" has i + 2 equal to size - 1 and passes.
        if (c == '%' && (i + 2 >= text.size() || !bytes::isHex(text[i + 1]) || !bytes::isHex(text[i + 2]))) return false;
    }
    return true;
}

// The integer value of a JSON number, a fraction dropped; nothing for any
// other type and for a value outside 64 bits.
std::optional<int64_t> integerPart(const Json& value) {
    // is_number_integer is also true for unsigned values, which are left to the next branch
    // because a large one would wrap in a signed read.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (value.is_number_float()) {
        double v = std::trunc(value.get<double>());
        // The upper bound is 2^63, one more than INT64_MAX, which a double cannot hold exactly;
        // hence >= above but < below, as -2^63 itself fits. Casting a double outside this range is
        // undefined. 3.9 gives 3 and -0.5 gives 0.
        if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    return std::nullopt;
}

// Surrounding white space is dropped first, so key text read with its final newline is still
// accepted.
std::optional<std::string> decodedPrivateKey(std::string_view privateKey) {
    auto bytes = crypto::base64Decode(text::trimWhiteSpace(privateKey));
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return bytes;
}

std::string isoNow() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

std::optional<URLParts> splitURL(std::string_view text) {
    if (text.empty() || !wellFormedText(text)) return std::nullopt;
    URLParts url;
    url.text = std::string(text);
    size_t colon = text.find(':');
    // A scheme starts with a letter, so "1a:x" and ":x" fail here. text[0] exists because empty
    // text was turned away above.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    for (size_t i = 0; i < colon; ++i) {
        char c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    // The fragment is cut off before the query because a "?" after "#" belongs to the fragment:
    // "a:b#c?d" has the fragment "c?d" and no query.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        url.hasAuthority = true;
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        url.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
        if (size_t at = authority.find('@'); at != std::string_view::npos) {
            if (authority.find('@', at + 1) != std::string_view::npos) return std::nullopt;
            url.user = std::string(authority.substr(0, at));
            authority.remove_prefix(at + 1);
        }
        std::string_view hostPort = authority;
        size_t portColon;
        // The colons inside brackets do not start a port. For "[::1]:80" close is 4, the host is
        // "[::1]", portColon is 5 and the port is "80".
        if (hostPort.starts_with("[")) {
            size_t close = hostPort.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            url.host = std::string(hostPort.substr(0, close + 1));
            std::string_view after = hostPort.substr(close + 1);
            if (!after.empty() && after[0] != ':') return std::nullopt;
            portColon = after.empty() ? std::string_view::npos : close + 1;
        } else {
            // The first colon ends the host, so "a:b:1" leaves "b:1" as the port and fails the
            // digit test. Without a colon the whole text is the host.
            portColon = hostPort.find(':');
            url.host = std::string(hostPort.substr(0, portColon));
            if (url.host.find_first_of("[]") != std::string::npos) return std::nullopt;
        }
        if (portColon != std::string_view::npos) {
            std::string_view port = hostPort.substr(portColon + 1);
            for (char c : port)
                if (!isDigit(c)) return std::nullopt;
            url.port = std::string(port);
        }
    } else {
        url.path = std::string(rest);
    }
    return url;
}

std::optional<UpdateManifest> UpdateManifest::fromJSON(std::string_view json) {
    // The length is tested before parsing, so an oversized document costs no parsing work.
    if (json.size() >= UpdateRules::largestManifest) return std::nullopt;
    auto document = json::parse(json);
    if (!document || !document->is_object()) return std::nullopt;
    const Json& object = *document;
    // The pointers lead into document, so they are valid just as long as it lives; null means the
    // member is missing.
    auto member = [&](const char* key) -> const Json* {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    const Json* version = member("version");
    const Json* build = member("build");
    const Json* url = member("url");
    const Json* sha256 = member("sha256");
    const Json* signature = member("signature");
    const Json* size = member("size");
    if (!version || !version->is_string() || !build || !build->is_number() || !url || !url->is_string() ||
        !sha256 || !sha256->is_string() || !signature || !signature->is_string() || !size || !size->is_number())
        return std::nullopt;
    auto buildValue = integerPart(*build);
    auto sizeValue = integerPart(*size);
    // This checks the address's form alone. A manifest that names a foreign host still parses and
    // is turned down later by isUpdate.
    auto address = splitURL(url->get<std::string>());
    if (!buildValue || !sizeValue || !address) return std::nullopt;

    UpdateManifest manifest;
    manifest.version = version->get<std::string>();
    manifest.build = *buildValue;
    manifest.url = std::move(*address);
    manifest.sha256 = sha256->get<std::string>();
    // verify compares this text with sha256Hex character by character, so the feed's letter case
    // must not matter.
    for (char& c : manifest.sha256)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    manifest.signature = signature->get<std::string>();
    manifest.size = *sizeValue;
    const Json* minimum = member("minimumSystem");
    // A minimumSystem that is not a string, such as the number 3, is treated as missing and does
    // not make the document fail.
    manifest.minimumSystem = minimum && minimum->is_string() ? minimum->get<std::string>()
                                                             : std::string(UpdateRules::defaultMinimumSystem);
    return manifest;
}

namespace UpdateRules {

std::string siteHost() { return SCRIVLET_UPDATE_HOST; }

std::string manifestURL() { return "https://" + siteHost() + "/latest.json"; }

bool allowed(const URLParts& url) {
    if (url.scheme != "https") return false;
    if (!url.hasAuthority || url.host.empty()) return false;
    // Whole host names are compared, case included, so neither another subdomain nor an upper-case
    // spelling of the site matches.
    if (url.host != siteHost() && url.host != "downloads." + siteHost()) return false;
    return !url.user.has_value();
}

SystemVersion requiredSystem(std::string_view minimumSystem) {
    int64_t pieces[3] = {0, 0, 0};
    size_t taken = 0;
    size_t start = 0;
    while (start <= minimumSystem.size() && taken < 3) {
        size_t dot = minimumSystem.find('.', start);
        std::string_view piece =
            minimumSystem.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty()) pieces[taken++] = text::parseInt64(piece).value_or(0);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return {pieces[0], pieces[1], pieces[2]};
}

// The library reports its version as dotted text, so the same parser serves both sides of the
// comparison in isUpdate.
SystemVersion runningSystem() { return requiredSystem(gnu_get_libc_version()); }

// The build number alone decides what is newer, and an equal build is no update; the version text
// is not compared. Systems compare as numbers, major first, so 2.4 is below 2.36 and does not meet
// it.
bool isUpdate(const UpdateManifest& manifest, int64_t runningBuild, SystemVersion system) {
    return manifest.build > runningBuild && allowed(manifest.url) && manifest.size >= 1 &&
           manifest.size <= largestArchive && system >= requiredSystem(manifest.minimumSystem);
}

// The cheap size comparison runs before the hash and the signature check. The signature is made
// over the archive itself, not over its hash, so the whole archive must be in memory.
bool verify(std::string_view archive, const UpdateManifest& manifest, std::string_view publicKey) {
    if (static_cast<int64_t>(archive.size()) != manifest.size) return false;
    if (crypto::sha256Hex(archive) != manifest.sha256) return false;
    auto key = crypto::base64Decode(publicKey);
    if (!key || key->size() != 32) return false;
    auto signature = crypto::base64Decode(manifest.signature);
    if (!signature) return false;
    return crypto::ed25519Verify(*key, archive, *signature);
}

KeyPair newKey() {
    // Draws fresh random bytes until a public key can be derived from them.
    for (;;) {
        std::string privateKey = crypto::randomBytes(32);
        if (auto publicKey = crypto::ed25519PublicKey(privateKey))
            return {crypto::base64(privateKey), crypto::base64(*publicKey)};
    }
}

// Gives the same public text that newKey returned beside this private key, so the public half need
// not be stored.
std::optional<std::string> publicKeyFor(std::string_view privateKey) {
    auto bytes = decodedPrivateKey(privateKey);
    if (!bytes) return std::nullopt;
    auto publicKey = crypto::ed25519PublicKey(*bytes);
    if (!publicKey) return std::nullopt;
    return crypto::base64(*publicKey);
}

std::optional<std::string> manifestFor(std::string_view archive, std::string_view version, int64_t build,
                                       const URLParts& url, std::string_view privateKey,
                                       std::string_view minimumSystem) {
    auto bytes = decodedPrivateKey(privateKey);
    if (!bytes) return std::nullopt;
    auto signature = crypto::ed25519Sign(*bytes, archive);
    if (!signature) return std::nullopt;
    // fromJSON looks members up by these names; "published" is extra and it ignores it. The size
    // is taken from the archive in hand, so it matches what verify compares.
    Json document = {
        {"build", build},
        {"minimumSystem", std::string(minimumSystem)},
        {"published", isoNow()},
        {"sha256", crypto::sha256Hex(archive)},
        {"signature", crypto::base64(*signature)},
        {"size", static_cast<int64_t>(archive.size())},
        {"url", url.text},
        {"version", std::string(version)},
    };
    try {
        return document.dump(2) + "\n";
    } catch (const std::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

}  // namespace UpdateRules
}  // namespace scrivlet
