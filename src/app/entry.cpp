// The program's run sequence: start-up in its fixed order, the loop on the main thread, and the
// shutdown that clears the link status in the process image whatever ended the loop.
#include "app/entry.hpp"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/command_line.hpp"
#include "app/config.hpp"
#include "app/config_files.hpp"
#include "app/realtime_priority.hpp"
#include "app/resolver.hpp"
#include "kellib/constants.hpp"
#include "kellib/errors.hpp"
#include "kellib/log.hpp"
#include "kellib/logging.hpp"
#include "kellib/quitfile.hpp"
#include "kellib/vazud.hpp"
#include "router/router.hpp"
#include "router/version.hpp"
#include "web/web_service.hpp"

namespace router {
namespace {

std::atomic<int> interrupt_signal{0};

extern "C" void on_signal(int sig) { interrupt_signal.store(sig); }

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal ends the run in order too, so the link status does not stay set.
    sigaction(SIGHUP, &sa, nullptr);
    // Writes to a console that has gone away fail quietly; the file log and the loop go on.
    signal(SIGPIPE, SIG_IGN);
}

// A keyboard interrupt outside the loop is a failure of the start-up.
struct KeyboardInterrupt : kel::Error {
    KeyboardInterrupt() : kel::Error("interrupted") {}
    const char* kind() const noexcept override { return "KeyboardInterrupt"; }
};

void check_interrupt() {
    if (interrupt_signal.load()) throw KeyboardInterrupt();
}

// Owns the side threads, so that a failure anywhere still stops and joins them.
struct SideThreads {
    kel::QuitFile& quit;
    web::WebService& web;
    std::thread web_thread;

    ~SideThreads() {
        if (web_thread.joinable()) {
            web.stop();
            web_thread.join();
        }
        if (quit.running()) quit.stop_checking();
    }
};

int run(const CommandLine& cl) {
    kel::log::info("****************************************");
    kel::log::info("router v{} starting", version);

    kel::Map cfg = default_cfg();
    if (auto ini = find_router_ini()) {
        kel::log::debug("loading config from {}", *ini);
        apply_layer(cfg, cfg_from_ini(*ini));
    } else {
        kel::log::warn("router.ini not found anywhere");
    }
    apply_options(cfg, cl);
    check_interrupt();

    const kel::Value& device = cfg.at("device");
    if (!device.is_text() || device.as_text().empty()) {
        kel::log::critical("device not specified!");
        return 1;
    }

    if (cfg.at("settings_ini_fn").is_none()) {
        kel::log::info("settings.ini path not specified, trying autodetection");
        if (auto found = find_settings_ini()) cfg.put("settings_ini_fn", *found);
    }
    if (cfg.at("settings_ini_fn").is_none()) kel::log::warn("settings.ini file not found!");

    kel::log::info("cfg variables are: {}", kel::Value(cfg).repr());
    const RouterConfig config = typed_config(cfg);

    kel::QuitFile quit("quit");
    if (quit.check_and_delete()) kel::log::info("stale quit file found, removed");

    const std::string& addr = config.addr;
    auto resolved = resolve(addr, config.port);
    check_interrupt();
    if (!resolved) {
        kel::log::critical("failed to resolve {}", addr);
        return 1;
    }
    kel::log::info("using sockaddr {} with address family {}", resolved->addr.to_text(), family_name(resolved->af));

    auto [coeffs, offsets] = get_coeffs_and_offs(config.settings_ini_fn);
    kel::log::debug("coeffs: {}", kel::Value(coeffs).repr());
    kel::log::debug("offsets: {}", kel::Value(offsets).repr());
    check_interrupt();

    auto mem = std::make_shared<kel::KelVazUd>();
    RouterState initial = router_init(mem, *config.device, config.interval, config.pretimeout, config.timeout,
                                      config.persistent_mode, config.counters_offset, resolved->af,
                                      resolved->addr.to_value(), kel::Value(std::move(coeffs)),
                                      kel::Value(std::move(offsets)), config.verify_checksum);
    check_interrupt();

    if (raises_priority()) {
        kel::log::info("windows detected, setting realtime priority");
        set_realtime_priority();
    }

    MessageQueue msgs;
    PublishedState stru;
    web::WebService web(stru, msgs);
    SideThreads threads{quit, web, {}};
    quit.start_checking([&msgs](const std::vector<kel::Value>&) {
        kel::log::debug("quit file callback");
        msgs.push(Message{"router", "quit"});
    });
    stru.publish_router(std::make_shared<const RouterState>(initial));
    threads.web_thread = std::thread([&web] {
        // The web threads (this one and all it starts) yield to the loop.
        if (!lower_this_thread_priority()) kel::log::debug("web threads keep the loop's priority");
        web.run();
    });

    MonotonicClock clock;
    LoopEnv env{clock, msgs, stru, &interrupt_signal};
    std::shared_ptr<const RouterState> final_state;
    try {
        final_state = std::make_shared<const RouterState>(router_run(std::move(initial), env));
    } catch (const Interrupted& i) {
        if (i.signal == SIGTERM)
            kel::log::warn("Terminated by signal SIGTERM");
        else if (i.signal == SIGHUP)
            kel::log::warn("Terminated by signal SIGHUP");
        else
            kel::log::warn("Interrupted by keyboard");
    } catch (const std::exception& e) {
        kel::log::error("unexpected exception\n{}", kel::failure_lines(e));
    }
    // A second interrupt during the shutdown is not allowed to cut it short.
    interrupt_signal.store(0);
    // The loop's floods are over: their counts come before the shutdown's records.
    kel::log_held_records();

    router_log_stats(final_state ? *final_state : *stru.router());
    mem_cleanup(*mem);
    web.stop();
    kel::log::debug("joining web thread");
    threads.web_thread.join();
    quit.stop_checking();
    kel::log::info("exit");
    return 0;
}

}  // namespace

int router_main(const std::vector<std::string>& words) {
    CommandLine cl = parse_command_line(words);
    switch (cl.action) {
    case CommandLine::Action::Help: std::fputs(help_text, stdout); return 0;
    case CommandLine::Action::Version: std::printf("%s\n", version); return 0;
    case CommandLine::Action::Wrong:
        if (!cl.fault.empty()) std::fprintf(stderr, "%s\n", cl.fault.c_str());
        std::fputs(usage_text, stderr);
        return 1;
    case CommandLine::Action::Run: break;
    }

    install_signal_handlers();
    try {
        kel::logging_setup("DEBUG", kel::install_root() + "log/router.log", true);
        return run(cl);
    } catch (...) {
        kel::log_unhandled(std::current_exception());
        return 1;
    }
}

}  // namespace router
