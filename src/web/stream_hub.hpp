#pragma once
// The live event streams' shared half: the subscriber registry `subs` and the publisher thread
// that puts a fresh view of every subscribed path into its stream's queue every 0.1 s. A queue
// keeps only the newest pending view (every view is whole, so a slow reader loses only
// intermediate states), which bounds the memory a slow reader can hold.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kellib/value.hpp"
#include "web/json_view.hpp"

namespace web {

// One stream's queue: one producer (the publisher), one consumer (the stream's thread).
class StreamQueue {
public:
    // Replaces a view that is still pending.
    void put(kel::Value view);
    // The end marker: `take` gives nothing once the pending view, if any, is taken.
    void end();
    // Waits for the next view; nothing at the end.
    std::optional<kel::Value> take();

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::optional<kel::Value> pending_;
    bool ended_ = false;
};

struct Subscription {
    explicit Subscription(Path p) : path(std::move(p)) {}
    const Path path;
    StreamQueue queue;
};

class StreamHub {
public:
    // `view_of` gives the view of a path in the state as published at that moment.
    explicit StreamHub(std::function<kel::Value(const Path&)> view_of) : view_of_(std::move(view_of)) {}
    ~StreamHub();
    StreamHub(const StreamHub&) = delete;
    StreamHub& operator=(const StreamHub&) = delete;

    // Starts the publisher thread `thr`.
    void start();
    // Clears the run flag and waits for the publisher, which ends every open stream on its way out.
    // `quiet` leaves out the log lines (a publisher that ran on idle, stopped at the very end).
    void stop(bool quiet = false);

    // Adds a stream; nothing once the end markers are out, and such a stream ends at once.
    std::shared_ptr<Subscription> subscribe(Path path);
    void unsubscribe(const std::shared_ptr<Subscription>& sub);
    std::size_t count() const;

    // One pass of the publisher: a fresh view into every subscribed stream.
    void publish_once();

private:
    void thr();

    std::function<kel::Value(const Path&)> view_of_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Subscription>> subs_;
    bool closed_ = false;  // end markers sent: no new subscriptions
    std::atomic<bool> thr_run_{false};
    std::atomic<bool> quiet_{false};
    std::mutex sleep_lock_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace web
