// The web service's threads run below the router loop: under a real-time policy a thread that
// lowers itself leaves it for normal scheduling and passes that on to the threads it starts; under
// normal scheduling it stays as it is.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>

#include "app/realtime_priority.hpp"

namespace {

struct Priority {
    int policy = -1;
    int rt_priority = -1;
    int nice = 0;
};

Priority own_priority() {
    Priority p;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &p.policy, &param);
    p.rt_priority = param.sched_priority;
    p.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return p;
}

// Runs a fresh thread (so the test's own thread keeps its priority) that first takes the real-time
// `priority` (none for 0), then lowers itself; returns what it and a thread it starts afterwards
// end up with, or nothing when this machine allows no real-time policy.
std::optional<std::pair<Priority, Priority>> lowered_from(int priority) {
    std::optional<std::pair<Priority, Priority>> out;
    std::thread([&] {
        if (priority > 0) {
            sched_param param{};
            param.sched_priority = priority;
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) return;
        }
        EXPECT_TRUE(router::lower_this_thread_priority());
        out.emplace();
        out->first = own_priority();
        std::thread([&] { out->second = own_priority(); }).join();
    }).join();
    return out;
}

TEST(ThreadPriority, RealTimeThreadLeavesThePolicyAndPassesThatOn) {
    const Priority before = own_priority();
    auto got = lowered_from(20);
    if (!got) GTEST_SKIP() << "no permission for a real-time policy here";
    for (const Priority& p : {got->first, got->second}) {
        EXPECT_EQ(p.policy, SCHED_OTHER);
        EXPECT_EQ(p.rt_priority, 0);
        EXPECT_EQ(p.nice, before.nice);
    }
}

TEST(ThreadPriority, NormalSchedulingIsLeftAlone) {
    const Priority before = own_priority();
    auto got = lowered_from(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.policy, before.policy);
    EXPECT_EQ(got->first.nice, before.nice);
    EXPECT_EQ(got->second.nice, before.nice);
}

}  // namespace
