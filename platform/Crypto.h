#pragma once
// OpenSSL 3 helpers. Every failure of the random source is an error.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace scrivlet::crypto {

struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::array<uint8_t, 32> sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);  // lowercase hexadecimal

// Throws CryptoError when the random source fails.
std::string randomBytes(size_t count);
// Uniform in [0, bound) by rejection sampling; throws std::invalid_argument for 0.
uint64_t randomBelow(uint64_t bound);

std::string uuidV4();       // lowercase, with hyphens
std::string uuidV4Upper();  // uppercase, with hyphens

std::string hexLower(std::string_view bytes);
std::string base64(std::string_view bytes);       // standard alphabet, padded, no line breaks
// Strict: padded, no white space, nothing outside the alphabet, unused bits zero.
std::optional<std::string> base64Decode(std::string_view text);
std::string base64url(std::string_view bytes);    // url alphabet, no padding
std::optional<std::string> base64urlDecode(std::string_view text);  // unpadded only

// Constant-time comparison of secrets (lengths may differ).
bool secretsEqual(std::string_view a, std::string_view b);

// Ed25519 verification; false on any malformed input.
bool ed25519Verify(std::string_view publicKey32, std::string_view message, std::string_view signature64);
// The public key of a raw 32-byte private key; nothing when it is not one.
std::optional<std::string> ed25519PublicKey(std::string_view privateKey32);
// The 64-byte signature of message; nothing when the key is not 32 bytes or signing fails.
std::optional<std::string> ed25519Sign(std::string_view privateKey32, std::string_view message);

}  // namespace scrivlet::crypto
