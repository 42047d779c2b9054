#pragma once
// Loading a shared library at run time and finding its functions by name: dlopen on Linux (and
// other POSIX systems), LoadLibrary on Windows.
#include <string>

namespace kel {

// The platform's name as the library reports it in messages ("Linux", "Windows", ...).
const char* platform_name();

class SharedLibrary {
public:
    // Loads `file`; a bare file name goes through the platform's library search. Failures are
    // kel::Error with the loader's message, or "Unsupported platform (%s)" where no loader exists.
    explicit SharedLibrary(const std::string& file);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    const std::string& file() const { return file_; }
    // The address of an exported function; kel::Error with the loader's message when missing.
    void* symbol(const char* name) const;
    template <class Fn>
    Fn function(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

private:
    std::string file_;
    void* handle_ = nullptr;
};

}  // namespace kel
