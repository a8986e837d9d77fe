#pragma once
// The update feed's document and the rules by which an offered update is
// taken and a downloaded archive is trusted. No input or output of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scrivlet {

// A URL split as written: nothing is normalised, decoded or lower-cased, so
// the rules see exactly the text the feed gave.
struct URLParts {
    std::string text;    // the whole address as written
    std::string scheme;  // before the first ":"
    bool hasAuthority = false;        // "//" after the scheme
    std::optional<std::string> user;  // userinfo before "@" (password included), when present
    std::string host;                 // as written; "[...]" kept for IPv6
    std::optional<std::string> port;  // digits after the host's ":", possibly empty
    std::string path;
    std::optional<std::string> query;     // after "?"
    std::optional<std::string> fragment;  // after "#"

    bool operator==(const URLParts&) const = default;
};

// Strict: printable ASCII only (no spaces), a scheme of letters, digits, "+",
// "-" and "."; every "%" followed by two hexadecimal digits; at most one "@"
// in the authority; a port of digits only. Nothing for anything else.
std::optional<URLParts> splitURL(std::string_view text);

struct SystemVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    auto operator<=>(const SystemVersion&) const = default;
};

struct UpdateManifest {
    std::string version;
    int64_t build = 0;
    URLParts url;
    std::string sha256;     // lower case
    std::string signature;  // standard base64 of the Ed25519 signature
    int64_t size = 0;
    std::string minimumSystem;

    bool operator==(const UpdateManifest&) const = default;

    // Nothing when the document is 16,384 bytes or more, is not a JSON
    // object, or lacks a required member of the right type.
    static std::optional<UpdateManifest> fromJSON(std::string_view json);
};

namespace UpdateRules {

// The release public key (standard base64 of 32 bytes), set when the program
// is built; empty in a build without one, which never takes an update.
extern const std::string_view releaseKey;

// The update site's host name, a build setting.
std::string siteHost();
// "https://<site host>/latest.json".
std::string manifestURL();
inline constexpr int64_t largestArchive = 209'715'200;
inline constexpr size_t largestManifest = 16'384;  // a document must be shorter
// The minimum system of a feed that names none.
inline constexpr std::string_view defaultMinimumSystem = "2.36";

bool allowed(const URLParts& url);
bool isUpdate(const UpdateManifest& manifest, int64_t runningBuild, SystemVersion system);
bool verify(std::string_view archive, const UpdateManifest& manifest, std::string_view publicKey);

// "14..1" gives 14.1.0; a piece that is not a decimal integer counts as 0.
SystemVersion requiredSystem(std::string_view minimumSystem);
// The C library's version, which decides whether a Linux program runs here.
SystemVersion runningSystem();

// The maker's tools.
struct KeyPair {
    std::string privateKey;  // standard base64 of 32 bytes
    std::string publicKey;
};
KeyPair newKey();
std::optional<std::string> publicKeyFor(std::string_view privateKey);
// The signed manifest document, pretty-printed with sorted keys.
std::optional<std::string> manifestFor(std::string_view archive, std::string_view version, int64_t build,
                                       const URLParts& url, std::string_view privateKey,
                                       std::string_view minimumSystem);

}  // namespace UpdateRules
}  // namespace scrivlet
