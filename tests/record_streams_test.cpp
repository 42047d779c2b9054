/*
 * Tests the record-stream combinators filter_since_till, progress and merge_iterables_by_t on
 * synthetic inputs. timed makes records with an optional "t" and a "from" tag naming their input,
 * and counts in a shared counter how many records it has produced, so the tests can prove how far
 * each combinator reads. field drains a stream and collects one key per record, giving none where
 * the key is missing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kellib/errors.hpp"
#include "kellib/record_streams.hpp"

using kel::Map;
using kel::RecordStream;
using kel::Value;

namespace {

// Records with the given times ("none" for a record without "t"), counting how many were taken.
RecordStream timed(std::vector<Value> ts, std::shared_ptr<int> taken = nullptr, int tag = 0) {
    for (const Value& t : ts) {
        Map m;
        if (!t.is_none()) m.put("t", t);
        m.put("from", tag);
        // Counted before the yield, so a record counts as taken as soon as the consumer asks for
        // it.
        if (taken) ++*taken;
        Value record(std::move(m));
        co_yield record;
    }
}

std::vector<Value> field(RecordStream s, const char* key) {
    std::vector<Value> out;
    for (Value& r : s) {
        const Value* v = r.as_map().find(key);
        out.push_back(v ? *v : Value());
    }
    return out;
}

}  // namespace

TEST(FilterSinceTill, WindowEndsAtTheFirstRecordAfterTillWithoutReadingOn) {
    auto taken = std::make_shared<int>(0);
    // Window 2 to 3 over 1, 2, 3, 2, 5, 1: the first 1 is skipped, the later 2 still passes, and 5
    // ends the window, so only five records are ever produced.
    auto got = field(kel::filter_since_till(timed({1, 2, 3, 2, 5, 1}, taken), 2, 3), "t");
    EXPECT_EQ(got, (std::vector<Value>{2, 3, 2}));
    EXPECT_EQ(*taken, 5);  // the record after 5 was never read
}

TEST(FilterSinceTill, BoundsAreOptionalAndRecordsWithoutTimeNeedNoBound) {
    // With no bounds a record without "t" passes; with a bound set, such a record raises KeyError,
    // as the last case shows.
    EXPECT_EQ(field(kel::filter_since_till(timed({Value(), 1})), "t"), (std::vector<Value>{Value(), 1}));
    EXPECT_EQ(field(kel::filter_since_till(timed({1, 2.5, 4}), 2.5), "t"), (std::vector<Value>{2.5, 4}));
    // A none since means no lower bound; both bounds include the records equal to them.
    EXPECT_EQ(field(kel::filter_since_till(timed({1, 2.5, 4}), Value(), 2.5), "t"), (std::vector<Value>{1, 2.5}));
    EXPECT_THROW(field(kel::filter_since_till(timed({1, Value()}), 0), "t"), kel::KeyError);
}

TEST(Progress, ReportsChangesBeforeTheRecordAndOneAtTheEnd) {
    std::vector<double> reports;
    auto record = [&](double p) { reports.push_back(p); };
    // From 0 to 10, a record at time t reports t / 10, limited to 0 through 1.
    auto s = kel::progress(timed({0, 5, 10}), 0, 10, record);
    auto it = s.begin();
    EXPECT_EQ(reports, (std::vector<double>{0.0}));  // reported before the record was given
    for (++it; it != s.end(); ++it) {
    }
    EXPECT_EQ(reports, (std::vector<double>{0.0, 0.5, 1.0, 1.0}));

    reports.clear();
    field(kel::progress(timed({-5, 0, 0.1, 20, 20}), 0, 10, record), "t");
    // -5 is limited to 0.0, the repeated 0 adds nothing, 0.1 gives 0.01, both 20s give one 1.0,
    // and the end adds the final 1.0.
    EXPECT_EQ(reports, (std::vector<double>{0.0, 0.01, 1.0, 1.0}));  // limited, and only changes

    reports.clear();
    field(kel::progress(timed({2.9}), 0, 10, record), "t");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_DOUBLE_EQ(reports[0], 0.28);  // 0.29 cut down in doubles

    reports.clear();
    field(kel::progress(timed({}), 0, 10, record), "t");
    // An empty input still reports 1.0 at its end.
    EXPECT_EQ(reports, (std::vector<double>{1.0}));

    // An equal start and end is refused with ValueError.
    EXPECT_THROW(field(kel::progress(timed({1}), 5, 5, record), "t"), kel::ValueError);
    EXPECT_THROW(field(kel::progress(timed({Value()}), 0, 5, record), "t"), kel::KeyError);
}

TEST(MergeIterablesByT, SmallestTimeFirstTiesToTheEarlierInput) {
    std::vector<RecordStream> inputs;
    inputs.push_back(timed({1, 3}, nullptr, 0));
    inputs.push_back(timed({1, 2}, nullptr, 1));
    inputs.push_back(timed({}, nullptr, 2));
    inputs.push_back(timed({Value(), 4}, nullptr, 3));
    auto merged = kel::merge_iterables_by_t(std::move(inputs));
    std::vector<std::pair<Value, Value>> got;
    for (Value& r : merged) {
        const Value* t = r.as_map().find("t");
        got.emplace_back(t ? *t : Value(), *r.as_map().find("from"));
    }
    // Heads 1, 1 and a record without "t": that record comes first, the tie at 1 goes to input 0
    // before input 1, and the empty input 2 adds nothing.
    const std::vector<std::pair<Value, Value>> expected{{Value(), 3}, {1, 0}, {1, 1}, {2, 1}, {3, 0}, {4, 3}};
    EXPECT_EQ(got, expected);
    // No inputs give an empty merge.
    EXPECT_TRUE(field(kel::merge_iterables_by_t(std::vector<RecordStream>{}), "t").empty());
}

TEST(MergeIterablesByT, ReadsAnInputOnlyWhenItsRecordWasTaken) {
    auto a = std::make_shared<int>(0), b = std::make_shared<int>(0);
    auto merged = kel::merge_iterables_by_t(timed({1, 2, 3}, a), timed({10, 20}, b));
    EXPECT_EQ(*a + *b, 0);  // lazy: nothing read before the first record is asked for
    auto it = merged.begin();
    // The first record needs the head of every input to compare, so each input is read once.
    EXPECT_EQ(*a, 1);
    EXPECT_EQ(*b, 1);
    ++it;
    // Taking input a's record reads only a again; b's waiting head is kept.
    EXPECT_EQ(*a, 2);
    EXPECT_EQ(*b, 1);
}
