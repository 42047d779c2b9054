// The flood guard on a clock the test moves, then the logger that applies it on the real clock.
#include "kellib/flood_guard.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "kellib/guarded_logger.hpp"
#include "kellib/log.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using kel::FloodGuard;
using Verdict = FloodGuard::Verdict;

namespace {

constexpr int warn = 3, err = 4;
const char* const last_data = "last_data is {} ms";
const char* const checksum = "err: header, tail or checksum";

const FloodGuard::Clock::time_point t0{100s};

// Feeds `n` records of one form, `step` apart from `start`; counts what was written.
int feed(FloodGuard& g, FloodGuard::Form f, int n, FloodGuard::Clock::time_point start,
         FloodGuard::Clock::duration step) {
    int written = 0;
    std::uint64_t before = 0;
    for (int i = 0; i < n; ++i) written += g.admit(f, start + i * step, before) == Verdict::write;
    return written;
}

}  // namespace

TEST(FloodGuard, KeepsTheBurstThenHoldsBackAndCounts) {
    FloodGuard g;  // 10 a second
    std::uint64_t before = 99;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(g.admit({warn, last_data}, t0 + i * 1ms, before), Verdict::write);
    EXPECT_EQ(before, 0u);
    EXPECT_FALSE(g.next_end());
    EXPECT_EQ(g.admit({warn, last_data}, t0 + 10ms, before), Verdict::hold_first);
    EXPECT_EQ(g.next_end(), t0 + 1s);  // the summary is due when the burst's second is over
    EXPECT_EQ(feed(g, {warn, last_data}, 919, t0 + 11ms, 1ms), 0);
    EXPECT_TRUE(g.take_over(t0 + 999ms).empty());  // not over yet

    // The flood stops: the burst's end gives its summary once, and the table forgets the form.
    auto over = g.take_over(t0 + 1s);
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].form, (FloodGuard::Form{warn, last_data}));
    EXPECT_EQ(over[0].count, 920u);
    EXPECT_TRUE(g.take_over(t0 + 5s).empty());
    EXPECT_FALSE(g.next_end());

    // The next record opens a new burst of 10.
    EXPECT_EQ(feed(g, {warn, last_data}, 12, t0 + 7s, 1ms), 10);
}

TEST(FloodGuard, AContinuingFloodGivesItsSummaryBeforeTheNextBurst) {
    FloodGuard g;
    EXPECT_EQ(feed(g, {warn, checksum}, 1000, t0, 1ms), 10);  // one second, nothing swept
    std::uint64_t before = 0;
    EXPECT_EQ(g.admit({warn, checksum}, t0 + 1000ms, before), Verdict::write);
    EXPECT_EQ(before, 990u);
    EXPECT_EQ(g.admit({warn, checksum}, t0 + 1001ms, before), Verdict::write);
    EXPECT_EQ(before, 0u);
    // A burst without held records has nothing to tell.
    EXPECT_TRUE(g.take_over(t0 + 3s).empty());
}

TEST(FloodGuard, FormsDifferByLevelAndByFormatText) {
    FloodGuard g(2, 1s);
    const char* const seq = "err: seq {} {}";
    EXPECT_EQ(feed(g, {warn, last_data}, 5, t0, 1ms), 2);
    EXPECT_EQ(feed(g, {err, last_data}, 5, t0, 1ms), 2);  // same text, another level
    EXPECT_EQ(feed(g, {warn, seq}, 1, t0 + 10ms, 1ms), 1);
    auto over = g.take_over(t0 + 2s);
    ASSERT_EQ(over.size(), 2u);
    for (const auto& h : over) {
        EXPECT_EQ(h.form.text, last_data);
        EXPECT_EQ(h.count, 3u);
    }
}

TEST(FloodGuard, SummaryNamesTheFormByItsFirstWords) {
    struct Case {
        const char* form;
        std::uint64_t count;
        const char* summary;
    };
    const Case cases[] = {
        {"last_data is {} ms", 925, "last_data is ... suppressed 925 similar records"},
        {"err: header, tail or checksum", 1,
         "err: header, tail or checksum ... suppressed 1 similar records"},
        {"err: seq {} {}", 40, "err: seq ... suppressed 40 similar records"},
        {"unexpected exception\n{}", 3, "unexpected exception ... suppressed 3 similar records"},
        {"{} selected, overriding", 2, "{} selected, overriding ... suppressed 2 similar records"},
    };
    for (const auto& c : cases) EXPECT_EQ(kel::flood_summary(c.form, c.count), c.summary);
}

namespace {


class GuardedLoggerTest : public ::testing::Test {
protected:
    void install(unsigned burst, FloodGuard::Clock::duration window) {
        previous = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<kel::GuardedLogger>(
            "guarded", std::vector<spdlog::sink_ptr>{sink}, burst, window));
    }
    void TearDown() override {
        if (previous) spdlog::set_default_logger(previous);
    }
    std::shared_ptr<testing_support::RecordSink> sink = std::make_shared<testing_support::RecordSink>();
    std::shared_ptr<spdlog::logger> previous;
};

}  // namespace

TEST_F(GuardedLoggerTest, WritesTheSummaryOnceTheFloodHasStopped) {
    install(10, 1s);
    for (int i = 0; i < 25; ++i) kel::log::warn("last_data is {} ms", 51 + i);
    for (int i = 0; i < 3; ++i) kel::log::error("connection timed out");
    // Held records are not formatted: nothing of them reaches the sink.
    auto r = sink->records();
    ASSERT_EQ(r.size(), 13u);
    EXPECT_EQ(r[9].message, "last_data is 60 ms");
    EXPECT_EQ(r[10].message, "connection timed out");

    // No further record comes: the logger's own thread tells the count when the second is over.
    ASSERT_TRUE(testing_support::wait_for([&] { return sink->records().size() == 14; }, 5s));
    EXPECT_EQ(sink->records()[13].severity, spdlog::level::warn);
    EXPECT_EQ(sink->records()[13].message, "last_data is ... suppressed 15 similar records");

    // A new flood starts with its whole burst again.
    for (int i = 0; i < 11; ++i) kel::log::warn("last_data is {} ms", 1000 + i);
    r = sink->records();
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(r[14].message, "last_data is 1000 ms");
}

TEST_F(GuardedLoggerTest, ClosingWritesTheSummariesStillOpen) {
    install(2, 1h);
    for (int i = 0; i < 5; ++i) kel::log::info("new connection {}", i);
    spdlog::set_default_logger(previous);  // the guarded logger goes
    previous.reset();
    auto r = sink->records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r.back().severity, spdlog::level::info);
    EXPECT_EQ(r.back().message, "new connection ... suppressed 3 similar records");
}

TEST_F(GuardedLoggerTest, LevelsTheOutputsDoNotTakeCostNothingAndCountNothing) {
    install(1, 1h);
    spdlog::default_logger()->set_level(spdlog::level::info);
    for (int i = 0; i < 5; ++i) kel::log::debug("router_quit");
    kel::log::info("exit");
    kel::log::info("exit");
    spdlog::default_logger()->set_level(spdlog::level::trace);
    kel::log::debug("router_quit");  // the first of its form that counts
    auto r = sink->records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].message, "router_quit");
}

TEST(LogFront, ALoggerWithoutGuardTakesEveryRecord) {
    testing_support::LogCapture log;
    for (int i = 0; i < 50; ++i) kel::log::warn("err: header, tail or checksum");
    EXPECT_EQ(log.messages("WARNING").size(), 50u);
}
