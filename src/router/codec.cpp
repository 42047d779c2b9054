#include "router/codec.hpp"

#include <cmath>
#include <string>

#include <spdlog/spdlog.h>

#include "kellib/errors.hpp"
#include "kellib/packet.hpp"
#include "router/signal_names.hpp"

namespace router {

namespace {

const kel::Value* find_override(const kel::Value& overrides, const kel::Key& name) {
    if (!overrides.is_map()) return nullptr;
    const kel::Value* v = overrides.as_map().find(name);
    return v && !v->is_none() ? v : nullptr;
}

// The value that goes out for an output variable: its override when one is set, else the image's.
const kel::Value& output_value(const kel::Value& overrides, const kel::Map& values, const kel::Key& name) {
    if (const kel::Value* o = find_override(overrides, name)) return *o;
    if (const kel::Value* v = values.find(name)) return *v;
    throw kel::KeyError(name.as_text());
}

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
        spdlog::warn("err: header, tail or checksum");
        result.error_flag = 1;
        return result;
    }

    const std::int64_t sequence = packet->sequence();
    if (st.sequence_last && sequence != (*st.sequence_last + 1) % 256) {
        spdlog::warn("err: seq {} {}", *st.sequence_last, sequence);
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
    map.reserve(1 + counters + digitals + analog_count);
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
    const kel::Value* relay = values.find(relay_name);
    if (!relay) throw kel::KeyError(relay_name.as_text());
    const kel::Value* reset = values.find(reset_name);
    if (!reset) throw kel::KeyError(reset_name.as_text());

    // Everything that can fail is converted before the record changes.
    const auto relay_bits = static_cast<std::uint8_t>(whole_for_field(*relay, relay_name.as_text()) & 0xFF);
    const auto reset_bits = static_cast<std::uint8_t>(whole_for_field(*reset, reset_name.as_text()) & 0xFF);
    const auto offset_bits = static_cast<std::uint8_t>(st.counters_offset & 0xFF);

    std::uint8_t digital[kel::OutputPacket::digital_bytes];
    const auto& do_keys = do_names();
    for (std::size_t k = 0; k < kel::OutputPacket::digital_bytes; ++k) {
        unsigned byte = 0;
        for (unsigned j = 0; j < 8; ++j)
            if (output_value(st.overrides, values, do_keys[8 * k + j]).truth()) byte |= 1U << j;
        digital[k] = static_cast<std::uint8_t>(byte);
    }

    const auto analog_count = static_cast<std::size_t>(st.analog_out_count);
    std::int16_t analog[analogs];
    const auto& ao_keys = ao_names();
    for (std::size_t i = 0; i < analog_count; ++i) {
        const kel::Key& name = ao_keys[i];
        const kel::Value& v = output_value(st.overrides, values, name);
        analog[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(whole_for_field(v, name.as_text()) & 0xFFFF));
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
