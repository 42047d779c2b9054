#pragma once
// The web service's thread body. `run` starts the stream publisher, opens the server and serves
// until `stop`; then it stops the publisher (which ends every open stream), closes the server
// (waiting for every connection thread) and returns. `stop` may come from any thread at any
// time, also before the socket exists, and returns at once.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "router/messages.hpp"
#include "router/published_state.hpp"
#include "web/http_connection.hpp"
#include "web/stream_hub.hpp"

namespace web {

class MyServer;

struct ServiceOptions {
    int port = -1;                        // -1: web_port()
    std::filesystem::path template_dir;   // empty: `templates` in the program's folder
    std::size_t max_connections = 256;
    ConnectionLimits limits;
};

class WebService {
public:
    WebService(router::PublishedState& stru, router::MessageQueue& msgs, ServiceOptions options = {});
    ~WebService();
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    void run();
    void stop();

    // The bound port once the server listens, 0 before and after (tests that ask for port 0).
    int bound_port() const { return bound_port_.load(); }
    std::size_t stream_count() const { return hub_.count(); }

private:
    router::PublishedState& stru_;
    router::MessageQueue& msgs_;
    ServiceOptions options_;
    StreamHub hub_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> closing_{false};
    std::atomic<int> bound_port_{0};
    std::mutex srv_lock_;  // `stop` may look at `srv` while the web thread sets it
    MyServer* srv_ = nullptr;
};

}  // namespace web
