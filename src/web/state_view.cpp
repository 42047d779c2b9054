/*
 * Turns a RouterState into one kel::Map value for readers. The fixed keys always come first, in a
 * fixed order, and keys for state that may be absent follow only when it is set. published_view
 * wraps that map under "router" when the published state gives a router.
 */
#include "web/state_view.hpp"

#include "kellib/packet.hpp"

namespace router {
namespace {

// An empty optional becomes a default-constructed Value, so the key stays in the map even when the
// field is unset.
template <class T>
kel::Value optional_value(const std::optional<T>& v) {
    return v ? kel::Value(*v) : kel::Value();
}

}  // namespace

kel::Value router_state_view(const RouterState& st) {
    kel::Map m;
    // 34 is the most keys the map can take: the 29 fixed ones plus the 5 conditional ones below.
    m.reserve(34);
    // A present process image is wrapped as a shared pointer to a const kel::Object, and a missing
    // one becomes a default Value. Either way the "mem" key is always present.
    m.append_new("mem", st.mem ? kel::Value(std::shared_ptr<const kel::Object>(st.mem)) : kel::Value());
    m.append_new("device", st.device);
    m.append_new("interval", st.interval);
    m.append_new("pretimeout", st.pretimeout);
    m.append_new("timeout", st.timeout);
    m.append_new("persistent_mode", st.persistent_mode);
    m.append_new("counters_offset", st.counters_offset);
    m.append_new("af", st.af);
    m.append_new("sockaddr", st.sockaddr);
    m.append_new("analog_coeffs", st.analog_coeffs);
    m.append_new("analog_offsets", st.analog_offsets);
    m.append_new("connected", st.connected);
    m.append_new("indicator", st.indicator);
    m.append_new("overrides", st.overrides);
    m.append_new("actions", st.actions);
    m.append_new("verify_checksum", st.verify_checksum);
    // The packet records are handled like "mem": each is kept as a shared object when present and
    // as a default Value otherwise.
    m.append_new("packet_in", st.packet_in ? kel::Value(std::shared_ptr<const kel::Object>(st.packet_in)) : kel::Value());
    m.append_new("packet_out", st.packet_out ? kel::Value(std::shared_ptr<const kel::Object>(st.packet_out)) : kel::Value());
    m.append_new("analog_count", st.analog_count);
    m.append_new("analog_out_count", st.analog_out_count);
    m.append_new("seq", st.seq);
    m.append_new("sequence_last", optional_value(st.sequence_last));
    m.append_new("errors_in", st.errors_in);
    m.append_new("errors_out", st.errors_out);
    m.append_new("errors_out_last", st.errors_out_last);
    m.append_new("int_mem", st.int_mem);
    m.append_new("last_recv_t", optional_value(st.last_recv_t));
    m.append_new("last_data_t", optional_value(st.last_data_t));
    m.append_new("last_sent_t", st.last_sent_t);
    // Keys that the loop adds as it goes, in the order they first appear.
    if (st.insize) m.append_new("insize", *st.insize);
    // The key is "_run", with a leading underscore, even though the field is `run`.
    if (st.run) m.append_new("_run", *st.run);
    if (st.last_contact) m.append_new("last_contact", *st.last_contact);
    if (st.last_data) m.append_new("last_data", *st.last_data);
    if (st.set_output_relay_last_sent) m.append_new("set_output_relay_last_sent", *st.set_output_relay_last_sent);
    return kel::Value(std::move(m));
}

kel::Value published_view(const PublishedState& stru) {
    kel::Map m;
    // When router() gives nothing, the result is an empty map rather than a map with a null
    // "router".
    if (auto r = stru.router()) m.append_new("router", router_state_view(*r));
    return kel::Value(std::move(m));
}

}  // namespace router
