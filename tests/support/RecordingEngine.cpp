/*
 * Keeps hand-overs and cancellations in the order they came, for a test to read back.
 */
#include "support/RecordingEngine.h"

#include <stdexcept>

namespace scrivlet::testing {

void RecordingEngine::deliver(const HostSubmission& submission, const HostNotebook& notebook) {
    // Recorded first, so a hand-over that then throws still shows in deliveries; with deliverError
    // set, onDeliver is not called.
    deliveries.push_back({submission, notebook});
    if (deliverError) throw std::runtime_error(*deliverError);
    if (onDeliver) onDeliver(submission);
}

void RecordingEngine::cancel(const std::string& requestID) { cancels.push_back(requestID); }

std::vector<std::string> RecordingEngine::deliveredIDs() const {
    std::vector<std::string> ids;
    for (const auto& d : deliveries) ids.push_back(d.submission.requestID);
    return ids;
}

}  // namespace scrivlet::testing
