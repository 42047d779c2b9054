/*
 * Checks kel::QuitFile. check_and_delete takes and removes a regular file at its path.
 * start_checking runs a watcher that calls the given function with the given arguments each time
 * that file appears, until stop_checking or destruction ends it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "kellib/errors.hpp"
#include "kellib/quitfile.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using testing_support::wait_for;

TEST(QuitFile, CheckAndDeleteTakesOnlyRegularFiles) {
    testing_support::TempDir dir;
    kel::QuitFile q((dir.path() / "quit").string());
    EXPECT_FALSE(q.check_and_delete());
    std::filesystem::create_directory(dir.path() / "quit");
    EXPECT_FALSE(q.check_and_delete());  // a directory is left alone
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "quit"));
    std::filesystem::remove(dir.path() / "quit");
    std::ofstream(dir.path() / "quit") << "x";
    EXPECT_TRUE(q.check_and_delete());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "quit"));
}

TEST(QuitFile, WatcherCallsOncePerFileAndStopsOnRequest) {
    testing_support::TempDir dir;
    auto fn = dir.path() / "quit";
    std::atomic<int> calls{0};
    std::vector<kel::Value> seen;
    kel::QuitFile q(fn.string());
    // Stopping a watcher that was never started throws kel::Error, as does starting a second one
    // while one is running.
    EXPECT_THROW(q.stop_checking(), kel::Error);
    std::ofstream(fn) << "";  // present before the start: found by the first test, at once
    q.start_checking([&](const std::vector<kel::Value>& args) { seen = args; ++calls; }, {kel::Value("router")}, 0.01);
    EXPECT_THROW(q.start_checking([](const std::vector<kel::Value>&) {}), kel::Error);
    EXPECT_TRUE(wait_for([&] { return calls == 1; }, 2s));
    std::ofstream(fn) << "";
    // Each call deletes the file, so writing it again must give exactly one more call at the
    // 0.01-second interval.
    EXPECT_TRUE(wait_for([&] { return calls == 2; }, 2s));
    EXPECT_EQ(seen, std::vector<kel::Value>{kel::Value("router")});
    q.stop_checking();
    std::ofstream(fn) << "";
    std::this_thread::sleep_for(50ms);  // a stopped watcher must not take the file
    EXPECT_TRUE(std::filesystem::exists(fn));
    EXPECT_EQ(calls, 2);
    q.start_checking([&](const std::vector<kel::Value>&) { ++calls; }, {}, 0.01);  // starts again after a stop
    EXPECT_TRUE(wait_for([&] { return calls == 3; }, 2s));
}

TEST(QuitFile, DestructionStopsARunningWatcher) {
    testing_support::TempDir dir;
    std::atomic<bool> alive{false};
    {
        kel::QuitFile q((dir.path() / "quit").string());
        q.start_checking([&](const std::vector<kel::Value>&) {}, {}, 10.0);  // a long sleep is cut short
        alive = q.running();
    }
    // The watcher was running when q went out of scope, so leaving the block must have stopped it
    // in spite of the 10-second interval.
    EXPECT_TRUE(alive);
}
