#pragma once
// The two conversions between the board's packets and named process image values. Pure: they take
// bytes and values and give values and bytes; no sockets, clocks or process image.
#include <cstdint>
#include <span>
#include <string_view>

#include "kellib/value.hpp"
#include "router/router_state.hpp"

namespace router {

struct ParseResult {
    kel::Map values;     // empty for a rejected packet
    int error_flag = 0;  // 1 for a rejected or out-of-sequence packet
};

// Decodes one input packet (the first packet-size bytes of `bytes`) into the state's input record.
// A packet with a wrong head, head2 or tail, or (when the state's verify_checksum is 1) a wrong
// checksum, is rejected: warning "err: header, tail or checksum", empty map, flag 1, and the state
// keeps its sequence tracking and error counts. A valid packet updates sequence_last, errors_out
// and errors_out_last and gives, in this order, "IORSH_ErrorsOut", the 8 counters, the 128 digital
// inputs (0 or 1) and the raw analog inputs 0 to analog_count-1. A sequence number that does not
// follow the last one logs "err: seq <last> <new>" and sets the flag; the packet is still used.
//
// The board's error count is a byte that wraps: errors_out grows by the difference to the last
// count modulo 256 (250 then 5 adds 11). The first packet after a reset adds its whole count.
//
// Throws kel::ValueError when `bytes` is shorter than the input record, or when the state's
// analog_count exceeds the record's analog inputs; kel::TypeError when packet_in is not an input
// record.
ParseResult router_parse_packet(RouterState& st, std::span<const std::uint8_t> bytes);

// Builds one output packet in the state's output record (shared and reused: the state is const, the
// record is not) and gives its bytes, valid until the next call on the same record. `values` is the
// read of get_list() from the process image; an override that is not none replaces the image's
// value of a digital or analog output. Digital outputs are sent as their truth value; the relay
// byte, the counter reset byte and the counters offset as their low 8 bits; analog outputs as their
// low 16 bits. See whole_for_field for what an integer field takes.
//
// Throws kel::KeyError naming a variable that `values` lacks, kel::TypeError for a value that an
// integer field cannot take, kel::ValueError when analog_out_count exceeds the record's analog
// outputs.
std::span<const std::uint8_t> router_generate_packet(const RouterState& st, const kel::Map& values);

// The whole number that an integer packet field sends for `v`: integers and truth values as they
// are; a finite real rounded to the nearest whole number, halves away from zero (1234.6 sends 1235,
// -0.5 sends -1). Anything else (a non-finite real, a text, a byte string, none, a container, an
// object) throws kel::TypeError naming `what` and the value: nothing half-meant goes on the wire.
// The result is only meaningful in its low 16 bits for reals beyond that range.
std::int64_t whole_for_field(const kel::Value& v, std::string_view what);

}  // namespace router
