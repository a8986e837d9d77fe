#pragma once
// The MCP connector at /mcp: JSON-RPC 2.0 over HTTP POST, checked against the
// connector's own bearer token, with the six notebook tools.

#include "host/HTTPServer.h"

#include <functional>
#include <memory>
#include <string>

namespace scrivlet {

class Store;
class NotebookArchive;
class Hub;

class Connector {
public:
    // All three outlive the connector; every call runs on the host queue.
    Connector(Store& store, NotebookArchive& archive, Hub& hub, std::function<void(const std::string&)> log);
    ~Connector();

    // Every request whose path is exactly /mcp, whatever its method.
    void handle(const HTTPRequest& request, const std::shared_ptr<HTTPResponder>& responder);
    // Deletes the older connector tokens and stores a new one; throws when it
    // could not be stored.
    std::string newConnectorToken();

private:
    Store& store_;
    NotebookArchive& archive_;
    Hub& hub_;
    std::function<void(const std::string&)> log_;
};

}  // namespace scrivlet
