// The backup routes through the real dispatcher of the test host, driven by curl.
#include "support/Paths.h"
#include "support/TestHostProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using namespace scrivlet::testing;

namespace {

// Reads in binary so CR, LF and NUL bytes survive for exact comparison. A file that can't be
// opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next call hands the path to curl or cmp.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Each test gets its own host process, pairing token and temporary directory, so nothing one test
// stores through its fixture's host is expected by another.
class SyncCurl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestHostProcess::available()) GTEST_SKIP() << TestHostProcess::programPath() << " is not built";
        if (runProgram({"curl", "--version"}).exitCode != 0) GTEST_SKIP() << "curl is not installed";
        // Reached only once both programs are known to exist. GTEST_SKIP returns from SetUp,
        // leaving host null, and the test body is then not run.
        host = std::make_unique<TestHostProcess>();
        token = host->pair();
    }

    // Runs curl against the host; returns the status code and leaves the body in `body`.
    int curl(const std::string& method, const std::string& path, const std::vector<std::string>& extra = {}) {
        // The response body goes to a file, so standard output holds nothing but the status code
        // that std::stoi reads below.
        std::vector<std::string> argv{"curl", "-s", "-X", method, "-o", tmp.file("body"), "-w", "%{http_code}",
                                      "-H", "Authorization: Bearer " + token};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(host->baseURL() + path);
        Captured c = runProgram(argv);
        body = readFile(tmp.file("body"));
        // -1 means curl itself failed; it equals no HTTP status, so any expected status fails
        // against it.
        return c.exitCode == 0 ? std::stoi(c.out) : -1;
    }
    // Reads the body left by the latest curl call. Parsing is told not to throw, so a body that
    // isn't JSON, or has no "error" key, gives "", which the route table uses for success.
    std::string errorWord() const {
        auto v = nlohmann::json::parse(body, nullptr, false);
        return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : "";
    }

    TempDir tmp;
    std::unique_ptr<TestHostProcess> host;
    // Read afresh by every curl call, so assigning it changes the credentials of the next request.
    std::string token;
    std::string body;
};

// The uneven spacing, tab, trailing blanks, unknown "future" key and 2.0 would not survive parsing
// and rewriting, so the byte comparison shows that the host returns the document as it was
// uploaded.
const char* kDocument =
    "{\n  \"title\" : \"Maths\",  \"id\":\"nb_1\", \"hostID\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\n"
    "\t\"folder\":\"maths\",\"createdAt\":1.25,\"updatedAt\":2.5, \"pageCount\": 3, \"future\": {\"x\": [1, 2.0]}\n}  \n";

}  // namespace

TEST_F(SyncCurl, DocumentPagesInkAndClippingsRoundTrip) {
    writeFile(tmp.file("doc.json"), kDocument);
    ASSERT_EQ(curl("PUT", "/api/sync/notebooks/nb_1", {"--data-binary", "@" + tmp.file("doc.json")}), 200) << body;
    auto summary = nlohmann::json::parse(body)["notebook"];
    EXPECT_EQ(summary["page_count"], 3);
    // The document counts seconds from an epoch 978,307,200 s after the Unix one, while the
    // summary uses Unix milliseconds: (978,307,200 + 2.5) * 1000 = 978,307,202,500.
    EXPECT_EQ(summary["updated_at"], 978'307'202'500);

    ASSERT_EQ(curl("GET", "/api/sync/notebooks/nb_1"), 200);
    EXPECT_EQ(runProgram({"cmp", tmp.file("body"), tmp.file("doc.json")}).exitCode, 0);

    // The explicit length is needed because the first byte is NUL, which would otherwise end the
    // string at once. The CRLFs and "--B" resemble a multipart delimiter, so a careless form
    // parser would cut the ink short.
    std::string ink("\x00\x01ink\r\n--B\r\n", 12);
    writeFile(tmp.file("ink"), ink);
    // Only the eight-byte PNG signature is real; the rest is not a decodable image.
    writeFile(tmp.file("page.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "picture");
    ASSERT_EQ(curl("PUT", "/api/sync/notebooks/nb_1/pages/1",
                   {"-F", "ink=@" + tmp.file("ink"), "-F", "image=@" + tmp.file("page.png"), "-F", "transcript=x + y"}),
              200)
        << body;
    ASSERT_EQ(curl("GET", "/api/sync/notebooks/nb_1/pages/1/ink"), 200);
    EXPECT_EQ(runProgram({"cmp", tmp.file("body"), tmp.file("ink")}).exitCode, 0);
    // Looks at the stored file directly, which also pins the on-disk name for page 1.
    EXPECT_EQ(readFile(host->dataDir() + "/notebooks/nb_1/page-1.txt"), "x + y");

    // Transcript only: the ink stays.
    ASSERT_EQ(curl("PUT", "/api/sync/notebooks/nb_1/pages/1", {"-F", "transcript=changed"}), 200);
    ASSERT_EQ(curl("GET", "/api/sync/notebooks/nb_1/pages/1/ink"), 200);
    EXPECT_EQ(body, ink);

    // Three JPEG marker bytes plus 8,388,605 make 8,388,608, exactly 8 MiB, the largest clipping
    // expected to be accepted. One byte more, below, must be refused.
    std::string jpeg = "\xFF\xD8\xFF" + std::string(8'388'605, 'j');
    writeFile(tmp.file("clip.jpg"), jpeg);
    ASSERT_EQ(curl("PUT", "/api/sync/notebooks/nb_1/clippings/c1", {"--data-binary", "@" + tmp.file("clip.jpg")}), 200);
    ASSERT_EQ(curl("GET", "/api/sync/notebooks/nb_1/clippings/c1"), 200);
    EXPECT_EQ(runProgram({"cmp", tmp.file("body"), tmp.file("clip.jpg")}).exitCode, 0);
    writeFile(tmp.file("big.jpg"), jpeg + "j");
    EXPECT_EQ(curl("PUT", "/api/sync/notebooks/nb_1/clippings/c2", {"--data-binary", "@" + tmp.file("big.jpg")}), 400);
    EXPECT_EQ(errorWord(), "bad_clipping");

    // A clipping before its notebook's document has nowhere to go.
    EXPECT_EQ(curl("PUT", "/api/sync/notebooks/nb_2/clippings/c1", {"--data-binary", "@" + tmp.file("clip.jpg")}), 404);

    ASSERT_EQ(curl("GET", "/api/sync/notebooks"), 200);
    auto list = nlohmann::json::parse(body)["notebooks"];
    // Also shows that the refused clipping for nb_2 did not create a notebook.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["notebook_id"], "nb_1");
}

TEST_F(SyncCurl, RouteMatrixThroughTheDispatcher) {
    struct Row {
        std::string method, path;
        int status;
        std::string error;
        // curl resolves "../" itself before sending unless given --path-as-is, so rows testing the
        // host's own handling of dot segments must set this.
        bool pathAsIs = false;
    } rows[] = {
        {"GET", "/api/sync/notebooks/", 200, ""},
        {"GET", "/api/sync//notebooks", 200, ""},
        {"POST", "/api/sync/notebooks", 404, "not_found"},
        {"GET", "/api/sync/notebooks/../notebooks/nb_1", 400, "bad_notebook_id", true},
        {"GET", "/api/sync/notebooks/nb_1/pages/../../x", 404, "not_found", true},
        {"GET", "/api/sync/notebooks/%2e%2e", 400, "bad_notebook_id"},
        {"DELETE", "/api/sync/notebooks/nb.1/pages/0/ink", 400, "bad_notebook_id"},
        {"GET", "/api/sync/notebooks/nb_1/pages/+7/ink", 404, "not_found"},  // no ink stored
        {"GET", "/api/sync/notebooks/nb_1/pages/1.0/ink", 404, "not_found"},
        {"PUT", "/api/sync/notebooks/nb_1/pages/0/ink", 404, "not_found"},
        {"GET", "/api/sync/notebooks/nb_1/clippings/c%2F1", 400, "bad_clipping_id"},
        {"GET", "/api/sync/notebooks/nb_1", 404, "not_found"},
        {"DELETE", "/api/sync/notebooks/nb_1", 200, ""},
    };
    // No row stores anything, so nb_1 is absent throughout: reading it expects 404, yet deleting
    // it expects 200. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const Row& row : rows) {
        std::vector<std::string> extra;
        if (row.pathAsIs) extra.push_back("--path-as-is");
        EXPECT_EQ(curl(row.method, row.path, extra), row.status) << row.method << " " << row.path << " " << body;
        EXPECT_EQ(errorWord(), row.error) << row.method << " " << row.path;
    }
    // Without a token the dispatcher refuses before the routes.
    token = "wrong";
    EXPECT_EQ(curl("GET", "/api/sync/notebooks"), 401);
}
