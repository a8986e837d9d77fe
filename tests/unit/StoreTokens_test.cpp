// Bearer tokens and pairing codes.

#include "platform/Crypto.h"
#include "support/Paths.h"
#include "support/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <unistd.h>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

// Packs the 32 raw digest bytes, not hex, into a string, so the result compares directly with what
// asBlob() gives for token_hash and code_hash.
std::string digestOf(const std::string& text) {
    auto d = crypto::sha256(text);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

using Fixture = ClockedStore;

}  // namespace

// 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 bits a
// character is 42.67, rounded up. The set drops duplicates, so its size of 20 shows that tokens
// issued under one label still differ.
TEST(StoreTokens, ATokenIs43Base64urlCharactersStoredOnlyAsItsDigest) {
    Fixture f;
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string token = f.store.issueToken("iPad");
        EXPECT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 20u);

    // Reads the table directly, so the checks below are on the stored bytes and not on what the
    // store's own methods report.
    auto rows = f.store.db().query("SELECT token_hash, label, created_at FROM tokens");
    ASSERT_EQ(rows.size(), 20u);
    std::set<std::string> stored;
    for (const auto& row : rows) {
        auto hash = row.at("token_hash").asBlob();
        ASSERT_TRUE(hash);
        EXPECT_EQ(hash->size(), 32u);
        stored.insert(*hash);
        EXPECT_EQ(*row.at("created_at").asInt(), f.now);
    }
    // With 20 distinct tokens and 20 rows, finding each token's digest among the stored hashes
    // pairs every row with a token.
    for (const auto& token : seen) EXPECT_TRUE(stored.count(digestOf(token)));
}

// The deciding prefix is "connector:", matched in any letter case, only at the start and only with
// its colon. A token with that prefix verifies only when its label is named, stays out of
// pairedDevices() and outlives a general sign-out; other labels behave the opposite way on all
// three.
TEST(StoreTokens, LabelsDecideWhoATokenBelongsTo) {
    struct Case {
        std::string label;
        bool owner;           // passes verifyToken with no label
        bool listed;          // among pairedDevices()
        bool survivesSignOut; // left by revokeTokens(nullopt)
    };
    const Case cases[] = {
        {"Ana's iPad", true, true, false},
        {"iPad", true, true, false},
        {"connector:claude-code", false, false, true},
        {"Connector:Other", false, false, true},
        {"CONNECTOR:", false, false, true},
        {"connector", true, true, false},     // no colon
        {" connector:x", true, true, false},  // not at the start
        {"connectorX:x", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh store for each case holds a single token, which is what lets the device list be
        // compared whole and the revoke count be just 0 or 1.
        Fixture f;
        std::string token = f.store.issueToken(c.label);
        EXPECT_EQ(f.store.verifyToken(token, std::nullopt), c.owner);
        EXPECT_TRUE(f.store.verifyToken(token, c.label));
        // Naming a label asks for that very label, so "Connector:Other" is refused here although
        // it is a connector token too.
        EXPECT_EQ(f.store.verifyToken(token, std::string("connector:claude-code")), c.label == "connector:claude-code");
        auto devices = f.store.pairedDevices();
        EXPECT_EQ(devices == std::vector<std::string>{c.label}, c.listed);
        // revokeTokens returns how many tokens it removed.
        EXPECT_EQ(f.store.revokeTokens(std::nullopt), c.survivesSignOut ? 0 : 1);
        EXPECT_EQ(f.store.verifyToken(token, c.label), c.survivesSignOut);
    }
}

TEST(StoreTokens, VerifyRefusesEmptyAndUnknownTokens) {
    Fixture f;
    // A real token is in the table, so the refusals below cannot come merely from there being
    // nothing to match.
    f.store.issueToken("iPad");
    EXPECT_FALSE(f.store.verifyToken("", std::nullopt));
    EXPECT_FALSE(f.store.verifyToken("", std::string("")));
    EXPECT_FALSE(f.store.verifyToken("not-a-token", std::nullopt));
}

// SQLite's LIKE ignores the case of ASCII letters, so "iPad" takes both "iPad Pro" and "ipad mini"
// and the count is 2. Anyone calling revokeTokens with a label must expect it to reach every label
// that begins that way.
TEST(StoreTokens, RevokeByPrefixIsALikePattern) {
    Fixture f;
    std::string upper = f.store.issueToken("iPad Pro");
    std::string lower = f.store.issueToken("ipad mini");
    std::string other = f.store.issueToken("Mac");
    std::string connector = f.store.issueToken("connector:claude-code");
    EXPECT_EQ(f.store.revokeTokens(std::string("iPad")), 2);
    EXPECT_FALSE(f.store.verifyToken(upper, std::nullopt));
    EXPECT_FALSE(f.store.verifyToken(lower, std::nullopt));
    EXPECT_TRUE(f.store.verifyToken(other, std::nullopt));
    // A named prefix does reach connector tokens, which revokeTokens(std::nullopt) leaves alone.
    EXPECT_EQ(f.store.revokeTokens(std::string("connector:")), 1);
    EXPECT_FALSE(f.store.verifyToken(connector, std::string("connector:claude-code")));
}

// A token found once is looked up again without the table while nothing has
// changed; whatever changes it, here or in another program, counts at the
// very next look-up.
TEST(StoreTokens, AChangeToATokenCountsAtTheNextLookUp) {
    struct Case {
        const char* how;
        // Gets both the store and the database path, so a case can act through the store's own
        // connection or through a separate one.
        std::function<void(Fixture&, const std::string& dbPath)> change;
        // Empty when the token must be gone; otherwise the label that the next look-up must
        // report.
        std::optional<std::string> labelAfter;
    };
    // The temporary Database opens its own connection, runs one statement and closes again, as
    // another program would. The SQL is captured by value because the returned lambda runs long
    // after this call has ended.
    auto elsewhere = [](const std::string& sql) {
        return [sql](Fixture&, const std::string& dbPath) { Database(dbPath).run(sql); };
    };
    const Case cases[] = {
        {"signed out", [](Fixture& f, const std::string&) { f.store.revokeTokens(std::nullopt); }, std::nullopt},
        {"revoked by its label", [](Fixture& f, const std::string&) { f.store.revokeTokens(std::string("iPad")); },
         std::nullopt},
        {"deleted on this connection", [](Fixture& f, const std::string&) { f.store.db().run("DELETE FROM tokens"); },
         std::nullopt},
        {"deleted by another program", elsewhere("DELETE FROM tokens"), std::nullopt},
        {"relabelled by another program", elsewhere("UPDATE tokens SET label = 'connector:x'"),
         std::string("connector:x")},
        {"deleted by another program in a checkpointed database",
         [](Fixture&, const std::string& dbPath) {
             // A TRUNCATE checkpoint that succeeds cuts the write-ahead log to zero length. It is
             // run on both sides of the delete, so the log can be equally empty before and after,
             // and its size alone would not give the change away.
             Database other(dbPath);
             other.exec("PRAGMA wal_checkpoint(TRUNCATE);");
             other.run("DELETE FROM tokens");
             other.exec("PRAGMA wal_checkpoint(TRUNCATE);");
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Fixture f;
        const std::string dbPath = f.dir.path() + "/scrivlet.db";
        const std::string token = f.store.issueToken("iPad");
        // A second token makes sure that a remembered finding belongs to its own token: looking
        // this one up must give "Mac" straight after three answers of "iPad".
        const std::string other = f.store.issueToken("Mac");
        // Repeated look-ups give the store the chance to answer from memory before the change.
        // They assert, since a token not found beforehand would make the check after the change
        // meaningless.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(f.store.tokenLabel(token), std::string("iPad"));
        ASSERT_EQ(f.store.tokenLabel(other), std::string("Mac"));
        c.change(f, dbPath);
        EXPECT_EQ(f.store.tokenLabel(token), c.labelAfter);
        EXPECT_EQ(f.store.tokenLabel(token), c.labelAfter);  // and not found again from memory
    }
}

// SQLite's read lock on byte 128 of the shared index tells every other
// program that the database is in use; without it the next one to open the
// database rebuilds the index under the store. Token checks, and commits
// between them, must leave it where SQLite put it.
TEST(StoreTokens, TokenChecksLeaveSQLitesLockOnTheSharedIndex) {
    Fixture f;
    // POSIX drops all of a process's locks on a file as soon as that process closes any descriptor
    // for it. A token check that opened and closed this file by itself would therefore silently
    // take SQLite's lock away.
    const std::string index = f.dir.path() + "/scrivlet.db-shm";
    const std::string token = f.store.issueToken("iPad");
    // Sets the baseline: a read lock whose first and last byte are both 128. Without it the later
    // comparisons would say nothing about the token checks.
    ASSERT_EQ(posixLocksOn(::getpid(), index), "READ 128 128") << "before any check";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.store.tokenLabel(token), std::string("iPad"));
        EXPECT_EQ(posixLocksOn(::getpid(), index), "READ 128 128") << "after check " << i;
        // Commits a change, so the following round checks the token after the database has moved
        // on and not only while it is idle.
        f.store.setSetting("key", std::to_string(i));
    }
    // This connection lives in the same process and is closed by the end of the statement, so its
    // closing must not cost the store its lock either.
    Database(f.dir.path() + "/scrivlet.db").run("INSERT INTO settings (key, value) VALUES ('other', 'x')");
    EXPECT_EQ(f.store.tokenLabel(token), std::string("iPad"));
    EXPECT_EQ(posixLocksOn(::getpid(), index), "READ 128 128") << "after another connection came and went";
}

// An unrelated commit, here or elsewhere, leaves a token's finding true.
TEST(StoreTokens, ATokenStillCountsAfterOtherCommits) {
    Fixture f;
    const std::string token = f.store.issueToken("iPad");
    ASSERT_EQ(f.store.tokenLabel(token), std::string("iPad"));
    f.store.setSetting("key", "value");
    EXPECT_EQ(f.store.tokenLabel(token), std::string("iPad"));
    // The same kind of unrelated commit, this time from a second connection that the store did not
    // make itself.
    Database(f.dir.path() + "/scrivlet.db").run("INSERT INTO settings (key, value) VALUES ('other', 'x')");
    EXPECT_EQ(f.store.tokenLabel(token), std::string("iPad"));
    // A remembered finding must match the whole token: one extra character makes it unknown, even
    // though the real token has just been found.
    EXPECT_EQ(f.store.tokenLabel(token + "x"), std::nullopt);
    EXPECT_EQ(f.store.tokenLabel(""), std::nullopt);
}

// Order is by time of pairing, with ties kept in the order of issue. "B" and "A" share a
// millisecond, so sorting ties by label would wrongly put "A" first. The second "B" stays as an
// entry of its own, and the connector is left out.
TEST(StoreTokens, PairedDevicesListOldestFirstAndRepeatNames) {
    Fixture f;
    f.store.issueToken("B");
    f.store.issueToken("A");  // same millisecond as B, paired after it
    f.now += 1;
    f.store.issueToken("B");
    f.store.issueToken("connector:claude-code");
    EXPECT_EQ(f.store.pairedDevices(), (std::vector<std::string>{"B", "A", "B"}));
}

// On a closed store the two read methods answer with a refusal or an empty list, while the methods
// that must write raise an error. A caller could otherwise take a sign-out that never happened for
// a finished one.
TEST(StoreTokens, FailuresAreReportedNotPretended) {
    Fixture f;
    std::string token = f.store.issueToken("iPad");
    f.store.close();
    EXPECT_FALSE(f.store.verifyToken(token, std::nullopt));
    EXPECT_TRUE(f.store.pairedDevices().empty());
    EXPECT_EQ(storeErrorOf([&] { f.store.issueToken("iPad"); }), "database is closed");
    EXPECT_EQ(storeErrorOf([&] { f.store.revokeTokens(std::nullopt); }), "database is closed");
    EXPECT_EQ(storeErrorOf([&] { f.store.createPairingCode(600); }), "database is closed");
}

// ------------------------------------------------------------------ pairing

TEST(StorePairing, CodesAreSixDigitsAndOnlyTheNewestLives) {
    // Creating a code replaces the one before it, so the table holds a single row, and that row
    // keeps the code's digest instead of its digits.
    Fixture f;
    std::string first = f.store.createPairingCode(600);
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
    auto rows = f.store.db().query("SELECT code_hash, expires_at, attempts FROM pairing_codes");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0].at("code_hash").asBlob(), digestOf(first));
    // The lifetime is passed in seconds but stored as a clock time in milliseconds: 600 becomes
    // now + 600,000.
    EXPECT_EQ(*rows[0].at("expires_at").asInt(), f.now + 600'000);
    EXPECT_EQ(*rows[0].at("attempts").asInt(), 0);

    std::string second;
    // Two random codes can happen to be equal, and then the first would rightly still be live.
    // Drawing until they differ keeps the checks below from failing by chance.
    do second = f.store.createPairingCode(600);
    while (second == first);
    EXPECT_EQ(f.store.db().query("SELECT * FROM pairing_codes").size(), 1u);
    EXPECT_FALSE(f.store.pairingCodeIsLive(first));
    EXPECT_TRUE(f.store.pairingCodeIsLive(second));
    // Trying the replaced code yields nothing, and it does not stop the current code from
    // redeeming next.
    EXPECT_FALSE(f.store.redeemPairingCode(first, "iPad"));
    EXPECT_TRUE(f.store.redeemPairingCode(second, "iPad"));
}

// With evenly spread digits, the chance that 200 codes miss some leading digit is about 10 ×
// 0.9^200, or 7 in a billion, so a failure here points to the generator and not to bad luck.
TEST(StorePairing, CodeDigitsAreSpreadOverTheWholeRange) {
    Fixture f;
    std::set<char> leading;
    for (int i = 0; i < 200; ++i) leading.insert(f.store.createPairingCode(600)[0]);
    EXPECT_EQ(leading.size(), 10u);  // leading zeros included
}

TEST(StorePairing, Sequences) {
    enum Step { wrong, right, rightWithBlank };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Both vectors run parallel to steps and need one entry for each step, because the loop
        // indexes all three together.
        std::vector<bool> redeemed;  // per step: a token came back
        std::vector<bool> live;      // per step: the code would still redeem after it
    };
    // A code allows five tries. After four wrong ones it is still live and the fifth may redeem
    // it; a fifth wrong one ends it, so the right code comes too late as the sixth. A successful
    // try spends the code as well, which is why live turns false in both cases.
    const Case cases[] = {
        {"four wrong then right", {wrong, wrong, wrong, wrong, right}, {false, false, false, false, true},
         {true, true, true, true, false}},
        {"five wrong then right", {wrong, wrong, wrong, wrong, wrong, right}, {false, false, false, false, false, false},
         {true, true, true, true, false, false}},
        {"right twice", {right, right}, {true, false}, {false, false}},
        {"a trailing blank is another code", {rightWithBlank, right}, {false, true}, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::string code = f.store.createPairingCode(600);
        // Picks a code certain to differ from the real one, even when that happens to be "000000".
        std::string wrongCode = code == "000000" ? "000001" : "000000";
        // Asking whether a code is live does not use up a try: two of these three questions name a
        // wrong code, yet the case with four wrong tries can still redeem on its fifth.
        EXPECT_TRUE(f.store.pairingCodeIsLive(code));
        EXPECT_FALSE(f.store.pairingCodeIsLive(wrongCode));
        EXPECT_FALSE(f.store.pairingCodeIsLive(code + " "));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            std::string tried = c.steps[i] == wrong ? wrongCode : c.steps[i] == right ? code : code + " ";
            auto token = f.store.redeemPairingCode(tried, "Ana's iPad");
            EXPECT_EQ(token.has_value(), c.redeemed[i]) << "step " << i;
            EXPECT_EQ(f.store.pairingCodeIsLive(code), c.live[i]) << "step " << i;
            // A redeemed code gives an owner's token, "Ana's iPad" being no connector label, and
            // its row is gone from the table.
            if (token) {
                EXPECT_TRUE(f.store.verifyToken(*token, std::nullopt));
                EXPECT_TRUE(f.store.db().query("SELECT * FROM pairing_codes").empty());
            }
        }
    }
}

// The expiry time itself still counts as live. A code made at time t for 600 seconds works at t +
// 600,000 and is refused at t + 600,001.
TEST(StorePairing, ACodeIsGoodUpToTheMillisecondOfItsExpiry) {
    for (int64_t late : {0, 1}) {
        SCOPED_TRACE(late);
        Fixture f;
        int64_t made = f.now;
        std::string code = f.store.createPairingCode(600);
        f.now = made + 600'000 + late;
        EXPECT_EQ(f.store.pairingCodeIsLive(code), late == 0);
        EXPECT_EQ(f.store.redeemPairingCode(code, "iPad").has_value(), late == 0);
        // The row is gone in both cases, whether the code was redeemed or found expired.
        EXPECT_TRUE(f.store.db().query("SELECT * FROM pairing_codes").empty());
    }
}

// Turning this lifetime into milliseconds and adding the current time would overflow int64_t, so
// the expiry is held at the largest value. As the expiry moment is inclusive, the code still
// redeems with the clock at that value.
TEST(StorePairing, HugeTimeToLiveSaturates) {
    Fixture f;
    std::string code = f.store.createPairingCode(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(*f.store.db().query("SELECT expires_at FROM pairing_codes").at(0).at("expires_at").asInt(),
              std::numeric_limits<int64_t>::max());
    f.now = std::numeric_limits<int64_t>::max();
    EXPECT_TRUE(f.store.redeemPairingCode(code, "iPad"));
}

// Redeeming puts "iPad " before a label that starts with the connector prefix, in any case.
// "connector:x" would become "iPad connector:x", where the prefix no longer leads, so the token is
// listed and signed out like any other device.
TEST(StorePairing, APairingLabelNeverMakesAConnectorToken) {
    for (const char* label : {"connector:claude-code", "CONNECTOR:x", "Connector:"}) {
        SCOPED_TRACE(label);
        Fixture f;
        std::string code = f.store.createPairingCode(600);
        auto token = f.store.redeemPairingCode(code, label);
        ASSERT_TRUE(token);
        EXPECT_TRUE(f.store.verifyToken(*token, std::nullopt));
        EXPECT_FALSE(f.store.verifyToken(*token, std::string("connector:claude-code")));
        EXPECT_EQ(f.store.pairedDevices(), std::vector<std::string>{std::string("iPad ") + label});
        EXPECT_EQ(f.store.revokeTokens(std::nullopt), 1);
    }
}

// Spending the code and storing the token must succeed or fail together. If the code went while
// the insert failed, the device would be left with neither a token nor a code to try again.
TEST(StorePairing, WhenTheTokenCannotBeStoredTheCodeStaysLive) {
    Fixture f;
    std::string code = f.store.createPairingCode(600);
    // A trigger stands in for a failing insert; the code must survive it, and
    // the refusal must read like a wrong code's.
    f.store.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON tokens BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    EXPECT_EQ(f.store.redeemPairingCode(code, "iPad"), std::nullopt);
    EXPECT_TRUE(f.store.pairedDevices().empty());
    f.store.db().exec("DROP TRIGGER refuse;");
    EXPECT_TRUE(f.store.redeemPairingCode(code, "iPad"));
}

// While nothing can be written, no try is compared, right or wrong, and every
// try still counts against the code: five of them end it, even once the
// database can be written again.
TEST(StorePairing, TriesThatCannotBeRecordedAreRefusedAndStillCount) {
    enum Step { wrong, right };
    struct Case {
        const char* name;
        int triesWhileFull;
        std::vector<Step> after;
        std::vector<bool> redeemed;
    };
    // Refused tries and later ones share the limit of five. Three plus one wrong leaves the fifth
    // for the right code; three plus two wrong has used all five, so the right code is refused.
    const Case cases[] = {
        {"thirty tries, then the right code", 30, {right}, {false}},
        {"the right code among them", 1, {right}, {true}},
        {"three tries and one wrong, then right", 3, {wrong, right}, {false, true}},
        {"three tries and two wrong, then right", 3, {wrong, wrong, right}, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::string code = f.store.createPairingCode(600);
        std::string wrongCode = code == "000000" ? "000001" : "000000";
        // query_only makes SQLite refuse writes on this connection while reads go on working, so
        // the code can still be found but a try against it cannot be recorded.
        f.store.db().exec("PRAGMA query_only = ON");
        for (int i = 0; i < c.triesWhileFull; ++i) {
            // Even tries send the wrong code and odd ones the right code. Both are refused alike,
            // so the reply gives no hint of which was right.
            EXPECT_FALSE(f.store.redeemPairingCode(i % 2 ? code : wrongCode, "iPad")) << "try " << i;
        }
        // Tries counted only in memory end the code as well.
        EXPECT_EQ(f.store.pairingCodeIsLive(code), c.triesWhileFull < 5);
        f.store.db().exec("PRAGMA query_only = OFF");
        for (size_t i = 0; i < c.after.size(); ++i) {
            auto token = f.store.redeemPairingCode(c.after[i] == right ? code : wrongCode, "iPad");
            EXPECT_EQ(token.has_value(), c.redeemed[i]) << "step " << i;
        }
        // A new code starts with no tries.
        std::string fresh = f.store.createPairingCode(600);
        // Matters most after the thirty refused tries: a count kept in memory must not carry over
        // to the new code.
        EXPECT_TRUE(f.store.redeemPairingCode(fresh, "iPad"));
    }
}

// A new code replaces the old one, so a failing insert has to undo the removal too. Unlike a
// failed redeem, the failure reaches the caller with SQLite's own message.
TEST(StorePairing, AFailedNewCodeLeavesTheOldOneInPlace) {
    Fixture f;
    std::string code = f.store.createPairingCode(600);
    f.store.db().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON pairing_codes BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    EXPECT_EQ(storeErrorOf([&] { f.store.createPairingCode(600); }), "disk is full");
    f.store.db().exec("DROP TRIGGER refuse;");
    EXPECT_TRUE(f.store.redeemPairingCode(code, "iPad"));
}

TEST(StorePairing, AfterCloseNothingRedeems) {
    Fixture f;
    std::string code = f.store.createPairingCode(600);
    f.store.close();
    // Redeeming on a closed store gives no token and raises nothing, whereas createPairingCode
    // raises "database is closed".
    EXPECT_FALSE(f.store.redeemPairingCode(code, "iPad"));
}
