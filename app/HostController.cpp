#include "app/HostController.h"

namespace scrivlet {

struct HostController::Private {};

AppPlatform AppPlatform::live(std::function<void(std::function<void()>)> mainThread,
                              std::shared_ptr<Scheduler> scheduler) {
    AppPlatform platform;
    platform.mainThread = std::move(mainThread);
    platform.scheduler = std::move(scheduler);
    return platform;
}

std::shared_ptr<HostController> HostController::make(bool sample, AppPlatform platform) {
    return std::shared_ptr<HostController>(new HostController(sample, std::move(platform)));
}

HostController::HostController(bool sample, AppPlatform platform)
    : platform_(std::move(platform)), settings_(HostSettings::fromEnvironment(platform_.environment)),
      isSample_(sample) {}

HostController::~HostController() = default;

HostController::ObserverID HostController::observe(std::function<void(HostProperty)> observer) {
    ObserverID id = nextObserver_++;
    observers_[id] = std::move(observer);
    return id;
}
void HostController::removeObserver(ObserverID id) { observers_.erase(id); }
bool HostController::ready() const { return false; }
bool HostController::isQuiet() const { return true; }
std::function<bool()> HostController::quietTest() const { return [] { return true; }; }
bool HostController::canStartAtLogin() const { return isSample_; }
void HostController::refresh() {}
void HostController::showPairingCode() {}
void HostController::hidePairingCode() {}
void HostController::signOutAllDevices() {}
void HostController::turnOnServe(std::function<void()> done) { if (done) done(); }
void HostController::connectClaudeCode(std::function<void()> done) { if (done) done(); }
void HostController::installSkill() {}
void HostController::setStartsAtLogin(bool) {}
void HostController::clearNotice() {}
std::optional<QRMatrix> HostController::qrCode(const std::string&) { return std::nullopt; }

}  // namespace scrivlet
