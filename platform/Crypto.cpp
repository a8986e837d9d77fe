/*
 * Wraps OpenSSL's hashing, random source and Ed25519, and adds its own base64, hex and UUID text
 * forms. The random numbers and UUIDs draw on randomBytes, and the hex digest and the secret
 * comparison build on sha256. Failures come in two styles: hashing and randomness throw
 * CryptoError, while decoding and the Ed25519 calls answer with an empty optional or false. The
 * state kept between calls is the shared digest method and one digest context per thread.
 */
#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace scrivlet::crypto {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four 6-bit digits. A tail of one or two bytes is filled up with zero bits and
// gives two or three digits: the single byte 0x4D gives 19 and 16, "TQ", then "==" if padded.
std::string encode64(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Without the step through unsigned char, a byte above 0x7F could be sign-extended and its
    // high bits would spoil the neighbouring digits.
    const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = at(i) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// '=' is in neither alphabet and gives -1, which is how decode64 refuses padding in the middle or
// in the unpadded form. The bound of 64 keeps the array's closing NUL from matching a zero byte.
int value64(char c, const char* alphabet) {
    for (int k = 0; k < 64; ++k)
        if (alphabet[k] == c) return k;
    return -1;
}

// Strict: only the alphabet, padding (when required) only at the end.
std::optional<std::string> decode64(std::string_view text, const char* alphabet, bool padded) {
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        size_t padding = 0;
        while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
        // At most two '=' are taken off, so "====" leaves "==", which the digit check below
        // refuses.
        text.remove_suffix(padding);
    } else if (text.size() % 4 == 1) {
        // A single leftover digit carries 6 bits, too few for a byte.
        return std::nullopt;
    }
    if (text.size() % 4 == 1) return std::nullopt;
    // Each of the two shortened groups leaves bits that must be zero, so one
    // byte sequence has exactly one encoding.
    const size_t tail = text.size() % 4;
    if (tail != 0) {
        int v = value64(text.back(), alphabet);
        // Two digits hold 12 bits for one byte and three hold 18 for two, leaving 4 or 2 spare.
        // "TQ" ends in 16, whose low four bits are zero; "TR" ends in 17 and is refused, though it
        // would decode to the same byte.
        if (v < 0 || (tail == 2 && (v & 0x0F) != 0) || (tail == 3 && (v & 0x03) != 0)) return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = value64(c, alphabet);
        if (v < 0) return std::nullopt;
        // Old bits simply shift out at the top of the unsigned buffer. At most 12 bits are still
        // wanted at a time, as no more than 6 wait when a digit arrives.
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// Lets the early returns and throws below release the context without a free call on each path.
struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view bytes) {
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    // Fetched once: an implicit fetch on every call costs more than hashing
    // a token. The fetched method is immutable, so threads may share it.
    static const EVP_MD* const method = [] {
        // The fetched method is kept for the life of the process and not freed. If the fetch
        // fails, the built-in SHA-256 method stands in.
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    // One context per thread, set up again for each digest instead of
    // allocated and freed each time. Finishing a digest wipes its input block.
    thread_local const std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex2(context.get(), method, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
        throw CryptoError("SHA-256 failed");
    return digest;
}

std::string sha256Hex(std::string_view bytes) {
    auto digest = sha256(bytes);
    return hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string randomBytes(size_t count) {
    std::string out(count, '\0');
    size_t done = 0;
    while (done < count) {
        // RAND_bytes takes an int length.
        size_t chunk = std::min<size_t>(count - done, 1 << 20);
        // A failure throws away the whole string, so a caller does not get one that is still
        // partly zeros. A count of 0 returns an empty string without asking the source.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1)
            throw CryptoError("the random source failed");
        done += chunk;
    }
    return out;
}

// Uniform over 0 to bound - 1, by drawing again whenever a value would favour some results. The
// loop has no fixed limit, but less than half of all values are refused, so it averages under two
// draws.
uint64_t randomBelow(uint64_t bound) {
    if (bound == 0) throw std::invalid_argument("randomBelow needs a positive bound");
    // Values below threshold would make the low results more likely.
    const uint64_t threshold = (0 - bound) % bound;
    // The unsigned wrap makes threshold 2^64 mod bound. For a bound of 10 that is 6: values 0 to 5
    // are redrawn, and the count of those left is a multiple of 10. A power of two gives 0 and
    // refuses nothing.
    for (;;) {
        std::string bytes = randomBytes(sizeof(uint64_t));
        uint64_t value = 0;
        for (char b : bytes) value = (value << 8) | static_cast<unsigned char>(b);
        if (value >= threshold) return value % bound;
    }
}

std::string uuidV4() {
    std::string b = randomBytes(16);
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
    // binary 10. 0xFF turns into 0x4F and 0xBF, so the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    std::string hex = hexLower(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string uuidV4Upper() {
    std::string id = uuidV4();
    for (char& c : id)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return id;
}

std::string hexLower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // A negative char would index in front of the digit table.
        auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string base64(std::string_view bytes) { return encode64(bytes, kBase64, true); }

// Empty text decodes to an empty string, which callers must tell apart from the absent result for
// malformed text.
std::optional<std::string> base64Decode(std::string_view text) { return decode64(text, kBase64, true); }

std::string base64url(std::string_view bytes) { return encode64(bytes, kBase64url, false); }

std::optional<std::string> base64urlDecode(std::string_view text) { return decode64(text, kBase64url, false); }

bool secretsEqual(std::string_view a, std::string_view b) {
    // Comparing digests keeps the time independent of where, and whether, the lengths differ.
    auto da = sha256(a);
    auto db = sha256(b);
    // CRYPTO_memcmp goes through all 32 bytes wherever the first difference lies. If a digest
    // fails, sha256 throws before this point, so two unfilled arrays are not taken for equal
    // secrets.
    bool same = CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
    return same && a.size() == b.size();
}

// A wrong length, a key OpenSSL refuses, an internal failure and a bad signature all give false
// alike.
bool ed25519Verify(std::string_view publicKey32, std::string_view message, std::string_view signature64) {
    if (publicKey32.size() != 32 || signature64.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey32.data()), publicKey32.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // The digest type stays null because Ed25519 does its own hashing; it also needs the whole
    // message in one call.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // The result can be negative on an error, so it is compared with 1 and not merely tested for
    // non-zero.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature64.data()), signature64.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> ed25519PublicKey(std::string_view privateKey32) {
    if (privateKey32.size() != 32) return std::nullopt;
    std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey32.data()), privateKey32.size()));
    if (!key) return std::nullopt;
    std::string publicKey(32, '\0');
    // Goes in as the room available and comes back as the bytes written.
    size_t length = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length) != 1 ||
        length != 32)
        return std::nullopt;
    return publicKey;
}

// Ed25519 signing draws no randomness, so the same key and message give the same 64 bytes each
// time.
std::optional<std::string> ed25519Sign(std::string_view privateKey32, std::string_view message) {
    if (privateKey32.size() != 32) return std::nullopt;
    std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey32.data()), privateKey32.size()));
    if (!key) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
    std::string signature(64, '\0');
    size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != 64)
        return std::nullopt;
    return signature;
}

}  // namespace scrivlet::crypto
