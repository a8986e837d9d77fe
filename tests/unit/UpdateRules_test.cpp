/*
 * Checks update handling from end to end: reading a manifest from JSON, splitting its URL,
 * deciding whether the offer applies, and proving an archive against its size, digest and
 * signature. JSON helpers feed the parser through text, while another helper fills a manifest
 * directly so that the offer rules can be tried without parsing. The signing tests run the other
 * way as well: a manifest is written with a private key, parsed back, then verified with the
 * public key. URLs meant to be accepted are built from the host the rules themselves report.
 */
#include "app/Update.h"
#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <string>

using namespace scrivlet;

namespace {

// Takes two digits at a time, so "af82" gives the two bytes AF and 82. A last odd digit is dropped
// without notice, and std::stoi throws if a pair does not start with a hex digit.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

const std::string kHost = UpdateRules::siteHost();

// The extra members are pasted straight after the size, so a non-empty argument must begin with a
// comma. The digest is upper case on purpose, to let a test see it lower-cased.
std::string document(const std::string& members) {
    return R"({"version":"1.2","build":202611291605,"url":"https://downloads.)" + kHost +
           R"(/Scrivlet.zip","sha256":"AB","signature":"c2ln","size":10)" + members + "}";
}

// The defaults describe an offer that applies to system 2.36 with an installed build below 20;
// each test then spoils one value. Digest and signature stay unset because isUpdate decides
// without them.
UpdateManifest offer(int64_t build = 20, int64_t size = 100, std::string minimum = "2.36",
                     std::string url = "https://" + kHost + "/a.zip") {
    UpdateManifest m;
    m.version = "2.0";
    m.build = build;
    m.url = *splitURL(url);
    m.size = size;
    m.minimumSystem = std::move(minimum);
    return m;
}

// A document padded with spaces inside the object to exactly n bytes.
std::string paddedTo(size_t n) {
    std::string base = document("");
    // Position 1 is just after the opening brace, where JSON ignores spaces. n must not be below
    // the length of the base document, or the unsigned subtraction wraps to a huge count.
    base.insert(1, n - base.size(), ' ');
    return base;
}

TEST(UpdateManifest, ReadsTheDocumentsFields) {
    auto m = UpdateManifest::fromJSON(document(R"(,"minimumSystem":"2.31","published":"x","other":[1])"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "1.2");
    // Twelve digits do not fit in 32 bits, so the build number has to stay 64-bit all the way from
    // the parser.
    EXPECT_EQ(m->build, 202611291605);
    EXPECT_EQ(m->url.text, "https://downloads." + kHost + "/Scrivlet.zip");
    EXPECT_EQ(m->sha256, "ab");  // lower-cased
    EXPECT_EQ(m->signature, "c2ln");
    EXPECT_EQ(m->size, 10);
    EXPECT_EQ(m->minimumSystem, "2.31");
}

TEST(UpdateManifest, EdgeCasesOfTheDocument) {
    struct Case {
        std::string json;
        bool valid;
        int64_t build = 0;
        std::string minimum = "";
    };
    // An optional minimumSystem of the wrong type falls back to "2.36" as if absent, but a
    // required field that is missing or of the wrong type rejects the document. A fractional build
    // is cut, 202611291605.7 to 202611291605, while 1e300 is refused because no 64-bit integer can
    // hold it.
    const Case cases[] = {
        {document(""), true, 202611291605, "2.36"},
        {document(R"(,"minimumSystem":14)"), true, 202611291605, "2.36"},
        {document(R"(,"minimumSystem":null)"), true, 202611291605, "2.36"},
        {R"({"version":"1","build":202611291605.7,"url":"https://x/","sha256":"a","signature":"b","size":1})", true,
         202611291605, "2.36"},
        {R"({"version":"1","build":"202611291605","url":"https://x/","sha256":"a","signature":"b","size":1})", false},
        {R"({"version":"1","build":true,"url":"https://x/","sha256":"a","signature":"b","size":1})", false},
        {R"({"version":"1","build":1,"url":"https://x/","sha256":"a","signature":"b","size":"1"})", false},
        {R"({"version":"1","build":1,"url":"https://x/","sha256":"a","signature":"b"})", false},
        {R"({"version":1,"build":1,"url":"https://x/","sha256":"a","signature":"b","size":1})", false},
        {R"({"version":"1","build":1,"url":"not a url","sha256":"a","signature":"b","size":1})", false},
        {R"({"version":"1","build":1,"url":"","sha256":"a","signature":"b","size":1})", false},
        {R"({"version":"1","build":1e300,"url":"https://x/","sha256":"a","signature":"b","size":1})", false},
        {R"([1,2])", false},
        {R"({"version":)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto m = UpdateManifest::fromJSON(c.json);
        EXPECT_EQ(m.has_value(), c.valid) << c.json;
        // Only accepted rows carry expected values, and a wrongly rejected one has no manifest to
        // look into; the check above has already reported it.
        if (m && c.valid) {
            EXPECT_EQ(m->build, c.build) << c.json;
            EXPECT_EQ(m->minimumSystem, c.minimum) << c.json;
        }
    }
}

TEST(UpdateManifest, SixteenKibibytesIsTooLong) {
    // Both documents differ only in blank space, so length alone decides: 16383 bytes is the
    // longest accepted.
    EXPECT_TRUE(UpdateManifest::fromJSON(paddedTo(16383)));
    EXPECT_FALSE(UpdateManifest::fromJSON(paddedTo(16384)));
}

TEST(UpdateURL, SplitsAsWritten) {
    // Nothing is normalised: the host keeps its capitals, %20 stays encoded, and the user part
    // holds the password too.
    auto u = splitURL("https://me:pw@Downloads.Example.com:8443/a%20b/c.zip?x=1#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->user, "me:pw");
    EXPECT_EQ(u->host, "Downloads.Example.com");
    EXPECT_EQ(u->port, "8443");
    EXPECT_EQ(u->path, "/a%20b/c.zip");
    EXPECT_EQ(u->query, "x=1");
    EXPECT_EQ(u->fragment, "f");
    auto v6 = splitURL("http://[::1]:80/");
    ASSERT_TRUE(v6);
    // The brackets stay part of the host, which keeps the colons of the address apart from the one
    // before the port.
    EXPECT_EQ(v6->host, "[::1]");
    // Without "//" there is no authority, so the @ belongs to the path and does not mark a user.
    EXPECT_EQ(splitURL("mailto:x@y")->path, "x@y");
    // Refused here are a missing, empty or digit-led scheme, spaces, tabs and raw non-ASCII bytes,
    // a second @, a port with a letter, incomplete or non-hex escapes, and brackets left open or
    // followed by stray text.
    for (const char* bad : {"", "no-scheme", ":x", "1http://h/", "https://h/a b", "https://h/\xC3\xA9",
                            "https://a@b@h/", "https://h:80x/", "https://h/%zz", "https://h/%4", "http://[::1/",
                            "http://[::1]x/", "https://h\t/"})
        EXPECT_FALSE(splitURL(bad)) << bad;
}

TEST(UpdateRules, AllowedDownloadAddresses) {
    // The host must equal the site host or its "downloads." name exactly; a matching ending or
    // beginning is not enough. Port and query are free. The scheme must be lower-case https, and
    // even an empty user part before @ is refused, so it has to be told apart from no user part at
    // all.
    const std::pair<std::string, bool> cases[] = {
        {"https://" + kHost + "/Scrivlet.zip", true},
        {"https://downloads." + kHost + ":8443/Scrivlet.zip?v=2", true},
        {"http://" + kHost + "/Scrivlet.zip", false},
        {"HTTPS://" + kHost + "/Scrivlet.zip", false},
        {"https://user@" + kHost + "/Scrivlet.zip", false},
        {"https://:pw@" + kHost + "/Scrivlet.zip", false},
        {"https://@" + kHost + "/Scrivlet.zip", false},
        {"https://evil" + kHost + "/Scrivlet.zip", false},
        {"https://evil.downloads." + kHost + "/Scrivlet.zip", false},
        {"https://" + kHost + ".evil.example/Scrivlet.zip", false},
        {"https://example.org/Scrivlet.zip", false},
        {"https:///Scrivlet.zip", false},
        {"https:" + kHost + "/Scrivlet.zip", false},
    };
    for (const auto& [text, allowed] : cases) {
        auto url = splitURL(text);
        // Every address must split, so that a refusal below comes from the rule and not from the
        // URL parser.
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(UpdateRules::allowed(*url), allowed) << text;
    }
}

TEST(UpdateRules, WhetherAnOfferApplies) {
    const SystemVersion running{2, 36, 0};
    // Build 20 against the installed 19: only a strictly higher number counts as an update.
    EXPECT_TRUE(UpdateRules::isUpdate(offer(20), 19, running));
    EXPECT_FALSE(UpdateRules::isUpdate(offer(19), 19, running));  // the same build
    EXPECT_FALSE(UpdateRules::isUpdate(offer(18), 19, running));
    EXPECT_FALSE(UpdateRules::isUpdate(offer(20, 0), 19, running));
    EXPECT_FALSE(UpdateRules::isUpdate(offer(20, -1), 19, running));
    // The largest size accepted is 200 MiB, 200 * 1048576 = 209715200 bytes; one byte more is
    // refused, as are zero and negative sizes.
    EXPECT_TRUE(UpdateRules::isUpdate(offer(20, 209715200), 19, running));
    EXPECT_FALSE(UpdateRules::isUpdate(offer(20, 209715201), 19, running));
    // The address rule is part of the decision: a newer build of a good size is still no update
    // when its URL is not allowed.
    EXPECT_FALSE(UpdateRules::isUpdate(offer(20, 100, "2.36", "http://127.0.0.1:9/a.zip"), 19, running));
}

TEST(UpdateRules, MinimumSystems) {
    const SystemVersion running{14, 5, 0};
    const std::pair<const char*, bool> cases[] = {
        {"14.5", true}, {"14.5.0", true}, {"14.6", false}, {"15", false},  {"14.x", true},
        {"", true},     {"14..6", false}, {"13.9.9.9", true}, {"14.5.0.9", true}, {"+14.5", true},
        {"-1", true},   {"14.5.1", false}, {"99999999999999999999", true},  // not a 64-bit number: 0
    };
    for (auto [minimum, applies] : cases)
        EXPECT_EQ(UpdateRules::isUpdate(offer(20, 100, minimum), 19, running), applies) << minimum;
    EXPECT_EQ(UpdateRules::requiredSystem("14..1"), (SystemVersion{14, 1, 0}));
    EXPECT_EQ(UpdateRules::requiredSystem("13.9.9.9"), (SystemVersion{13, 9, 9}));
    // The C library of the running system; Debian 12 has 2.36.
    EXPECT_GE(UpdateRules::runningSystem(), (SystemVersion{2, 0, 0}));
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
    // The fields are hex text: 64 digits for each 32-byte key and 128 for the 64-byte signature.
    const char* secret;
    const char* publicKey;
    const char* message;
    const char* signature;
};
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(UpdateRules, Rfc8032Vectors) {
    for (const auto& v : kVectors) {
        // The update code takes keys and signatures as base64, so the hex of the vectors is
        // converted first.
        const std::string privateKey = crypto::base64(fromHex(v.secret));
        const std::string publicKey = crypto::base64(fromHex(v.publicKey));
        const std::string archive = fromHex(v.message);
        EXPECT_EQ(UpdateRules::publicKeyFor(privateKey), publicKey);
        // Blank space around a private key is tolerated, as when it is read from a file with a
        // final newline. Verification gives the public key no such leeway.
        EXPECT_EQ(UpdateRules::publicKeyFor("  " + privateKey + "\n"), publicKey);
        // Filled by hand so that verify meets the published signature, not one made by our signer.
        // It also shows that the signature covers the raw archive bytes, since those are the
        // vector's message.
        UpdateManifest m;
        m.size = static_cast<int64_t>(archive.size());
        m.sha256 = crypto::sha256Hex(archive);
        m.signature = crypto::base64(fromHex(v.signature));
        EXPECT_TRUE(UpdateRules::verify(archive, m, publicKey)) << v.publicKey;
        // Signing is deterministic: our signer gives the vector's signature.
        auto written = UpdateManifest::fromJSON(*UpdateRules::manifestFor(
            archive, "1", 2, *splitURL("https://" + kHost + "/a.zip"), privateKey, "2.36"));
        ASSERT_TRUE(written);
        EXPECT_EQ(written->signature, m.signature);
    }
}

TEST(UpdateRules, VerifyRefusesWhatIsNotTheSignedArchive) {
    const auto key = UpdateRules::newKey();
    const auto other = UpdateRules::newKey();
    // 32 bytes are ten groups of three and two left over, so base64 needs 10 * 4 + 4 = 44
    // characters.
    EXPECT_EQ(key.privateKey.size(), 44u);
    EXPECT_EQ(key.publicKey.size(), 44u);
    EXPECT_NE(key.privateKey, other.privateKey);
    EXPECT_EQ(UpdateRules::publicKeyFor(key.privateKey), key.publicKey);
    // Only the first four bytes look like a zip; verification treats the archive as plain bytes
    // and never needs to unpack it.
    const std::string archive = "PK\x03\x04 some archive bytes";
    auto url = *splitURL("https://" + kHost + "/Scrivlet.zip");
    auto text = UpdateRules::manifestFor(archive, "2.0", 7, url, key.privateKey, "2.36");
    ASSERT_TRUE(text);
    auto m = UpdateManifest::fromJSON(*text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "2.0");
    EXPECT_EQ(m->build, 7);
    EXPECT_EQ(m->url, url);
    EXPECT_EQ(m->size, static_cast<int64_t>(archive.size()));
    EXPECT_EQ(m->minimumSystem, "2.36");
    EXPECT_NE(text->find("\"published\""), std::string::npos);
    EXPECT_TRUE(UpdateRules::verify(archive, *m, key.publicKey));

    std::string changed = archive;
    // Flipping one bit turns "some" into "rome" and keeps the length, so the size still matches
    // and the digest has to catch it.
    changed[5] ^= 1;
    EXPECT_FALSE(UpdateRules::verify(changed, *m, key.publicKey));        // digest
    EXPECT_FALSE(UpdateRules::verify(archive + "x", *m, key.publicKey));  // size
    EXPECT_FALSE(UpdateRules::verify(archive, *m, other.publicKey));      // another key
    // A digest written in upper case matches: it is lower-cased when read.
    std::string upperText = *text;
    const std::string digest = crypto::sha256Hex(archive);
    std::string upperDigest = digest;
    for (char& c : upperDigest) c = static_cast<char>(std::toupper(c));
    // The digest must occur in the text in lower case: if find failed, replace would throw. The
    // replacement has the same length, so the rest of the document is untouched.
    upperText.replace(upperText.find(digest), digest.size(), upperDigest);
    EXPECT_TRUE(UpdateRules::verify(archive, *UpdateManifest::fromJSON(upperText), key.publicKey));
    auto broken = *m;
    // The signature text must be exact base64; a line break inside it is not skipped.
    broken.signature.insert(20, "\n");
    EXPECT_FALSE(UpdateRules::verify(archive, broken, key.publicKey));
    // A key text of 31 or 33 bytes, and one that is not base64 at all.
    EXPECT_FALSE(UpdateRules::verify(archive, *m, crypto::base64(std::string(31, 'k'))));
    // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length of the text cannot
    // tell them apart and the decoded length must be checked.
    EXPECT_FALSE(UpdateRules::verify(archive, *m, crypto::base64(std::string(33, 'k'))));
    EXPECT_FALSE(UpdateRules::verify(archive, *m, key.publicKey + " "));
    EXPECT_FALSE(UpdateRules::verify(archive, *m, ""));
    // Signed by someone else: the key is right, the signature is not its.
    auto forged = *UpdateManifest::fromJSON(*UpdateRules::manifestFor(archive, "2.0", 7, url, other.privateKey, ""));
    // Size and digest are right for this archive, which leaves the signature check alone to refuse
    // it.
    EXPECT_FALSE(UpdateRules::verify(archive, forged, key.publicKey));
    // The tools refuse keys that do not decode to 32 bytes.
    EXPECT_FALSE(UpdateRules::publicKeyFor("abc"));
    EXPECT_FALSE(UpdateRules::publicKeyFor(crypto::base64(std::string(31, 'k'))));
    EXPECT_FALSE(UpdateRules::manifestFor(archive, "2.0", 7, url, "not a key", "2.36"));
}

TEST(UpdateRules, BuiltInSettings) {
    EXPECT_EQ(UpdateRules::manifestURL(), "https://" + kHost + "/latest.json");
    // The manifest's own address has to pass the same rule as a download.
    EXPECT_TRUE(UpdateRules::allowed(*splitURL(UpdateRules::manifestURL())));
    // A release key, when the build has one, is the text of a 32-byte key.
    if (!UpdateRules::releaseKey.empty()) {
        auto key = crypto::base64Decode(UpdateRules::releaseKey);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->size(), 32u);
    }
}

}  // namespace
