#pragma once
// The monotonic clock of the router loop, in seconds since the system started. Tests move a fake one.
#include <ctime>

namespace router {

class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() = 0;
};

class MonotonicClock final : public Clock {
public:
    double now() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
};

}  // namespace router
