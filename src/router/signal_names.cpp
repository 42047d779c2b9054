/*
 * Builds each list of interned process image names once, on its first call, and hands out
 * references to function-local statics that live for the rest of the program. Each list comes from
 * its family description, in index order. get_list joins the two single names with do_names and
 * ao_names, so it calls those on its own first use. The language initializes each static once,
 * even when the first calls come from several threads.
 */
#include "router/signal_names.hpp"

#include <cstdio>

#include "kellib/signal_families.hpp"

namespace router {

namespace {

// Makes one key per index 0..count-1 in order, so position i holds channel i's name; reserving
// first avoids regrowth.
std::vector<kel::Key> build(const kel::SignalFamily& f) {
    std::vector<kel::Key> out;
    out.reserve(static_cast<std::size_t>(f.count));
    for (int i = 0; i < f.count; ++i) out.emplace_back(kel::signal_name(f, i));
    return out;
}

}  // namespace

const std::vector<kel::Key>& counter_names() {
    static const std::vector<kel::Key> names = build(kel::counter_family);
    return names;
}

const std::vector<kel::Key>& di_names() {
    static const std::vector<kel::Key> names = build(kel::di_family);
    return names;
}

const std::vector<kel::Key>& ai_names() {
    static const std::vector<kel::Key> names = build(kel::ai_family);
    return names;
}

const std::vector<kel::Key>& ai_names_val() {
    static const std::vector<kel::Key> names = build(kel::ai_val_family);
    return names;
}

const std::vector<kel::Key>& do_names() {
    static const std::vector<kel::Key> names = build(kel::do_family);
    return names;
}

const std::vector<kel::Key>& ao_names() {
    static const std::vector<kel::Key> names = build(kel::ao_family);
    return names;
}

const std::vector<kel::Key>& get_list() {
    static const std::vector<kel::Key> names = [] {
        std::vector<kel::Key> out;
        // The reservation counts digitals and analogs for the two output lists plus the two single
        // names, 194 in all.
        out.reserve(2 + digitals + analogs);
        // The relay and counter-reset names sit at positions 0 and 1, before all outputs.
        out.push_back(set_output_relay_name());
        out.push_back(zero_counter_name());
        out.insert(out.end(), do_names().begin(), do_names().end());
        out.insert(out.end(), ao_names().begin(), ao_names().end());
        return out;
    }();
    return names;
}

const kel::Key& set_output_relay_name() {
    static const kel::Key k("IORSH_IORSetOutputRelay");
    return k;
}

const kel::Key& zero_counter_name() {
    static const kel::Key k("IORSH_IORZeroCounter");
    return k;
}

const kel::Key& get_output_relay_name() {
    static const kel::Key k("IORSH_IORGetOutputRelay");
    return k;
}

const kel::Key& errors_out_name() {
    static const kel::Key k("IORSH_ErrorsOut");
    return k;
}

}  // namespace router
