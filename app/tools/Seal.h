#pragma once
// The seal of an application folder, in place of code signing: every entry
// under the folder (path, type, mode, size, SHA-256, link target) in byte
// order of the paths, signed with the release key, kept in Contents/Seal.

#include <optional>
#include <string>
#include <string_view>

namespace scrivlet::seal {

inline constexpr std::string_view kSealFile = "Contents/Seal";

// The signed text of the folder's entries as they are now (Contents/Seal
// left out); nothing when the folder holds something that cannot be sealed
// (a device, a pipe, a socket) or cannot be read, or is itself a link.
std::optional<std::string> describe(const std::string& app);

// Writes Contents/Seal, signed with the private key (base64 of 32 bytes).
// Returns an error sentence, or nothing on success.
std::optional<std::string> write(const std::string& app, std::string_view privateKey);

// Whether the folder carries a seal made by the public key's private half
// and nothing under it is missing, extra or changed.
bool verify(const std::string& app, std::string_view publicKey);

}  // namespace scrivlet::seal
