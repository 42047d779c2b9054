#pragma once
// `stru`: the latest state of each object, for the web threads. The router replaces its entry
// after every turn with an immutable snapshot; readers take the current one and read it at leisure.
#include <memory>
#include <mutex>

#include "router/router_state.hpp"

namespace router {

class PublishedState {
public:
    // Publishes `s`, waiting for a reader that is taking the snapshot at this moment.
    void publish_router(std::shared_ptr<const RouterState> s) {
        std::unique_lock<std::mutex> lock(lock_);
        router_.swap(s);
        lock.unlock();  // the old snapshot, now in `s`, is let go outside the lock
    }
    // The loop's call after every turn, which never waits for a reader: the web threads may run
    // below the loop (under the service unit's real-time policy they do), and one descheduled
    // while taking the snapshot would hold the loop up for as long as it stays off the processor.
    // So when a reader is taking it at this moment, `s` is dropped and false returned: the next
    // turn's snapshot replaces it anyway.
    bool offer_router(std::shared_ptr<const RouterState> s) {
        std::unique_lock<std::mutex> lock(lock_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        router_.swap(s);
        lock.unlock();
        return true;
    }
    // The readers' side: the latest snapshot published.
    std::shared_ptr<const RouterState> router() const {
        std::lock_guard<std::mutex> lock(lock_);
        return router_;
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const RouterState> router_;
};

}  // namespace router
