#include "router/messages.hpp"

namespace router {

void MessageQueue::push(Message m) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(m));
    size_.store(queue_.size(), std::memory_order_release);
}

std::optional<Message> MessageQueue::try_pop() {
    if (empty()) return std::nullopt;
    // The loop never waits for a web thread (which may run below it) in the middle of a push:
    // the message is taken at the next turn.
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    if (!guard.owns_lock() || queue_.empty()) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    size_.store(queue_.size(), std::memory_order_release);
    return m;
}

}  // namespace router
