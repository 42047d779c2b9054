// What every turn puts into int_mem and writes into the process image. Values go in only when
// they differ from what int_mem holds, so a turn without news leaves the published map shared.
#include <cmath>

#include "router/router.hpp"
#include "router/signal_names.hpp"

namespace router {
namespace {

bool put_changed(kel::Value& map, const kel::Key& k, const kel::Value& v) {
    const kel::Value* cur = map.as_map().find(k);
    if (cur && cur->same(v)) return false;
    map.mut_map().put(k, v);
    return true;
}

kel::Value subtract(const kel::Value& a, const kel::Value& b) {
    if (a.is_integral() && b.is_integral()) return kel::Value(a.to_int() - b.to_int());
    return kel::Value(a.to_real() - b.to_real());
}

kel::Value multiply(const kel::Value& a, const kel::Value& b) {
    if (a.is_integral() && b.is_integral()) return kel::Value(a.to_int() * b.to_int());
    return kel::Value(a.to_real() * b.to_real());
}

}  // namespace

void router_handle_input_overrides(RouterState& st) {
    if (!st.forced_inputs) return;
    for (const auto& [name, value] : *st.forced_inputs)
        if (put_changed(st.int_mem, name, value)) ++st.inputs_version;
}

void router_analog_recalc(RouterState& st) {
    // Scaled values follow the raw ones: nothing to redo while no input changed.
    if (st.scaled_version == st.inputs_version) return;
    st.scaled_version = st.inputs_version;
    const auto& ai = ai_names();
    const auto& val = ai_names_val();
    const AnalogScale& scale = *st.scale;
    for (std::int64_t i = 0; i < st.analog_count; ++i) {
        auto idx = static_cast<std::size_t>(i);
        const kel::Value* raw = st.int_mem.as_map().find(ai[idx]);
        if (!raw || !raw->is_number()) continue;  // overrides are numbers; nothing else can be scaled
        kel::Value scaled = subtract(*raw, scale.offset[idx]);
        if (!scale.coeff[idx].is_none()) scaled = multiply(scaled, scale.coeff[idx]);
        put_changed(st.int_mem, val[idx], scaled);
    }
}

void router_write_to_mem(const RouterState& st, kel::ProcessImage& mem) {
    static const kel::Key keys[6] = {kel::Key("IORSH_IORConnectStatus"), kel::Key("IORSH_IORConnectIndikator"),
                                     kel::Key("IORSH_ErrorsIn"),         kel::Key("IORSH_ErrorsOut"),
                                     kel::Key("IORSH_LastContact"),      kel::Key("IORSH_LastData")};
    // One status map per thread, refilled in place: no allocation in the turn.
    thread_local kel::Map status = [] {
        kel::Map m;
        for (const auto& k : keys) m.put(k, 0);
        return m;
    }();
    status.put(keys[0], st.connected);
    status.put(keys[1], st.indicator);
    status.put(keys[2], st.errors_in);
    status.put(keys[3], st.errors_out);
    status.put(keys[4], st.last_contact.value_or(0));
    status.put(keys[5], st.last_data.value_or(0));
    mem.update(status);
    mem.update(st.int_mem.as_map());
}

}  // namespace router
