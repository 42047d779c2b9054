#include "web/web_service.hpp"

#include <cstdio>

#include "kellib/log.hpp"
#include "web/my_server.hpp"
#include "web/service_settings.hpp"

namespace web {

WebService::WebService(router::PublishedState& stru, router::MessageQueue& msgs, ServiceOptions options)
    : stru_(stru), msgs_(msgs), options_(std::move(options)), hub_([&stru](const Path& p) {
          return get_info(lookup_path(stru_value(stru), p));
      }) {
    if (options_.port < 0) options_.port = web_port();
    if (options_.template_dir.empty()) options_.template_dir = program_folder() / "templates";
}

// The publisher of a service whose socket never opened runs on idle until here.
WebService::~WebService() { hub_.stop(true); }

void WebService::run() {
    hub_.start();
    kel::log::info("listening on port {}", options_.port);
    ServiceContext ctx{stru_, msgs_, hub_, options_.template_dir, options_.template_dir.parent_path() / "static",
                       options_.limits, closing_};
    std::unique_ptr<MyServer> srv;
    try {
        srv = std::make_unique<MyServer>(
            options_.port, [&ctx](int fd, const std::string& peer) { serve_connection(fd, peer, ctx); },
            options_.max_connections);
    } catch (const std::exception& e) {
        // The router runs on without its web service; the failure goes to the console only.
        std::fprintf(stderr, "web service failed: %s\n", e.what());
        return;
    }
    {
        std::lock_guard<std::mutex> guard(srv_lock_);
        srv_ = srv.get();
    }
    bound_port_.store(srv->port());
    if (!stop_requested_.load()) srv->serve_forever(stop_requested_);
    kel::log::debug("server stopped");
    hub_.stop();
    // Streams end on their end markers and requests finish; a client that has stopped reading is
    // given up after a short grace instead of its whole send timeout.
    if (!srv->wait_idle(std::chrono::seconds(1))) closing_.store(true);
    srv->server_close();
    bound_port_.store(0);
    {
        std::lock_guard<std::mutex> guard(srv_lock_);
        srv_ = nullptr;
    }
    srv.reset();
    kel::log::info("web exit");
}

void WebService::stop() {
    stop_requested_.store(true);
    std::lock_guard<std::mutex> guard(srv_lock_);
    if (srv_) srv_->shutdown();
}

}  // namespace web
