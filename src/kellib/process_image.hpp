#pragma once
// The process image as the router uses it: read many, write many, read one. KelVazUd is the real
// one over shared memory; tests may put a plain in-memory image in its place.
#include <optional>
#include <span>
#include <string>

#include "kellib/value.hpp"

namespace kel {

class ProcessImage : public Object {
public:
    // Reads every named variable now; all or nothing (KeyError naming the first unknown name).
    virtual Map get_many(std::span<const Key> names) const = 0;
    // Writes the entries in the map's order; stops at the first failure, which goes to the caller.
    virtual void update(const Map& values) = 0;
    // Reads one variable now (KeyError when the image does not hold it).
    virtual Value read(const Key& name) const = 0;
    // Whether the image holds the name.
    virtual bool contains(const Key& name) const = 0;
    // The variable's one-character type code, where the image knows it.
    virtual std::optional<char> type_code(const Key& name) const { (void)name; return std::nullopt; }
    // A path step into the image reads the variable of that name, or gives nothing.
    std::optional<Value> step(const Value& key) const override;
};

}  // namespace kel
