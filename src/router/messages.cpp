#include "router/messages.hpp"

namespace router {

void MessageQueue::push(Message m) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(m));
    size_.store(queue_.size(), std::memory_order_release);
}

std::optional<Message> MessageQueue::try_pop() {
    if (empty()) return std::nullopt;
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.empty()) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    size_.store(queue_.size(), std::memory_order_release);
    return m;
}

}  // namespace router
