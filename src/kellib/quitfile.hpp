#pragma once
// Watches for a file whose appearance asks the program to stop: when it exists, the watcher
// removes it and calls a callback. Knows nothing of the router.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kellib/value.hpp"

namespace kel {

class QuitFile {
public:
    using Callback = std::function<void(const std::vector<Value>&)>;

    explicit QuitFile(std::string fn);
    ~QuitFile();
    QuitFile(const QuitFile&) = delete;
    QuitFile& operator=(const QuitFile&) = delete;

    // Removes the file and returns true when it names an existing regular file; anything else
    // (a directory, say) counts as absent and is left alone.
    bool check_and_delete();
    // Starts the watcher thread; the first test happens at once.
    void start_checking(Callback callback, std::vector<Value> callback_args = {}, double interval = 1.0);
    // Stops the watcher and waits for its thread to end.
    void stop_checking();
    bool running() const { return thread_.joinable(); }

    const std::string& fn() const { return fn_; }

private:
    void watch();

    std::string fn_;
    std::thread thread_;
    Callback callback_;
    std::vector<Value> callback_args_;
    double interval_ = 1.0;
    std::atomic<bool> run_{false};
    // Wakes the watcher from its sleep when it is stopped, so stopping takes no full interval.
    std::mutex sleep_lock_;
    std::condition_variable wake_;
};

}  // namespace kel
