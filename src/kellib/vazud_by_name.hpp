#pragma once
// A second accessor of the process image that makes one call into the library for every read and
// write, naming the variable and letting the library find it (its by-name functions), where
// KelVazUd maps the item array once. It serves the 8-bit, long, double and text kinds; the
// 16-bit kinds "M" and "W" are refused like any unknown code.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kellib/value.hpp"

namespace kel {

class KelVazUd_old {
public:
    // Opens a KelVazUd (by its default library) for the variable names and closes it again, then
    // loads the by-name library: "./vazud.so" (relative to the working directory) on Linux,
    // "vazud.dll" on Windows; "Unsupported platform (%s)" elsewhere.
    KelVazUd_old();
    // The same with the two library files given (an installation's own paths, a test double).
    KelVazUd_old(const std::string& item_library_file, const std::string& by_name_library_file);
    ~KelVazUd_old();  // VazUdClose once
    KelVazUd_old(const KelVazUd_old&) = delete;
    KelVazUd_old& operator=(const KelVazUd_old&) = delete;

    static std::string default_library_file();

    // The names that the item array held at construction; no library call.
    const std::vector<std::string>& keys() const { return names_; }

    // One read call by the variable's type code, asked of the library on the first access to the
    // name only: "B"/"O"/"H" and "L" give integers, "D" a real, "$" a byte string (ReadString).
    // Any other code raises TypeError "%s has unknown type %s", on every access to that name.
    Value read(std::string_view name);
    Value operator[](std::string_view name) { return read(name); }
    // One write call by the type code: integers (cut to the width) for "B"/"O"/"H" and "L",
    // numbers for "D", byte strings or texts for "$"; TypeError for another kind of value.
    void write(std::string_view name, const Value& value);

    // The bytes of a "$" variable through a 1024-byte buffer, up to its first zero byte (all 1024
    // when there is none); the type code is not consulted.
    std::string ReadString(std::string_view name);

    // Name -> type code (one-character text) of every name accessed so far.
    const Map& types() const { return types_; }

private:
    struct Library;
    void open(const std::string& by_name_library_file);
    char type_code(const std::string& name);

    std::vector<std::string> names_;
    std::unique_ptr<Library> lib_;
    Map types_;
};

}  // namespace kel
