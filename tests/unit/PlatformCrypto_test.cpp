#include "platform/Crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <set>

using namespace scrivlet::crypto;

namespace {

std::string fromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(PlatformCrypto, Sha256KnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    auto raw = sha256("abc");
    EXPECT_EQ(hexLower(std::string(reinterpret_cast<const char*>(raw.data()), raw.size())), sha256Hex("abc"));
}

TEST(PlatformCrypto, Base64Vectors) {
    const std::pair<const char*, const char*> rfc4648[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : rfc4648) {
        EXPECT_EQ(base64(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), std::string(plain)) << encoded;
        std::string url = encoded;
        while (!url.empty() && url.back() == '=') url.pop_back();
        EXPECT_EQ(base64url(plain), url);
        EXPECT_EQ(base64urlDecode(url), std::string(plain)) << url;
    }
    const std::string high = "\xFB\xFF\xBF";
    EXPECT_EQ(base64(high), "+/+/");
    EXPECT_EQ(base64url(high), "-_-_");
    EXPECT_EQ(base64url("\xFB\xFF"), "-_8");
    // No line breaks however long.
    EXPECT_EQ(base64(std::string(300, 'x')).find('\n'), std::string::npos);
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(base64Decode(base64(all)), all);
    EXPECT_EQ(base64urlDecode(base64url(all)), all);
}

TEST(PlatformCrypto, Base64DecodeRefusesMalformedText) {
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm 9v", "Zg==Zg==", "Zm9v!A==", "-_8=", "====",
                            // Unused bits set: "Zg==" and "Zm8=" are the only spellings of "f" and "fo".
                            "Zh==", "Zm9=", "Zv=="})
        EXPECT_FALSE(base64Decode(bad)) << bad;
    for (const char* bad : {"Zg==", "+/8", "Z", "ab!c", "Zh", "Zm9"}) EXPECT_FALSE(base64urlDecode(bad)) << bad;
}

TEST(PlatformCrypto, UuidV4Form) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = uuidV4();
        ASSERT_EQ(id.size(), 36u);
        for (size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(id[k], '-') << id;
            } else {
                EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    std::string upper = uuidV4Upper();
    EXPECT_EQ(upper[14], '4');
    EXPECT_NE(std::string("89AB").find(upper[19]), std::string::npos) << upper;
    EXPECT_EQ(upper.find_first_of("abcdef"), std::string::npos) << upper;
}

TEST(PlatformCrypto, RandomValues) {
    EXPECT_EQ(randomBytes(0), "");
    EXPECT_EQ(randomBytes(33).size(), 33u);
    EXPECT_NE(randomBytes(16), randomBytes(16));
    EXPECT_EQ(randomBelow(1), 0u);
    std::set<uint64_t> seen;
    for (int i = 0; i < 500; ++i) {
        uint64_t v = randomBelow(6);
        EXPECT_LT(v, 6u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_THROW(randomBelow(0), std::invalid_argument);
}

TEST(PlatformCrypto, SecretsEqual) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true},
        {"", "a", false},     {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(secretsEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string sign(EVP_PKEY* key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
    std::string signature(64, '\0');
    size_t length = signature.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    EXPECT_EQ(length, 64u);
    return signature;
}

TEST(PlatformCrypto, Ed25519VerifiesWithAGeneratedKey) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(key);
    std::string publicKey(32, '\0');
    size_t length = publicKey.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length), 1);

    const std::string message = "the page, signed";
    const std::string signature = sign(key.get(), message);
    EXPECT_TRUE(ed25519Verify(publicKey, message, signature));

    std::string tamperedSignature = signature;
    tamperedSignature[10] ^= 1;
    std::string otherKey = publicKey;
    otherKey[0] ^= 1;
    EXPECT_FALSE(ed25519Verify(publicKey, message + "!", signature));
    EXPECT_FALSE(ed25519Verify(publicKey, message, tamperedSignature));
    EXPECT_FALSE(ed25519Verify(otherKey, message, signature));
    EXPECT_FALSE(ed25519Verify(publicKey.substr(0, 31), message, signature));
    EXPECT_FALSE(ed25519Verify(publicKey, message, signature.substr(0, 63)));
    EXPECT_FALSE(ed25519Verify(publicKey, message, signature + "x"));
    EXPECT_FALSE(ed25519Verify("", "", ""));
}

TEST(PlatformCrypto, Ed25519Rfc8032Vector) {
    const std::string publicKey = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string signature = fromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(ed25519Verify(publicKey, "", signature));
    EXPECT_FALSE(ed25519Verify(publicKey, "x", signature));
}

}  // namespace
