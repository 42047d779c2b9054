#pragma once
// The process image variables through which the board's inputs reach the installation and the
// installation's outputs reach the board. Every list is ordered by index and built once, as
// interned keys, so the router's hot path never touches a string.
//
//   counter_names  "IORSH_Count_%i"     0..7    board to image
//   di_names       "IORSH_DI_%03i"      0..127  board to image (0 or 1)
//   ai_names       "IORSH_AI_%02i"      0..63   board to image (raw, signed)
//   ai_names_val   "IORSH_AI_VAL_%02i"  0..63   router to image (scaled)
//   do_names       "IORSH_DO_%03i"      0..127  image to board (sent as truth value)
//   ao_names       "IORSH_AO_%02i"      0..63   image to board (low 16 bits; "nif" only)
//   get_list       "IORSH_IORSetOutputRelay", "IORSH_IORZeroCounter", do_names, ao_names (194)
#include <vector>

#include "kellib/value.hpp"

namespace router {

inline constexpr int counters = 8;
inline constexpr int digitals = 128;
inline constexpr int analogs = 64;

const std::vector<kel::Key>& counter_names();
const std::vector<kel::Key>& di_names();
const std::vector<kel::Key>& ai_names();
const std::vector<kel::Key>& ai_names_val();
const std::vector<kel::Key>& do_names();
const std::vector<kel::Key>& ao_names();
// The names read from the process image before each send, in this order.
const std::vector<kel::Key>& get_list();

// Single names.
const kel::Key& set_output_relay_name();  // "IORSH_IORSetOutputRelay": the relay byte sent
const kel::Key& zero_counter_name();      // "IORSH_IORZeroCounter": the counter reset byte sent
const kel::Key& get_output_relay_name();  // "IORSH_IORGetOutputRelay": relay value of the last send
const kel::Key& errors_out_name();        // "IORSH_ErrorsOut": the board's accumulated error count

}  // namespace router
