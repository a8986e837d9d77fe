// The host's calls for its owner's desktop application: each one hop onto the host queue.

#include "host/Host.h"

namespace scrivlet {

std::vector<std::string> ScrivletHost::pairedDevices() {
    return sync([&] { return store_->pairedDevices(); });
}

std::string ScrivletHost::newPairingCode(int64_t ttlSeconds) {
    return sync([&] { return store_->createPairingCode(ttlSeconds); });
}

bool ScrivletHost::pairingCodeIsLive(const std::string& code) {
    return sync([&] { return store_->pairingCodeIsLive(code); });
}

int64_t ScrivletHost::notebookCount() {
    // The summaries come from memory unless a document changed.
    return sync([&] { return int64_t(archive_->summaries().size()); });
}

bool ScrivletHost::isQuiet() {
    return sync([&] { return store_->openSubmissions(std::nullopt).empty(); });
}

void ScrivletHost::useClaude(const std::string& path) {
    sync([&] { headless_->useClaude(path); });
}

}  // namespace scrivlet
