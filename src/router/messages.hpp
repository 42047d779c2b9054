#pragma once
// The command message queue: many producers (web request threads, the quit-file watcher), one
// consumer (the router loop). A message is a sequence: target, message name, arguments.
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "kellib/value.hpp"

namespace router {

using Message = kel::Value::Seq;

class MessageQueue {
public:
    // Appends one whole message.
    void push(Message m);
    // Removes and gives the oldest message; nothing when the queue is empty or a push is under way
    // (the loop takes it at its next turn instead of waiting).
    std::optional<Message> try_pop();
    bool empty() const { return size_.load(std::memory_order_acquire) == 0; }

private:
    mutable std::mutex lock_;
    std::deque<Message> queue_;
    std::atomic<std::size_t> size_{0};  // lets the loop skip the lock when nothing is pending
};

}  // namespace router
