// The sandboxed artifact documents in a real browser: headless Chromium
// loads them from files. A preview's inline script runs, but its fetch and
// image from a loopback server are refused by the policy (the server sees no
// request, and the page hears of each refusal as a policy violation, so
// they are the policy's doing and not a closed port); a diagram's document
// runs no script at all. Both pages load at once: each start of Chromium
// costs seconds.

#include "kit/Markdown.h"
#include "support/ChildProgram.h"
#include "support/Paths.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace scrivlet;
using namespace scrivlet::testing;
using namespace std::chrono_literals;

namespace {

// Writes two sandboxed documents, one from HTML and one from SVG, opens each from disk in its own
// browser process, and judges them by the DOM printed at the end. The sources report on
// themselves: a script that runs rewrites a marker or sets an attribute, and the addresses they
// load from belong to a server that records its requests. That server has to be up before the
// sources are built, because its port is written into them.
const char* const kChromium = "/usr/bin/chromium";

// The markers start with wording of their own, so a script that never ran is told apart from a
// fetch that was refused. The violation listener has its own script ahead of the image, so it is
// already listening when the image is refused.
std::string previewSource(uint16_t port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    return "<p id=\"ran\">script did not run</p>\n"
           "<p id=\"fetch\">fetch pending</p>\n"
           "<ul id=\"refused\"></ul>\n"
           "<script>\n"
           "document.addEventListener('securitypolicyviolation', function (e) {\n"
           "  var item = document.createElement('li');\n"
           "  item.textContent = 'refused ' + e.effectiveDirective + ' ' + e.blockedURI;\n"
           "  document.getElementById('refused').appendChild(item);\n"
           "});\n"
           "</script>\n"
           "<img src=\"" + base + "/preview-image.png\" width=\"4\" height=\"4\">\n"
           "<script>\n"
           "document.getElementById('ran').textContent = 'inline script ran';\n"
           "fetch('" + base + "/preview-fetch').then(\n"
           "  function () { document.getElementById('fetch').textContent = 'fetch answered'; },\n"
           "  function () { document.getElementById('fetch').textContent = 'fetch refused'; });\n"
           "</script>";
}

// Tries two ways to run script, an onload handler and a script element. Either would put a
// data-ran attribute on the body, which the test looks for.
std::string diagramSource(uint16_t port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\" "
           "onload=\"document.body.setAttribute('data-ran', 'onload')\">"
           "<script>document.body.setAttribute('data-ran', 'script')</script>"
           "<image href=\"" + base + "/diagram-image.png\" width=\"5\" height=\"5\"/>"
           "<rect width=\"5\" height=\"5\"/></svg>";
}

// The stream is flushed and closed on return, so the file is complete before a browser opens it.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Starts Chromium on one file with its own fresh profile.
std::unique_ptr<ChildProgram> dumpDOM(const TempDir& dir, const std::string& name) {
    // Two running browsers cannot share a profile folder, hence one for each name. The virtual
    // time budget of 2000 milliseconds gives the fetch time to settle before the DOM is dumped.
    return std::make_unique<ChildProgram>(kChromium, std::vector<std::string>{
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--no-first-run",
        "--user-data-dir=" + dir.file("profile-" + name), "--virtual-time-budget=2000", "--dump-dom",
        "file://" + dir.file(name + ".html"),
    });
}

TEST(ArtifactChromium, PolicyLetsPreviewScriptRunAndRefusesEveryFetch) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed at " << kChromium;
    if (::geteuid() != 0) GTEST_SKIP() << "headless chromium with --no-sandbox runs here only as root";

    ScriptedServer server([](const RecordedRequest&) {
        // The header admits any origin. Without it a fetch that got past the policy would still
        // fail in the page, and "fetch refused" would prove nothing.
        return ScriptedServer::reply(200, "ok", {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/plain"}});
    });
    TempDir dir;
    const Artifact preview(Artifact::Kind::html, "Preview", previewSource(server.port()));
    const Artifact diagram(Artifact::Kind::svg, "Diagram", diagramSource(server.port()));
    writeFile(dir.file("preview.html"), sandboxedDocumentFor(preview));
    writeFile(dir.file("diagram.html"), sandboxedDocumentFor(diagram));

    auto previewRun = dumpDOM(dir, "preview");
    auto diagramRun = dumpDOM(dir, "diagram");
    ASSERT_TRUE(previewRun->waitForExit(60s).has_value()) << previewRun->errors();
    ASSERT_TRUE(diagramRun->waitForExit(60s).has_value()) << diagramRun->errors();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    const std::string previewDOM = previewRun->output();
    ASSERT_FALSE(previewDOM.empty()) << previewRun->errors();
    EXPECT_NE(previewDOM.find("inline script ran"), std::string::npos) << previewDOM;
    EXPECT_NE(previewDOM.find("fetch refused"), std::string::npos) << previewDOM;
    // The directive names the rule that stepped in: connect-src for the fetch, img-src for the
    // image.
    EXPECT_NE(previewDOM.find("<li>refused connect-src " + base + "/preview-fetch</li>"), std::string::npos) << previewDOM;
    EXPECT_NE(previewDOM.find("<li>refused img-src " + base + "/preview-image.png</li>"), std::string::npos) << previewDOM;

    const std::string diagramDOM = diagramRun->output();
    // Shows that the drawing reached the page; otherwise a missing script trace could just mean an
    // empty document.
    ASSERT_NE(diagramDOM.find("<rect"), std::string::npos) << diagramRun->errors() << diagramDOM;
    // A body tag without attributes: had a script run, data-ran would stand between "<body" and
    // the bracket.
    EXPECT_NE(diagramDOM.find("<body><div id=\"artifact\">"), std::string::npos) << "a diagram script ran:\n" << diagramDOM;

    // Asked for only after both browsers have exited, so no late request can be missed.
    std::vector<RecordedRequest> seen = server.requests();
    EXPECT_TRUE(seen.empty()) << seen.size() << " request(s), first for " << (seen.empty() ? "" : seen.front().target);
}

}  // namespace
