#include "host/EventOutbox.h"

#include <utility>

namespace scrivlet {

namespace {

// Frames joining a text are on their way to a full write: it grows to one at once.
void join(std::string& text, std::string_view frames) {
    if (text.capacity() < text.size() + frames.size()) text.reserve(EventOutbox::writeBytes);
    text.append(frames);
}

}  // namespace

EventOutbox::EventOutbox(std::shared_ptr<EventStream> stream, size_t backlogBytes)
    : stream_(std::move(stream)), backlogBytes_(backlogBytes) {}

void EventOutbox::push(std::string_view frame) {
    waitingBytes_ += frame.size();
    if (!items_.empty() && items_.back().key.empty() && items_.back().frames.size() + frame.size() <= writeBytes) {
        join(items_.back().frames, frame);
        return;
    }
    items_.push_back(Item{{}, std::string(frame)});
}

void EventOutbox::pushReplacing(const std::string& key, std::string frame) {
    if (auto found = byKey_.find(key); found != byKey_.end()) {
        waitingBytes_ -= found->second->frames.size();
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
        while (!items_.empty() && (out.empty() || out.size() + items_.front().frames.size() <= writeBytes)) {
            Item& item = items_.front();
            if (!item.key.empty()) byKey_.erase(item.key);
            waitingBytes_ -= item.frames.size();
            if (out.empty()) {
                out = std::move(item.frames);
            } else {
                join(out, item.frames);
            }
            items_.pop_front();
        }
        stream_->write(std::move(out));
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
