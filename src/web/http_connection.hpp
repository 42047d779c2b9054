#pragma once
// One HTTP connection: read one request, route it, queue its command, write the reply (or the
// event stream), write the access line, close. Every failure of the connection itself is
// logged as "silencing broken pipe error" and ends only this connection.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "router/messages.hpp"
#include "router/published_state.hpp"
#include "web/stream_hub.hpp"

namespace web {

// The bounds that keep one client from holding the service.
struct ConnectionLimits {
    std::size_t max_header_bytes = 8 * 1024;
    std::size_t max_body_bytes = 64 * 1024;
    std::chrono::milliseconds request_time{10'000};  // to read the whole request
    std::chrono::milliseconds send_time{5'000};      // without progress, for one write
};

struct ServiceContext {
    router::PublishedState& stru;
    router::MessageQueue& msgs;
    StreamHub& hub;
    std::filesystem::path template_dir;
    std::filesystem::path static_dir;
    ConnectionLimits limits;
    // Set while the server closes: a write that waits for a client gives up at once.
    const std::atomic<bool>& closing;
};

void serve_connection(int fd, const std::string& peer, ServiceContext& ctx);

// The state `stru` as one value, {"router": ...}, taken once.
kel::Value stru_value(const router::PublishedState& stru);

}  // namespace web
