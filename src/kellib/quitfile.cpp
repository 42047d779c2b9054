/*
 * Polls for the quit file on a watcher thread. Each pass removes an existing regular file, calls
 * the stored callback with the stored arguments, and then sleeps up to the interval on a condition
 * variable. stop_checking clears run_, wakes the sleep and joins the thread.
 */
#include "kellib/quitfile.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "kellib/errors.hpp"

namespace kel {

QuitFile::QuitFile(std::string fn) : fn_(std::move(fn)) {}

QuitFile::~QuitFile() {
    // A std::thread that is still joinable terminates the program when it is destroyed, so the
    // watcher is stopped first.
    if (running()) stop_checking();
}

bool QuitFile::check_and_delete() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fn_, ec)) return false;
    std::filesystem::remove(fn_);  // a file that cannot be removed is a failure of the caller's
    return true;
}

void QuitFile::start_checking(Callback callback, std::vector<Value> callback_args, double interval) {
    if (running()) throw Error("quit file checking thread already running");
    callback_ = std::move(callback);
    callback_args_ = std::move(callback_args);
    interval_ = interval;
    run_.store(true);
    thread_ = std::thread(&QuitFile::watch, this);
}

void QuitFile::stop_checking() {
    if (!running()) throw Error("no quit file checking thread running");
    {
        std::lock_guard<std::mutex> guard(sleep_lock_);
        // run_ is cleared under the sleep lock so the change cannot fall between the watcher's
        // predicate check and its wait, which would lose the notify.
        run_.store(false);
    }
    wake_.notify_all();
    thread_.join();
    // An empty thread makes running() false, so checking can be started again.
    thread_ = std::thread();
    callback_ = nullptr;
    callback_args_.clear();
    interval_ = 1.0;
}

void QuitFile::watch() {
    try {
        while (run_.load()) {
            if (check_and_delete()) callback_(callback_args_);
            std::unique_lock<std::mutex> lock(sleep_lock_);
            wake_.wait_for(lock, std::chrono::duration<double>(interval_), [this] { return !run_.load(); });
        }
    } catch (const std::exception& e) {
        // The watch ends here; the program goes on without it.
        std::fprintf(stderr, "quit file watcher stopped: %s\n", describe_exception(e).c_str());
    }
}

}  // namespace kel
