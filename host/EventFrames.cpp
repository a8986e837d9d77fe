/*
 * Writes events as server-sent-event frames, each closed by the blank line that ends a frame.
 * eventFrame works on a parsed payload, while appendEventFrame first tries to add "at" to the
 * stored text and takes the parsed record only when that fails.
 */
#include "host/EventFrames.h"

#include "platform/JSON.h"
#include "platform/JSONMember.h"

namespace scrivlet {

namespace {

void appendHead(std::string& out, int64_t id, const std::string& type) {
    if (id >= 1) out.append("id: ").append(std::to_string(id)).append("\n");
    out.append("event: ").append(type).append("\ndata: ");
}

std::string dataOf(Json payload, int64_t createdAt) {
    // A payload that is not an object is dropped: [1] at time 5 becomes {"at":5}.
    if (!payload.is_object()) payload = Json::object();
    payload["at"] = createdAt;
    try {
        return json::dump(payload);
    } catch (const std::exception&) {
        return "{}";
    }
}

}  // namespace

std::string eventFrame(const HostEventRecord& event) {
    std::string frame;
    frame.reserve(event.type.size() + 40);
    appendHead(frame, event.id, event.type);
    frame.append(dataOf(event.payload, event.createdAt)).append("\n\n");
    return frame;
}

void appendEventFrame(std::string& out, const StoredEvent& event) {
    appendHead(out, event.id, event.type);
    if (!json::appendWithMember(out, event.payload, "at", event.createdAt))
        out.append(dataOf(event.record().payload, event.createdAt));
    out.append("\n\n");
}

}  // namespace scrivlet
