/*
 * A single-slot queue lets each stream wait for its next view, and the hub owns the subscriber
 * list under `lock_`. The publisher thread runs publish_once about every 100 ms and wakes early
 * when the run flag is cleared. On its way out, it and `stop` both set `closed_` and end every
 * queue, so each reader's `take` returns nothing once its last view is gone.
 */
#include "web/stream_hub.hpp"

#include <algorithm>
#include <chrono>

#include "kellib/log.hpp"

namespace web {

void StreamQueue::put(kel::Value view) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Overwriting drops any view the reader has not taken yet.
        pending_ = std::move(view);
    }
    ready_.notify_one();
}

void StreamQueue::end() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
    }
    ready_.notify_one();
}

std::optional<kel::Value> StreamQueue::take() {
    std::unique_lock<std::mutex> lock(lock_);
    // The predicate covers spurious wakeups. A pending view is returned before the end marker
    // counts, so after `end` one more view may still come out.
    ready_.wait(lock, [this] { return pending_.has_value() || ended_; });
    std::optional<kel::Value> v = std::move(pending_);
    // A moved-from optional still reports a value. Without the reset, the next `take` would return
    // at once with that moved-from value.
    pending_.reset();
    return v;
}

StreamHub::~StreamHub() {
    if (thread_.joinable()) stop(true);
}

void StreamHub::start() {
    thr_run_.store(true);
    thread_ = std::thread([this] { thr(); });
}

void StreamHub::stop(bool quiet) {
    // A quiet stop on a hub whose thread never started does nothing. A non-quiet stop still closes
    // the hub and ends the queues.
    if (quiet && !thread_.joinable()) return;
    quiet_.store(quiet);
    // Logged before the flag is cleared, so that the publisher's last line always follows it.
    if (!quiet) kel::log::debug("joining diff thread");
    thr_run_.store(false);
    {
        // Taking `sleep_lock_` after clearing the flag means the publisher is either not yet
        // waiting, so its predicate sees false, or already waiting, so it gets the notify. No
        // wakeup is lost.
        std::lock_guard<std::mutex> guard(sleep_lock_);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Without a publisher nothing would end a stream: refuse new ones and end the open ones.
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    for (const auto& s : subs_) s->queue.end();
}

std::shared_ptr<Subscription> StreamHub::subscribe(Path path) {
    auto sub = std::make_shared<Subscription>(std::move(path));
    std::size_t n;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // After closing, callers get a null subscription instead of a stream that nothing would
        // end.
        if (closed_) return nullptr;
        subs_.push_back(sub);
        n = subs_.size();
    }
    kel::log::debug("added stream (currently: {})", n);
    return sub;
}

void StreamHub::unsubscribe(const std::shared_ptr<Subscription>& sub) {
    std::size_t n;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Matching is by pointer. A subscription that is not found, for example one removed twice,
        // is ignored.
        auto it = std::find(subs_.begin(), subs_.end(), sub);
        if (it == subs_.end()) return;
        subs_.erase(it);
        n = subs_.size();
    }
    kel::log::debug("removed stream (currently: {})", n);
}

std::size_t StreamHub::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return subs_.size();
}

void StreamHub::publish_once() {
    std::vector<std::shared_ptr<Subscription>> subs;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Copying the list lets `view_of_` run without `lock_`. A stream removed meanwhile may
        // still receive one view, since the copy keeps it alive.
        subs = subs_;
    }
    // Built anew for every stream and without the lock: each takes the state published now.
    for (const auto& s : subs) s->queue.put(view_of_(s->path));
}

void StreamHub::thr() {
    kel::log::debug("starting diff thread loop");
    while (thr_run_.load()) {
        publish_once();
        std::unique_lock<std::mutex> lock(sleep_lock_);
        wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !thr_run_.load(); });
    }
    std::vector<std::shared_ptr<Subscription>> subs;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // `closed_` is set under the same lock as the copy, so no subscription can slip in after
        // the list was taken and miss its end marker.
        closed_ = true;
        subs = subs_;
    }
    for (const auto& s : subs) s->queue.end();
    if (!quiet_.load()) kel::log::debug("stopped diff thread loop");
}

}  // namespace web
