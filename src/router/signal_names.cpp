#include "router/signal_names.hpp"

#include <cstdio>

namespace router {

namespace {

std::vector<kel::Key> build(const char* pattern, int count) {
    std::vector<kel::Key> out;
    out.reserve(static_cast<std::size_t>(count));
    char buf[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, pattern, i);
        out.emplace_back(buf);
    }
    return out;
}

}  // namespace

const std::vector<kel::Key>& counter_names() {
    static const std::vector<kel::Key> names = build("IORSH_Count_%i", counters);
    return names;
}

const std::vector<kel::Key>& di_names() {
    static const std::vector<kel::Key> names = build("IORSH_DI_%03i", digitals);
    return names;
}

const std::vector<kel::Key>& ai_names() {
    static const std::vector<kel::Key> names = build("IORSH_AI_%02i", analogs);
    return names;
}

const std::vector<kel::Key>& ai_names_val() {
    static const std::vector<kel::Key> names = build("IORSH_AI_VAL_%02i", analogs);
    return names;
}

const std::vector<kel::Key>& do_names() {
    static const std::vector<kel::Key> names = build("IORSH_DO_%03i", digitals);
    return names;
}

const std::vector<kel::Key>& ao_names() {
    static const std::vector<kel::Key> names = build("IORSH_AO_%02i", analogs);
    return names;
}

const std::vector<kel::Key>& get_list() {
    static const std::vector<kel::Key> names = [] {
        std::vector<kel::Key> out;
        out.reserve(2 + digitals + analogs);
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
