// Building, resetting and closing down the router state.
#include "kellib/errors.hpp"
#include "kellib/log.hpp"
#include "kellib/packet.hpp"
#include "router/router.hpp"
#include "router/signal_names.hpp"
#include "router/utils.hpp"

namespace router {
namespace {

// The 384 forceable names, in the order digital inputs, analog inputs, digital outputs, analog
// outputs.
std::vector<kel::Key> override_names() {
    std::vector<kel::Key> names;
    for (const auto* list : {&di_names(), &ai_names(), &do_names(), &ao_names()})
        names.insert(names.end(), list->begin(), list->end());
    return names;
}

// Keys are integer indices, as get_coeffs_and_offs puts them. A channel without a coefficient
// keeps none, which router_analog_recalc takes as no multiplication. A channel without an offset
// subtracts 0.
std::shared_ptr<const AnalogScale> make_scale(const kel::Value& coeffs, const kel::Value& offsets) {
    auto scale = std::make_shared<AnalogScale>();
    scale->coeff.assign(analogs, kel::Value());
    scale->offset.assign(analogs, kel::Value(0));
    for (std::size_t i = 0; i < analogs; ++i) {
        if (coeffs.is_map())
            if (const kel::Value* c = coeffs.as_map().find(kel::Key(static_cast<std::int64_t>(i)))) scale->coeff[i] = *c;
        if (offsets.is_map())
            if (const kel::Value* o = offsets.as_map().find(kel::Key(static_cast<std::int64_t>(i)))) scale->offset[i] = *o;
    }
    return scale;
}

}  // namespace

RouterState router_init(std::shared_ptr<kel::ProcessImage> mem, const std::string& device, double interval,
                        double pretimeout, double timeout, std::int64_t persistent_mode,
                        std::int64_t counters_offset, std::int64_t af, kel::Value sockaddr,
                        kel::Value analog_coeffs, kel::Value analog_offsets,
                        std::int64_t verify_checksum) {
    const kel::DeviceKind* kind = kel::find_device_kind(device);
    // Refused before any state is built, so nothing is half set up.
    if (!kind) throw kel::ValueError(kel::format("unknown device type %s", device.c_str()));

    RouterState st;
    st.mem = std::move(mem);
    st.device = device;
    st.interval = interval;
    st.pretimeout = pretimeout;
    st.timeout = timeout;
    st.persistent_mode = persistent_mode;
    st.counters_offset = counters_offset;
    st.af = af;
    st.sockaddr = std::move(sockaddr);
    // A non-map argument becomes an empty map, so make_scale falls back to its defaults for every
    // channel.
    st.analog_coeffs = analog_coeffs.is_map() ? std::move(analog_coeffs) : kel::Value(kel::Map{});
    st.analog_offsets = analog_offsets.is_map() ? std::move(analog_offsets) : kel::Value(kel::Map{});
    st.connected = 0;
    st.indicator = 0;
    // Built once and shared by every state this process makes.
    static const std::vector<kel::Key> names = override_names();
    // Every forceable name starts with none, so nothing is forced until a set_override message
    // arrives.
    st.overrides = dict_of_nones(names);
    st.actions = kel::Value::seq({"quit"});
    // A kind whose board sends no usable checksum ignores the caller's setting.
    if (!kind->checksum_verified) {
        kel::log::info("{} selected, overriding checksum verification setting to disabled", device);
        st.verify_checksum = 0;
    } else {
        st.verify_checksum = verify_checksum ? 1 : 0;
    }
    st.packet_in = kind->make_input();
    st.packet_out = kind->make_output();
    // These counts bound the analog channels that are decoded, scaled and sent for this kind.
    st.analog_count = static_cast<std::int64_t>(kind->analog_inputs);
    st.analog_out_count = static_cast<std::int64_t>(kind->analog_outputs);
    st.scale = make_scale(st.analog_coeffs, st.analog_offsets);
    // The state starts out as if after a timeout: no sequence, no errors, empty inputs.
    router_reset(st);
    return st;
}

void router_reset(RouterState& st) {
    st.seq = 0;
    st.sequence_last.reset();
    st.errors_in = 0;
    st.errors_out = 0;
    st.errors_out_last = 0;
    st.int_mem = kel::Map{};
    // A new version differs from scaled_version, so the next turn recalculates the scaled analog
    // values from the emptied int_mem.
    ++st.inputs_version;
    st.last_recv_t.reset();
    st.last_data_t.reset();
    // A last send at time 0 makes a send due at the first turn whose previous time has reached
    // interval.
    st.last_sent_t = 0.0;
}

void router_log_stats(const RouterState& st) {
    kel::log::info("errors in: {}, errors out: {}", st.errors_in, st.errors_out);
}

// Only the two link flags are zeroed; the inputs last written stay in the image.
void mem_cleanup(kel::ProcessImage& mem) {
    static const kel::Key status = kel::Key("IORSH_IORConnectStatus");
    static const kel::Key indicator = kel::Key("IORSH_IORConnectIndikator");
    mem.update(kel::Map{{status, 0}, {indicator, 0}});
}

}  // namespace router
