// The web service's threads run below the router loop: a thread that lowers itself leaves a
// real-time policy, raises its nice value, and passes both on to the threads it starts.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "app/realtime_priority.hpp"

namespace {

struct Priority {
    int policy = -1;
    int nice = 0;
};

Priority own_priority() {
    Priority p;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &p.policy, &param);
    p.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return p;
}

// Runs `body` in a fresh thread (so the test's own thread keeps its priority) and returns what
// the thread, and a thread it starts afterwards, end up with.
template <class Body>
std::pair<Priority, Priority> in_thread(Body body) {
    std::pair<Priority, Priority> out;
    std::thread([&] {
        body();
        out.first = own_priority();
        std::thread([&] { out.second = own_priority(); }).join();
    }).join();
    return out;
}

TEST(ThreadPriority, LoweredThreadAndItsChildrenRunNicer) {
    const int before = own_priority().nice;
    auto [self, child] = in_thread([] { EXPECT_TRUE(router::lower_this_thread_priority(router::web_nice_increment)); });
    EXPECT_EQ(self.nice, std::min(before + router::web_nice_increment, 19));
    EXPECT_EQ(child.nice, self.nice);
    EXPECT_EQ(self.policy, SCHED_OTHER);
    EXPECT_EQ(own_priority().nice, before);  // the caller's own thread is untouched
}

TEST(ThreadPriority, NiceValueStopsAtTheLowest) {
    auto [self, child] = in_thread([] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 15);
        EXPECT_TRUE(router::lower_this_thread_priority(10));
    });
    EXPECT_EQ(self.nice, 19);
    EXPECT_EQ(child.nice, 19);
}

TEST(ThreadPriority, RealTimePolicyIsLeftForNormalScheduling) {
    bool real_time = false;
    auto [self, child] = in_thread([&] {
        sched_param param{};
        param.sched_priority = 20;
        real_time = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        if (real_time) {
            EXPECT_TRUE(router::lower_this_thread_priority(router::web_nice_increment));
        }
    });
    if (!real_time) GTEST_SKIP() << "no permission for a real-time policy here";
    EXPECT_EQ(self.policy, SCHED_OTHER);
    EXPECT_EQ(child.policy, SCHED_OTHER);
}

}  // namespace
