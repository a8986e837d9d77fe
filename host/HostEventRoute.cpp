// The event route: a stream that replays stored events after the client's
// cursor, then sends every new event live, with a ping every 20 seconds.

#include "host/Host.h"

#include "host/EventFrames.h"
#include "host/EventOutbox.h"
#include "platform/JSON.h"
#include "platform/Text.h"

#include <algorithm>
#include <functional>
#include <string>

namespace scrivlet {

std::optional<std::vector<StoredEvent>> ScrivletHost::eventPage(int64_t after, int64_t limit) {
    if (hooks_.eventPage) return hooks_.eventPage(after, limit);
    // Not Store::events: it reads a failure as an empty page, which would end
    // the replay as if caught up; the stream must tell the two apart.
    return store_->eventPage(after, limit);
}

void ScrivletHost::eventsRoute(const HTTPRequest& request, HTTPResponder& responder) {
    std::string cursorText = "0";
    if (auto header = request.headers.find("last-event-id"); header != request.headers.end()) {
        cursorText = header->second;
    } else if (auto after = request.query.find("after"); after != request.query.end()) {
        cursorText = after->second;
    }

    // Shared by the replay, the listener, the heartbeat and the close handler; all on the host queue.
    struct StreamState {
        std::shared_ptr<EventStream> stream;
        std::shared_ptr<EventOutbox> outbox;
        int64_t cursor = 0;
        int64_t pageLimit = kReplayPageSize;
        bool replaying = true;
        std::function<void()> replay;
        ListenerRemover removeListener;
        WorkItem heartbeat;
        bool closed = false;

        std::string frameText;  // reused: a replay writes its frames one after another

        // A stored event of the replay.
        void write(const StoredEvent& event) {
            frameText.clear();
            appendEventFrame(frameText, event);
            outbox->push(frameText);
            cursor = event.id;
        }
        // A live event. Queued, not sent: a draft still waiting gives way to
        // its request's next one, which carries all of its text.
        void write(const HostEventRecord& event) {
            std::string frame = eventFrame(event);
            auto request = event.payload.is_object() ? event.payload.find("request_id") : event.payload.end();
            if (event.id < 1 && event.type == "reply.draft" && request != event.payload.end() &&
                request->is_string()) {
                outbox->pushReplacing(request->get<std::string>(), std::move(frame));
            } else {
                outbox->push(std::move(frame));
            }
            if (event.id >= 1) cursor = event.id;
        }
        void close() {
            if (closed) return;
            closed = true;
            replay = nullptr;
            heartbeat.cancel();
            if (removeListener) removeListener();
            removeListener = nullptr;
        }
    };
    auto state = std::make_shared<StreamState>();
    state->cursor = std::max<int64_t>(text::parseInt64(cursorText).value_or(0), 0);
    // A cursor from an earlier data directory, or another host at this
    // address, may be ahead of every stored id; as it stands, it would mark
    // every new event as already sent.
    bool aheadOfStore = false;
    if (auto newest = store_->newestEventID(); newest && state->cursor > *newest) {
        state->cursor = *newest;
        aheadOfStore = true;
    }
    state->stream = responder.stream();
    state->outbox = std::make_shared<EventOutbox>(state->stream, kStreamBacklogBytes);
    std::weak_ptr<StreamState> weakState = state;
    state->stream->onClose = [weakState] {
        if (auto s = weakState.lock()) s->close();
    };
    // Signing out ends replaying streams too.
    std::erase_if(eventStreams_, [](const auto& weak) { return weak.expired(); });
    eventStreams_.push_back(state->stream);
    // A tablet that wakes opens a new stream while its old ones may be dead
    // behind a relay: the oldest of them give way, so they are never left
    // to hold the host's sockets and memory.
    auto& own = streamsByToken_[request.bearer()];
    std::erase_if(own, [](const auto& weak) { return weak.expired(); });
    while (own.size() >= kStreamsPerToken) {
        auto oldest = own.front().lock();
        own.erase(own.begin());
        if (oldest) oldest->close();
    }
    own.push_back(state->stream);
    std::erase_if(streamsByToken_, [](const auto& entry) { return entry.second.empty(); });
    // Listening from the start, so nothing published while the replay waits
    // for the socket is missed: until the replay has caught up, stored events
    // come from the store's pages, events held for the store from the hub at
    // its end, and drafts are sent whole again anyway.
    state->removeListener = hub_->subscribe([state](const HostEventRecord& event) {
        if (state->replaying) return;
        if (event.id >= 1 && event.id <= state->cursor) return;
        state->write(event);
        state->outbox->flush();
    });
    // The connection may already be gone; its close handler has then run before it was set.
    if (responder.connection()->closed()) return state->close();
    // The client must resume from the cursor used here, or it would send its
    // own again and skip everything stored up to it. An id-only block sets a
    // standard client's last event id without dispatching an event.
    if (aheadOfStore) state->outbox->push("id: " + std::to_string(state->cursor) + "\n\n");

    // One page per step, and the next step only once the socket has taken
    // it all: a stalled reader holds at most one page of text, and other
    // requests get the queue between pages. A page goes out in a few writes
    // of whole frames; it stops early at the byte budget, and later pages ask
    // for about as many events as fitted.
    std::weak_ptr<ScrivletHost> weakHost = weak_from_this();
    state->replay = [weakHost, weakState] {
        auto self = weakHost.lock();
        auto s = weakState.lock();
        if (!self || !s || s->closed) return;
        auto page = self->eventPage(s->cursor, s->pageLimit);
        if (!page) {
            // Going on would skip these events for good; the tablet reconnects with its cursor.
            self->logLine("could not read stored events after " + std::to_string(s->cursor) + "; closing the event stream");
            s->stream->close();
            return;
        }
        size_t written = 0;
        for (const StoredEvent& event : *page) {
            if (written > 0 && s->outbox->waitingBytes() >= kReplayUnsentBytes) break;
            s->write(event);
            ++written;
        }
        if (s->closed) return;
        const bool cutShort = written < page->size();
        if (cutShort || static_cast<int64_t>(page->size()) == s->pageLimit) {
            s->pageLimit = cutShort ? std::max<int64_t>(1, static_cast<int64_t>(written))
                                    : std::min(kReplayPageSize, s->pageLimit * 2);
            return s->outbox->whenEmpty(s->replay);
        }
        s->replaying = false;
        s->replay = nullptr;
        // Published while this stream replayed, or before it began, and not
        // in the store yet: another program holds its lock. The listeners had
        // these as they happened, without ids, and do not get them again once
        // stored; nor does this stream, which has them now, in order.
        for (const HostEventRecord& held : self->hub_->heldEvents()) s->write(held);
        s->outbox->push(": ready\n\n");
        s->outbox->flush();
        std::weak_ptr<StreamState> weakPinged = s;
        s->heartbeat = self->scheduler_->every(kPingInterval, [weakPinged] {
            if (auto pinged = weakPinged.lock()) {
                pinged->outbox->push(": ping\n\n");
                pinged->outbox->flush();
            }
        });
    };
    state->replay();
}

}  // namespace scrivlet
