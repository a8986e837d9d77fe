// The test controls of a stand-in host: the engine's mode, a host that falls
// asleep, a pairing code and a connector token on demand, two sign-in pages.

#include "host/Host.h"

#include <string>
#include <string_view>

namespace scrivlet {

namespace {

constexpr int64_t kPairingCodeSeconds = 600;

constexpr std::string_view kPageHead[] = {
    R"(<!doctype html><meta name="viewport" content="width=device-width, initial-scale=1">)",
    R"(<body style="font: 20px -apple-system; padding: 40px">)",
};

// The script waits for a message with a signedIn field, which the pop-up posts back, and puts the
// name into the state paragraph. That makes the round trip between the two windows visible on the
// page.
constexpr std::string_view kSignInBody[] = {
    "<h1>Stand-in sign-in</h1>",
    R"(<p id="state">Signed out</p>)",
    R"(<button id="go" style="font: inherit; padding: 12px 20px">Continue with pop-up</button>)",
    "<script>",
    "  addEventListener('message', e => { if (e.data && e.data.signedIn) "
    "document.getElementById('state').textContent = 'Signed in as ' + e.data.signedIn; });",
    "  document.getElementById('go').onclick = () => window.open('/dev/signin-popup', 'signin', "
    "'width=480,height=640');",
    "</script>",
};

// Shows whether the window kept its link to the page that opened it, then uses that link to report
// the sign-in before it closes itself.
constexpr std::string_view kPopupBody[] = {
    "<h1>Stand-in provider</h1>",
    R"(<p id="opener"></p>)",
    R"(<button id="allow" style="font: inherit; padding: 12px 20px">Allow</button>)",
    "<script>",
    "  document.getElementById('opener').textContent = window.opener ? 'Opened by the page' : 'No opener';",
    "  document.getElementById('allow').onclick = () => { window.opener.postMessage({ signedIn: 'test owner' }, "
    "'*'); window.close(); };",
    "</script>",
};

// N is deduced from the array, so a page can gain lines without a count to update. Head lines each
// end in a newline; body lines have one between them and none after the last.
template <size_t N>
std::string pageWith(const std::string_view (&body)[N]) {
    std::string page;
    for (std::string_view line : kPageHead) page.append(line).append("\n");
    for (size_t i = 0; i < N; ++i) {
        if (i > 0) page += '\n';
        page += body[i];
    }
    return page;
}

const HTTPHeaders& htmlHeaders() {
    static const HTTPHeaders headers{{"Content-Type", "text/html; charset=utf-8"}};
    return headers;
}

}  // namespace

std::string ScrivletHost::signInPage() {
    static const std::string page = pageWith(kSignInBody);
    return page;
}

std::string ScrivletHost::signInPopupPage() {
    static const std::string page = pageWith(kPopupBody);
    return page;
}

// True means the request has been answered here; false leaves the answer to the caller.
bool ScrivletHost::handleStandIn(const HTTPRequest& request, HTTPResponder& responder, StandInEngine& engine) {
    const std::string& path = request.path;
    if (path == "/dev/control") {
        // A mode that modeFromText does not know leaves the engine as it was, and the reply still
        // has status 200.
        if (auto mode = request.query.find("mode"); mode != request.query.end()) {
            if (auto chosen = StandInEngine::modeFromText(mode->second)) engine.setMode(*chosen);
        }
        if (auto down = request.query.find("down"); down != request.query.end()) {
            // Any value other than "1" wakes the host; without the parameter its state stays.
            asleep_ = down->second == "1";
            if (asleep_) {
                std::weak_ptr<ScrivletHost> weak = weak_from_this();
                // Dropping connections at once would also cut the one this request is answered on.
                // The weak pointer keeps the waiting task from prolonging the host's life.
                scheduler_->after(kDropDelay, [weak] {
                    if (auto self = weak.lock()) self->server_->dropAllConnections();
                });
            }
        }
        // Read back from the engine after the changes, so a call without parameters simply reports
        // the current mode.
        const std::string modeText(StandInEngine::text(engine.mode()));
        logLine("dev control: mode=" + modeText + " down=" + (asleep_ ? "true" : "false"));
        responder.json(200, Json{{"mode", modeText}, {"down", asleep_}});
        return true;
    }
    if (path == "/dev/pair") {
        responder.json(200, Json{{"code", store_->createPairingCode(kPairingCodeSeconds)}});
        return true;
    }
    if (path == "/dev/connector") {
        responder.json(200, Json{{"token", store_->issueToken("connector:claude-code")}});
        return true;
    }
    if (path == "/dev/signin") {
        responder.send(200, htmlHeaders(), signInPage());
        return true;
    }
    if (path == "/dev/signin-popup") {
        responder.send(200, htmlHeaders(), signInPopupPage());
        return true;
    }
    // A beacon is logged but not answered: it falls through to false like an unknown path.
    if (path.starts_with("/beacon")) logLine("beacon " + escapeForLog(request.rawTarget));
    return false;
}

}  // namespace scrivlet
