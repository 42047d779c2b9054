/*
 * A path step gives the variable named by a text key when its symbol already exists and the image
 * holds it; otherwise it gives nothing.
 */
#include "kellib/process_image.hpp"

namespace kel {

std::optional<Value> ProcessImage::step(const Value& key) const {
    if (!key.is_text()) return std::nullopt;
    auto sym = Symbol::find(key.as_text());
    if (!sym || !contains(Key(*sym))) return std::nullopt;
    try {
        return read(Key(*sym));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kel
