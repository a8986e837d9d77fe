#pragma once
// An Engine for hub tests: records what the hub hands it and, when told,
// calls back from inside deliver() or fails the hand-over.

#include "host/Hub.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace scrivlet::testing {

class RecordingEngine final : public Engine {
public:
    struct Delivery {
        HostSubmission submission;
        HostNotebook notebook;
    };

    bool available() const override { return isAvailable; }
    void deliver(const HostSubmission& submission, const HostNotebook& notebook) override;
    void cancel(const std::string& requestID) override;

    bool isAvailable = true;
    // When set, deliver() throws a std::runtime_error with this text.
    std::optional<std::string> deliverError;
    // Called from inside deliver(), after recording, to report synchronously.
    std::function<void(const HostSubmission&)> onDeliver;

    std::vector<Delivery> deliveries;
    std::vector<std::string> cancels;

    std::vector<std::string> deliveredIDs() const;
};

}  // namespace scrivlet::testing
