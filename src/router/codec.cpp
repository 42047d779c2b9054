#include "router/codec.hpp"

#include <cmath>
#include <string>

#include "kellib/errors.hpp"
#include "kellib/log.hpp"
#include "kellib/packet.hpp"
#include "router/signal_names.hpp"

namespace router {

namespace {

// The values map is a read of get_list and the overrides map starts with the 384 known names, so a
// name usually sits at a known place: look there first (one comparison of keys), then search.
class NearLookup {
public:
    explicit NearLookup(const kel::Map* m) : map_(m) {
        if (m && !m->empty()) {
            base_ = &m->entry(0);
            size_ = m->size();
        }
    }
    const kel::Value* find(std::size_t hint, const kel::Key& k) const {
        if (hint < size_ && base_[hint].first == k) return &base_[hint].second;
        return map_ ? map_->find(k) : nullptr;
    }

private:
    const kel::Map* map_;
    const kel::Map::Entry* base_ = nullptr;
    std::size_t size_ = 0;
};

// Where the output names stand in the send list and in the overrides map.
constexpr std::size_t values_do_at = 2;
constexpr std::size_t values_ao_at = 2 + digitals;
constexpr std::size_t overrides_do_at = digitals + analogs;
constexpr std::size_t overrides_ao_at = digitals + analogs + digitals;

// The value that goes out for an output variable: its override when one is set, else the image's.
inline const kel::Value& output_value(const NearLookup& overrides, std::size_t override_hint,
                                      const NearLookup& values, std::size_t value_hint, const kel::Key& name) {
    const kel::Value* o = overrides.find(override_hint, name);
    if (o && !o->is_none()) return *o;
    if (const kel::Value* v = values.find(value_hint, name)) return *v;
    throw kel::KeyError(name.as_text());
}

inline bool truth(const kel::Value& v) { return v.is_int() ? v.as_int() != 0 : v.truth(); }

}  // namespace

std::int64_t whole_for_field(const kel::Value& v, std::string_view what) {
    if (v.is_integral()) return v.to_int();
    if (v.is_real() && std::isfinite(v.as_real())) {
        double r = std::round(v.as_real());
        // Far beyond the 64-bit range only the low bits matter, and those survive the remainder.
        if (std::fabs(r) >= 4611686018427387904.0) r = std::fmod(r, 65536.0);
        return static_cast<std::int64_t>(r);
    }
    throw kel::TypeError(kel::format("%.*s: %s cannot be sent as a whole number", static_cast<int>(what.size()),
                                     what.data(), v.repr().c_str()));
}

ParseResult router_parse_packet(RouterState& st, std::span<const std::uint8_t> bytes) {
    auto* packet = dynamic_cast<kel::InputPacket*>(st.packet_in.get());
    if (!packet)
        throw kel::TypeError(kel::format("packet_in is %s, not an input packet",
                                         st.packet_in ? st.packet_in->describe().c_str() : "None"));
    if (st.analog_count < 0 || static_cast<std::size_t>(st.analog_count) > packet->analog_count())
        throw kel::ValueError(kel::format("analog_count %lld does not fit %s", static_cast<long long>(st.analog_count),
                                          packet->describe().c_str()));

    packet->from_buffer(bytes);
    ParseResult result;
    if (!packet->verify(st.verify_checksum != 0)) {
        kel::log::warn("err: header, tail or checksum");
        result.error_flag = 1;
        return result;
    }

    const std::int64_t sequence = packet->sequence();
    if (st.sequence_last && sequence != (*st.sequence_last + 1) % 256) {
        kel::log::warn("err: seq {} {}", *st.sequence_last, sequence);
        result.error_flag = 1;
    }
    st.sequence_last = sequence;

    // The board's count is a byte: the difference modulo 256 is what it counted since the last
    // packet, across a wrap too.
    const std::int64_t errors = packet->errors();
    st.errors_out += ((errors - st.errors_out_last) % 256 + 256) % 256;
    st.errors_out_last = errors;

    const auto analog_count = static_cast<std::size_t>(st.analog_count);
    const auto& counter_keys = counter_names();
    const auto& di_keys = di_names();
    const auto& ai_keys = ai_names();

    kel::Map& map = result.values;
    // The map becomes the router's int_mem, which then takes the relay follow-up and one scaled
    // value per analog input: room for those too, so the turn does not grow it again.
    map.reserve(1 + counters + digitals + analog_count + 1 + analog_count);
    map.append_new(errors_out_name(), st.errors_out);
    for (std::size_t i = 0; i < static_cast<std::size_t>(counters); ++i)
        map.append_new(counter_keys[i], static_cast<std::int64_t>(packet->counter(i)));
    for (std::size_t k = 0; k < kel::InputPacket::digital_bytes; ++k) {
        const unsigned byte = packet->digital(k);
        for (unsigned j = 0; j < 8; ++j)
            map.append_new(di_keys[8 * k + j], static_cast<std::int64_t>((byte >> j) & 1U));
    }
    for (std::size_t i = 0; i < analog_count; ++i)
        map.append_new(ai_keys[i], static_cast<std::int64_t>(packet->analog(i)));
    return result;
}

std::span<const std::uint8_t> router_generate_packet(const RouterState& st, const kel::Map& values) {
    auto* packet = dynamic_cast<kel::OutputPacket*>(st.packet_out.get());
    if (!packet)
        throw kel::TypeError(kel::format("packet_out is %s, not an output packet",
                                         st.packet_out ? st.packet_out->describe().c_str() : "None"));
    if (st.analog_out_count < 0 || static_cast<std::size_t>(st.analog_out_count) > packet->analog_count())
        throw kel::ValueError(kel::format("analog_out_count %lld does not fit %s",
                                          static_cast<long long>(st.analog_out_count), packet->describe().c_str()));

    const kel::Key& relay_name = set_output_relay_name();
    const kel::Key& reset_name = zero_counter_name();
    const NearLookup value_of(&values);
    const NearLookup override_of(st.overrides.is_map() ? &st.overrides.as_map() : nullptr);
    const kel::Value* relay = value_of.find(0, relay_name);
    if (!relay) throw kel::KeyError(relay_name.as_text());
    const kel::Value* reset = value_of.find(1, reset_name);
    if (!reset) throw kel::KeyError(reset_name.as_text());

    // Everything that can fail is converted before the record changes.
    const auto relay_bits = static_cast<std::uint8_t>(whole_for_field(*relay, relay_name.as_text()) & 0xFF);
    const auto reset_bits = static_cast<std::uint8_t>(whole_for_field(*reset, reset_name.as_text()) & 0xFF);
    const auto offset_bits = static_cast<std::uint8_t>(st.counters_offset & 0xFF);

    std::uint8_t digital[kel::OutputPacket::digital_bytes];
    const auto& do_keys = do_names();
    for (std::size_t k = 0; k < kel::OutputPacket::digital_bytes; ++k) {
        unsigned byte = 0;
        for (unsigned j = 0; j < 8; ++j) {
            const std::size_t i = 8 * k + j;
            if (truth(output_value(override_of, overrides_do_at + i, value_of, values_do_at + i, do_keys[i]))) byte |= 1U << j;
        }
        digital[k] = static_cast<std::uint8_t>(byte);
    }

    const auto analog_count = static_cast<std::size_t>(st.analog_out_count);
    std::int16_t analog[analogs];
    const auto& ao_keys = ao_names();
    for (std::size_t i = 0; i < analog_count; ++i) {
        const kel::Key& name = ao_keys[i];
        const kel::Value& v = output_value(override_of, overrides_ao_at + i, value_of, values_ao_at + i, name);
        const std::int64_t whole = v.is_int() ? v.as_int() : whole_for_field(v, name.as_text());
        analog[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(whole & 0xFFFF));
    }

    packet->fill_default();
    packet->set_sequence(static_cast<std::uint8_t>(st.seq & 0xFF));
    packet->set_relay(relay_bits);
    packet->set_counters_offset(offset_bits);
    packet->set_counters_reset(reset_bits);
    for (std::size_t k = 0; k < kel::OutputPacket::digital_bytes; ++k) packet->set_digital(k, digital[k]);
    for (std::size_t i = 0; i < analog_count; ++i) packet->set_analog(i, analog[i]);
    packet->fill_checksum();
    return packet->bytes();
}

}  // namespace router
