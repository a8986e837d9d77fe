// Address normalisation and the small text helpers of the host client.

#include "kit/HostAPI.h"
#include "kit/HostTransport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scrivlet {
namespace {

using std::nullopt;

struct AddressCase {
    std::string typed;
    std::optional<std::string> expected;
};

TEST(HostAPINormalise, Table) {
    const std::vector<AddressCase> cases = {
        {"  studio:8788/  ", "https://studio:8788"},
        {"http://127.0.0.1:8788///", "http://127.0.0.1:8788"},
        {"studio", "https://studio"},
        {"\n\tstudio.tail1234.ts.net \u00A0", "https://studio.tail1234.ts.net"},
        {"https://studio/base/", "https://studio/base"},
        {"http://[::1]:8788/", "http://[::1]:8788"},
        {"https://studio/a@b", "https://studio/a@b"},
        {"https://studio/%7Eowner", "https://studio/%7Eowner"},
        {"ftp://studio", nullopt},
        {"ws://studio", nullopt},
        {"HTTPS://studio", nullopt},
        {"Http://studio", nullopt},
        {"", nullopt},
        {"   \n ", nullopt},
        {"https://", nullopt},
        {"http://", nullopt},
        {"https:///studio", nullopt},
        {"http://studio:99999", nullopt},
        {"http://studio:87a8", nullopt},
        {"http://stu dio", nullopt},
        {"http://studio/pa th", nullopt},
        {"http://studio/%zz", nullopt},
        {"http://[::1", nullopt},
        // Queries, fragments and user information never make a base URL.
        {"http://studio?x=1", nullopt},
        {"https://studio/base?x", nullopt},
        {"http://studio#top", nullopt},
        {"http://owner@studio", nullopt},
        {"http://owner:secret@studio:8788", nullopt},
    };
    for (const AddressCase& c : cases) {
        EXPECT_EQ(HostAPI::normalise(c.typed), c.expected) << "typed: \"" << c.typed << "\"";
    }
}

TEST(HostClientHelpers, SnakeCaseConversion) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"request_id", "requestId"},
        {"claude_session_id", "claudeSessionId"},
        {"new_page", "newPage"},
        {"requestId", "requestId"},      // one word stays as written
        {"Final", "Final"},
        {"REQUEST_ID", "requestId"},
        {"a__b", "aB"},
        {"_request_id", "_requestId"},   // outer underscores are kept
        {"request_id__", "requestId__"},
        {"___", "___"},
        {"", ""},
    };
    for (const auto& [wire, converted] : cases) EXPECT_EQ(hostclient::convertFromSnakeCase(wire), converted) << wire;

    Json nested = Json::parse(R"({"open":[{"request_id":"r"}],"engines":{"has_more":true},"text":"a_b"})");
    EXPECT_EQ(hostclient::convertKeysFromSnakeCase(nested),
              Json::parse(R"({"open":[{"requestId":"r"}],"engines":{"hasMore":true},"text":"a_b"})"));
}

TEST(HostClientHelpers, IDRule) {
    EXPECT_TRUE(hostclient::isValidID("nb_0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(hostclient::isValidID("A-z_9"));
    EXPECT_TRUE(hostclient::isValidID(std::string(64, 'a')));
    for (std::string bad : {std::string(), std::string(65, 'a'), std::string("nb.1"), std::string("a/b"),
                            std::string("a b"), std::string("a%20"), std::string("a\n"), std::string("\xC3\xA9")})
        EXPECT_FALSE(hostclient::isValidID(bad)) << bad;
}

TEST(HostClientHelpers, UTF8PrefixCutsAtCharacterBoundaries) {
    EXPECT_EQ(hostclient::utf8Prefix("abc", 3), "abc");
    EXPECT_EQ(hostclient::utf8Prefix("abcd", 3), "abc");
    // "é" is two bytes: a cut inside it backs off before it.
    EXPECT_EQ(hostclient::utf8Prefix("ab\u00E9", 3), "ab");
    EXPECT_EQ(hostclient::utf8Prefix("ab\u00E9", 4), "ab\u00E9");
    // A four-byte character cut after one, two or three of its bytes.
    for (size_t limit : {2u, 3u, 4u}) EXPECT_EQ(hostclient::utf8Prefix("a\U0001F58A", limit), "a") << limit;
    EXPECT_EQ(hostclient::utf8Prefix("a\U0001F58A", 5), "a\U0001F58A");
    // Ill-formed input is repaired first, so what is sent always decodes.
    EXPECT_EQ(hostclient::utf8Prefix("a\xFF" "b", 10), "a\uFFFD" "b");
    EXPECT_EQ(hostclient::utf8Prefix("a\xFF" "b", 3), "a");
}

}  // namespace
}  // namespace scrivlet
