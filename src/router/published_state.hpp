#pragma once
// `stru`: the latest state of each object, for the web threads. The router replaces its entry
// after every turn with an immutable snapshot; readers take the current one and read it at leisure.
#include <atomic>
#include <memory>

#include "router/router_state.hpp"

namespace router {

class PublishedState {
public:
    void publish_router(std::shared_ptr<const RouterState> s) { router_.store(std::move(s), std::memory_order_release); }
    std::shared_ptr<const RouterState> router() const { return router_.load(std::memory_order_acquire); }

private:
    std::atomic<std::shared_ptr<const RouterState>> router_;
};

}  // namespace router
