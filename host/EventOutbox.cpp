#include "host/EventOutbox.h"

#include <utility>

namespace scrivlet {

EventOutbox::EventOutbox(std::shared_ptr<EventStream> stream, size_t backlogBytes)
    : stream_(std::move(stream)), backlogBytes_(backlogBytes) {}

void EventOutbox::push(std::string frame) {
    waitingBytes_ += frame.size();
    items_.push_back(Item{{}, std::move(frame)});
}

void EventOutbox::pushReplacing(const std::string& key, std::string frame) {
    if (auto found = byKey_.find(key); found != byKey_.end()) {
        waitingBytes_ -= found->second->frame.size();
        items_.erase(found->second);
        byKey_.erase(found);
    }
    waitingBytes_ += frame.size();
    items_.push_back(Item{key, std::move(frame)});
    byKey_[key] = std::prev(items_.end());
}

void EventOutbox::flush() {
    if (waitingBytes_ + stream_->unsentBytes() > backlogBytes_ && waitingBytes_ > 0) {
        // Not read for megabytes: the reader comes back with its cursor.
        items_.clear();
        byKey_.clear();
        waitingBytes_ = 0;
        whenEmpty_ = nullptr;
        return stream_->close();
    }
    if (waitingForDrain_) return;
    // A reader that keeps up is sent every frame at once; only what waits
    // behind a socket that has not taken the last write stays here.
    while (stream_->unsentBytes() < writeBytes && !items_.empty()) {
        std::string out;
        while (!items_.empty() && (out.empty() || out.size() + items_.front().frame.size() <= writeBytes)) {
            Item& item = items_.front();
            if (!item.key.empty()) byKey_.erase(item.key);
            waitingBytes_ -= item.frame.size();
            if (out.empty()) {
                out = std::move(item.frame);
            } else {
                out.append(item.frame);
            }
            items_.pop_front();
        }
        stream_->write(out);
    }
    if (items_.empty() && !whenEmpty_) return;
    waitingForDrain_ = true;
    std::weak_ptr<EventOutbox> weak = weak_from_this();
    stream_->whenDrained([weak] {
        if (auto self = weak.lock()) self->drained();
    });
}

void EventOutbox::drained() {
    waitingForDrain_ = false;
    if (!items_.empty()) return flush();
    if (whenEmpty_) {
        auto work = std::move(whenEmpty_);
        whenEmpty_ = nullptr;
        work();
    }
}

void EventOutbox::whenEmpty(std::function<void()> work) {
    whenEmpty_ = std::move(work);
    flush();
}

}  // namespace scrivlet
