// The update rules against openssl as an outside signer and verifier of the same bytes.
#include "app/Update.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// The raw 32 bytes at the end of an Ed25519 key's DER form.
std::string rawKeyFromDER(const std::string& der) { return der.substr(der.size() - 32); }

// PKCS#8 and SubjectPublicKeyInfo prefixes of an Ed25519 key (RFC 8410).
const std::string kPrivatePrefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
// The 12-byte length is spelled out because the prefix ends in a zero byte, which a plain C string
// constructor would drop. The second byte counts what follows it: 12 + 32 key bytes make 44, less
// the first two is 42, or 0x2a.
const std::string kPublicPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

class UpdateOpenSSL : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, so the tests can take openssl and
    // archive.zip for granted.
    void SetUp() override {
        if (findOnPath("openssl").empty()) GTEST_SKIP() << "openssl is not installed (run ./scripts/setup)";
        files::writeAtomic(dir.file("archive.zip"), archive);
    }
    // Arguments go to the program as a list with no shell between, so paths need no quoting.
    // runProgram finds the bare name on PATH.
    Captured openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        return runProgram(args);
    }
    TempDir dir;
    // 5008 bytes that merely begin like a zip; these tests only hash, sign and compare them, and
    // never unpack them.
    const std::string archive = std::string("PK\x03\x04", 4) + std::string(5000, '\x5a') + "tail";
    const std::string url = "https://" + UpdateRules::siteHost() + "/Scrivlet.zip";
};

// openssl makes the key and the signature, and UpdateRules has to accept both. The key is written
// as DER because rawKeyFromDER takes the last 32 bytes of that form.
TEST_F(UpdateOpenSSL, ArchivesSignedByOpenSSLVerify) {
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-outform", "DER", "-out", dir.file("k.der")}).exitCode, 0);
    ASSERT_EQ(openssl({"pkey", "-inform", "DER", "-in", dir.file("k.der"), "-pubout", "-outform", "DER", "-out",
                       dir.file("k.pub.der")}).exitCode, 0);
    // With -rawin openssl signs the file's own bytes, not a digest prepared beforehand. The
    // signature comes out as raw bytes, so it is put into base64 below for the manifest.
    ASSERT_EQ(openssl({"pkeyutl", "-sign", "-keyform", "DER", "-inkey", dir.file("k.der"), "-rawin", "-in",
                       dir.file("archive.zip"), "-out", dir.file("archive.sig")}).exitCode, 0);
    const std::string privateKey = crypto::base64(rawKeyFromDER(files::readAll(dir.file("k.der"))));
    const std::string publicKey = crypto::base64(rawKeyFromDER(files::readAll(dir.file("k.pub.der"))));
    EXPECT_EQ(UpdateRules::publicKeyFor(privateKey), publicKey);

    // Filled in by hand with just the size, digest and signature, so that nothing from manifestFor
    // takes part in this direction.
    UpdateManifest m;
    m.size = static_cast<int64_t>(archive.size());
    m.sha256 = crypto::sha256Hex(archive);
    m.signature = crypto::base64(files::readAll(dir.file("archive.sig")));
    EXPECT_TRUE(UpdateRules::verify(archive, m, publicKey));
    // Archive and manifest are unchanged here, so the unrelated key alone must make it fail.
    EXPECT_FALSE(UpdateRules::verify(archive, m, UpdateRules::newKey().publicKey));
    // openssl's digest is ours.
    Captured digest = openssl({"dgst", "-sha256", "-r", dir.file("archive.zip")});
    // With -r the line starts with the digest in hex, 32 bytes as 64 characters, followed by the
    // file name.
    EXPECT_EQ(digest.out.substr(0, 64), m.sha256);
}

// The other direction: our key and manifest, judged by openssl. The manifest goes through its JSON
// text first, so the signature checked is the one a reader of that text would get.
TEST_F(UpdateOpenSSL, OurManifestsVerifyInOpenSSL) {
    auto key = UpdateRules::newKey();
    auto text = UpdateRules::manifestFor(archive, "1.0", 5, *splitURL(url), key.privateKey, "2.36");
    ASSERT_TRUE(text);
    auto m = UpdateManifest::fromJSON(*text);
    ASSERT_TRUE(m);
    files::writeAtomic(dir.file("archive.sig"), *crypto::base64Decode(m->signature));
    files::writeAtomic(dir.file("pub.der"), kPublicPrefix + *crypto::base64Decode(key.publicKey));
    Captured good = openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", dir.file("pub.der"),
                             "-rawin", "-in", dir.file("archive.zip"), "-sigfile", dir.file("archive.sig")});
    EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
    // The same signature over one changed byte fails there too.
    std::string changed = archive;
    // Index 10 lies in the run of 0x5a bytes, so this makes it 0x5b and leaves the length as it
    // was.
    changed[10] ^= 1;
    files::writeAtomic(dir.file("changed.zip"), changed);
    Captured bad = openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", dir.file("pub.der"),
                            "-rawin", "-in", dir.file("changed.zip"), "-sigfile", dir.file("archive.sig")});
    EXPECT_NE(bad.exitCode, 0);
    // And openssl derives the same public key from our private key.
    files::writeAtomic(dir.file("priv.der"), kPrivatePrefix + *crypto::base64Decode(key.privateKey));
    // The file just written is the 16-byte prefix and our 32 key bytes, which openssl must be able
    // to read as a complete private key.
    Captured pub = openssl({"pkey", "-inform", "DER", "-in", dir.file("priv.der"), "-pubout", "-outform", "DER",
                            "-out", dir.file("derived.der")});
    ASSERT_EQ(pub.exitCode, 0) << pub.err;
    EXPECT_EQ(crypto::base64(rawKeyFromDER(files::readAll(dir.file("derived.der")))), key.publicKey);
}

// Runs the built tool as a separate process, passing keys through files and the manifest through
// standard output, then checks the result with the rules linked into this test.
TEST_F(UpdateOpenSSL, ReleaseToolWritesWhatTheRulesAccept) {
    const std::string tool = binDir() + "/scrivlet-release";
    Captured made = runProgram({tool, "new-key", dir.file("keys")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // new-key prints the public key as well as saving it; trimming keeps a line ending from
    // counting as a difference.
    const std::string publicKey = text::trimWhiteSpace(made.out);
    EXPECT_EQ(text::trimWhiteSpace(files::readAll(dir.file("keys/public.key"))), publicKey);
    Captured derived = runProgram({tool, "public-key", dir.file("keys/private.key")});
    EXPECT_EQ(text::trimWhiteSpace(derived.out), publicKey);
    Captured manifest = runProgram({tool, "manifest", dir.file("archive.zip"), "1.2", "7", url,
                                    dir.file("keys/private.key")});
    ASSERT_EQ(manifest.exitCode, 0) << manifest.err;
    auto m = UpdateManifest::fromJSON(manifest.out);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->build, 7);
    // No argument above gives this value, so it comes from the tool itself.
    EXPECT_EQ(m->minimumSystem, "2.36");
    EXPECT_TRUE(UpdateRules::verify(archive, *m, publicKey));
    // Same call as the good one except for a build that is not a number, which has to end in a
    // failing exit code.
    EXPECT_NE(runProgram({tool, "manifest", dir.file("archive.zip"), "1.2", "x", url, dir.file("keys/private.key")})
                  .exitCode, 0);
}

}  // namespace
