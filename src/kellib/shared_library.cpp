/*
 * Wraps the loader chosen at compile time. The constructor loads the library or throws kel::Error,
 * symbol() looks up an exported name, and the destructor unloads the library. Platforms without a
 * loader throw on construction.
 */
#include "kellib/shared_library.hpp"

#include "kellib/errors.hpp"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#endif

namespace kel {

const char* platform_name() {
#if defined(_WIN32)
    return "Windows";
#elif defined(__linux__)
    return "Linux";
#elif defined(__APPLE__)
    return "Darwin";
#elif defined(__FreeBSD__)
    return "FreeBSD";
#else
    return "unknown";
#endif
}

#if defined(_WIN32)

SharedLibrary::SharedLibrary(const std::string& file) : file_(file) {
    handle_ = reinterpret_cast<void*>(::LoadLibraryA(file.c_str()));
    if (!handle_) throw Error(format("cannot load %s (Windows error %lu)", file.c_str(), ::GetLastError()));
}

SharedLibrary::~SharedLibrary() {
    if (handle_) ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

void* SharedLibrary::symbol(const char* name) const {
    FARPROC p = ::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name);
    if (!p) throw Error(format("%s: function %s not found (Windows error %lu)", file_.c_str(), name, ::GetLastError()));
    return reinterpret_cast<void*>(p);
}

#elif defined(__unix__) || defined(__APPLE__)

SharedLibrary::SharedLibrary(const std::string& file) : file_(file) {
    // RTLD_NOW resolves every undefined symbol at load time, so missing dependencies fail here
    // rather than at a first call. RTLD_LOCAL keeps this library's symbols from resolving
    // references in later loads.
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        throw Error(why ? why : ("cannot load " + file).c_str());
    }
}

SharedLibrary::~SharedLibrary() {
    if (handle_) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
    ::dlerror();
    void* p = ::dlsym(handle_, name);
    if (!p) {
        const char* why = ::dlerror();
        throw Error(why ? std::string(why) : file_ + ": undefined symbol: " + name);
    }
    return p;
}

#else

SharedLibrary::SharedLibrary(const std::string& file) : file_(file) {
    // Throwing from the constructor means no object exists, so the defaulted destructor never runs
    // for such a library.
    throw Error(format("Unsupported platform (%s)", platform_name()));
}

SharedLibrary::~SharedLibrary() = default;

void* SharedLibrary::symbol(const char*) const {
    throw Error(format("Unsupported platform (%s)", platform_name()));
}

#endif

}  // namespace kel
