#pragma once
// The library's failures. Messages are the system's own texts; the entry reports them.
#include <cstdarg>
#include <stdexcept>
#include <string>

namespace kel {

// A general failure ("Unsupported platform (%s)", "Item structure size mismatch (%s %s)").
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept { return "Error"; }
};

// A value of the wrong kind ("%s has unknown type %s", a refused write).
class TypeError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "TypeError"; }
};

// A value of the right kind that cannot be used (a malformed address, text too long).
class ValueError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "ValueError"; }
};

// A name or key that is not held; the message is the name.
class KeyError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "KeyError"; }
};

// Fills a printf-style message text.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "kind: message" for any exception, for the lines that describe a failure in the log.
std::string describe_exception(const std::exception& e);

}  // namespace kel
