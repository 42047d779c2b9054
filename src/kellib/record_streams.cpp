#include "kellib/record_streams.hpp"

#include <cmath>
#include <optional>

#include "kellib/errors.hpp"
#include "kellib/value_helpers.hpp"

namespace kel {

namespace {

const Key t_key("t");

// "t" of a record, or nullptr.
const Value* time_or_null(const Value& record) { return record.is_map() ? record.as_map().find(t_key) : nullptr; }

}  // namespace

const Value& record_time(const Value& record) {
    if (const Value* t = time_or_null(record)) return *t;
    throw KeyError("'t'");
}

RecordStream filter_since_till(RecordStream ds, Value since, Value till) {
    RecordStream in = std::move(ds);  // a local, so the input is closed as soon as this ends
    for (Value& record : in) {
        if (!since.is_none() && value_less(record_time(record), since)) continue;
        if (!till.is_none() && value_less(till, record_time(record))) co_return;
        co_yield std::move(record);
    }
}

RecordStream progress(RecordStream ds, double since, double till, std::function<void(double)> progress_callback,
                      double granularity) {
    RecordStream in = std::move(ds);
    std::optional<double> last;
    for (Value& record : in) {
        const Value& t = record_time(record);
        if (!t.is_number()) throw TypeError("record time is not a number: " + t.repr());
        if (till - since == 0) throw ValueError("progress needs since and till apart (division by zero)");
        double p = (t.to_real() - since) / (till - since);
        p = limit(Value(p), Value(0.0), Value(1.0)).to_real();
        p = std::trunc(p / granularity) * granularity;
        if (!last || *last != p) {  // a NaN differs from everything and is always reported
            progress_callback(p);
            last = p;
        }
        co_yield std::move(record);
    }
    progress_callback(1.0);
}

RecordStream merge_iterables_by_t(std::vector<RecordStream> inputs_in) {
    std::vector<RecordStream> inputs = std::move(inputs_in);
    std::vector<std::optional<Value>> pending(inputs.size());
    const Value zero(0);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        pending[i] = inputs[i].next();
        if (!pending[i]) inputs[i] = RecordStream();  // an empty input is dropped (and closed) now
    }
    for (;;) {
        std::optional<std::size_t> best;
        const Value* best_t = nullptr;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!pending[i]) continue;
            const Value* t = time_or_null(*pending[i]);
            if (!t) t = &zero;
            if (!best || value_less(*t, *best_t)) {
                best = i;
                best_t = t;
            }
        }
        if (!best) co_return;
        Value record = std::move(*pending[*best]);
        pending[*best].reset();
        co_yield std::move(record);
        // Only now, when the caller asks for more, is the next record of that input read.
        pending[*best] = inputs[*best].next();
        if (!pending[*best]) inputs[*best] = RecordStream();
    }
}

}  // namespace kel
