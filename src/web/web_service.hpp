#pragma once
// The web service's thread body: `run` serves until `stop` is called (also when `stop` comes
// first); `stop` returns at once. The HTTP routes are not served yet.
#include <condition_variable>
#include <mutex>

#include "router/messages.hpp"
#include "router/published_state.hpp"

namespace web {

class WebService {
public:
    WebService(router::PublishedState& stru, router::MessageQueue& msgs) : stru_(stru), msgs_(msgs) {}
    void run();
    void stop();

private:
    router::PublishedState& stru_;
    router::MessageQueue& msgs_;
    std::mutex lock_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
};

}  // namespace web
