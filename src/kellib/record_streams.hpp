#pragma once
// Operations that the installation's programs chain over record streams: a time window, a
// progress report and the interleaving of time-ordered streams. Each takes its input streams over
// and gives a lazy stream; an input is given up as soon as it is no longer needed.
#include <functional>
#include <utility>
#include <vector>

#include "kellib/record_files.hpp"
#include "kellib/value.hpp"

namespace kel {

// The time of a record: its "t"; KeyError "'t'" when it has none.
const Value& record_time(const Value& record);

// The records of `ds` from `since` on, up to `till` (none: no bound; records at a bound pass).
// The first record after `till` ends the stream without reading further. With a bound, a record
// without "t" raises KeyError.
RecordStream filter_since_till(RecordStream ds, Value since = Value(), Value till = Value());

// The records of `ds` unchanged; before giving a record whose progress (t - since) / (till - since),
// limited to 0..1 and cut down to a multiple of `granularity` in doubles, differs from the last one
// reported, calls `progress_callback` with it; after the last record calls it with 1 once more.
// A record without "t" raises KeyError; `since` equal to `till` raises ValueError at the first record.
RecordStream progress(RecordStream ds, double since, double till, std::function<void(double)> progress_callback,
                      double granularity = 0.01);

// The records of all inputs, always the pending one with the smallest "t" next (a record without
// "t" counts as 0; ties go to the earlier input). Inputs are neither checked nor sorted.
RecordStream merge_iterables_by_t(std::vector<RecordStream> inputs);
template <class... Streams>
RecordStream merge_iterables_by_t(RecordStream first, Streams&&... rest) {
    std::vector<RecordStream> inputs;
    inputs.push_back(std::move(first));
    (inputs.push_back(std::forward<Streams>(rest)), ...);
    return merge_iterables_by_t(std::move(inputs));
}

}  // namespace kel
