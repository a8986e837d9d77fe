#pragma once
// What an event stream has yet to hand to its socket. Frames wait here rather
// than in the socket's queue, so that a newer draft of a request can still
// take the place of an older one the reader has not been sent: a slow reader
// gets the latest text, not every text, and its answer is not queued behind
// drafts. Everything runs on the host queue.

#include "host/HTTPResponder.h"

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace scrivlet {

class EventOutbox : public std::enable_shared_from_this<EventOutbox> {
public:
    // At most this much goes to the socket in one write (a longer frame goes
    // alone); the rest stays here, where drafts can still be replaced.
    static constexpr size_t writeBytes = 64 * 1024;

    // backlogBytes: what waits here and in the socket's queue together; past
    // it the stream is closed (its reader has stopped).
    EventOutbox(std::shared_ptr<EventStream> stream, size_t backlogBytes);

    // Queues a frame behind the others. Frames go out whole and in order;
    // one that is never replaced joins the text waiting at the tail, so a
    // burst (a replay page) waits as a few long texts, not one per frame.
    void push(std::string_view frame);
    // Queues a frame that replaces the one still waiting under the same key:
    // the older is dropped, the newer goes behind everything queued, so it
    // never precedes what was pushed before it.
    void pushReplacing(const std::string& key, std::string frame);
    // Hands what waits to the socket while less than writeBytes of it is
    // still queued for the socket; the rest goes as the socket drains.
    void flush();
    // Runs work once everything pushed so far is out of here and the socket
    // has taken it (at once, on the queue, when that is already so). A later
    // call replaces an earlier one that has not run.
    void whenEmpty(std::function<void()> work);

    size_t waitingBytes() const { return waitingBytes_; }

private:
    struct Item {
        std::string key;  // "" for frames that are never replaced
        std::string frames;
    };

    void drained();

    std::shared_ptr<EventStream> stream_;
    size_t backlogBytes_;
    std::list<Item> items_;
    std::map<std::string, std::list<Item>::iterator> byKey_;
    size_t waitingBytes_ = 0;
    bool waitingForDrain_ = false;
    std::function<void()> whenEmpty_;
};

}  // namespace scrivlet
