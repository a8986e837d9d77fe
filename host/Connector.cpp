#include "host/Connector.h"

#include "host/StoreError.h"

namespace scrivlet {

// Placeholder until the connector's protocol and tools land.
Connector::Connector(Store& store, NotebookArchive& archive, Hub& hub, std::function<void(const std::string&)> log)
    : store_(store), archive_(archive), hub_(hub), log_(std::move(log)) {}

Connector::~Connector() = default;

void Connector::handle(const HTTPRequest&, const std::shared_ptr<HTTPResponder>& responder) {
    responder->error(404, "not_found", "No such route.");
}

std::string Connector::newConnectorToken() { throw StoreError("the connector is not built yet"); }

}  // namespace scrivlet
