/*
 * Formats printf-style messages and turns exceptions into "kind: message" lines. It uses the
 * library's own kind for its Error classes and the demangled type name for any other exception.
 */
#include "kellib/errors.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <memory>
#include <typeinfo>
#include <vector>

namespace kel {

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // A first pass with no buffer measures the length; ap2 is a copy because this pass uses up ap.
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::vector<char> buf(static_cast<std::size_t>(n > 0 ? n : 0) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
    va_end(ap2);
    return std::string(buf.data(), static_cast<std::size_t>(n > 0 ? n : 0));
}

std::string describe_exception(const std::exception& e) {
    if (auto* k = dynamic_cast<const Error*>(&e)) return std::string(k->kind()) + ": " + e.what();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return std::string(status == 0 && name ? name.get() : typeid(e).name()) + ": " + e.what();
}

}  // namespace kel
