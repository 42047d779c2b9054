#include "web/web_service.hpp"

namespace web {

void WebService::run() {
    std::unique_lock<std::mutex> lock(lock_);
    stopped_cv_.wait(lock, [this] { return stopped_; });
}

void WebService::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
    }
    stopped_cv_.notify_all();
}

}  // namespace web
