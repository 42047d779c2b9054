#include <gtest/gtest.h>

#include <thread>

#include "router/messages.hpp"

// Several producers and one consumer: every message arrives once, whole, and each producer's
// messages in the order it sent them.
TEST(MessageQueue, ManyProducersLoseNothing) {
    router::MessageQueue q;
    constexpr int producers = 4, each = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&q, p] {
            for (int i = 0; i < each; ++i) q.push({"router", "set_override", p, i});
        });
    std::vector<int> next(producers, 0);
    int taken = 0;
    while (taken < producers * each) {
        while (auto m = q.try_pop()) {
            ASSERT_EQ(m->size(), 4u);
            auto p = static_cast<std::size_t>((*m)[2].as_int());
            EXPECT_EQ((*m)[3].as_int(), next[p]++);
            ++taken;
        }
        std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.try_pop().has_value());
}
