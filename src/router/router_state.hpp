#pragma once
// The record that the router loop carries from turn to turn. The loop works on its own copy and
// publishes a copy after every turn; the dynamic containers inside are shared copy-on-write, so a
// published state never changes and publishing costs no deep copy.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kellib/process_image.hpp"
#include "kellib/value.hpp"

namespace kel {
class Packet;
}

namespace router {

// The calibration by channel, taken once from `analog_coeffs` and `analog_offsets` so that the
// loop's scaling looks nothing up by key. A none coefficient means there is none (the scaled value
// stays a whole number); a missing offset is 0.
struct AnalogScale {
    std::vector<kel::Value> coeff;
    std::vector<kel::Value> offset;
};

struct RouterState {
    std::shared_ptr<kel::ProcessImage> mem;
    std::string device;
    double interval = 0.014;
    double pretimeout = 0.05;
    double timeout = 1.0;
    std::int64_t persistent_mode = 0;
    std::int64_t counters_offset = 1;
    std::int64_t af = 0;
    kel::Value sockaddr;        // sequence: host text, port (and flow info, scope id for IPv6)
    kel::Value analog_coeffs;   // map: channel -> real
    kel::Value analog_offsets;  // map: channel -> whole number
    std::int64_t connected = 0;
    std::int64_t indicator = 0;
    kel::Value overrides;  // map: variable name -> value or none
    kel::Value actions;    // sequence of texts
    std::int64_t verify_checksum = 1;
    std::shared_ptr<kel::Packet> packet_in;
    std::shared_ptr<kel::Packet> packet_out;
    std::int64_t analog_count = 0;
    std::int64_t analog_out_count = 0;
    // The reset group.
    std::int64_t seq = 0;
    std::optional<std::int64_t> sequence_last;
    std::int64_t errors_in = 0;
    std::int64_t errors_out = 0;
    std::int64_t errors_out_last = 0;
    kel::Value int_mem;  // map: variable name -> value
    std::optional<double> last_recv_t;
    std::optional<double> last_data_t;
    double last_sent_t = 0.0;
    // Added by router_run, the first turn and the first send.
    std::optional<std::int64_t> insize;
    std::optional<std::int64_t> run;  // shown as "_run"
    std::optional<std::int64_t> last_contact;
    std::optional<std::int64_t> last_data;
    std::optional<kel::Value> set_output_relay_last_sent;

    // Not part of the state's public form.
    std::shared_ptr<const AnalogScale> scale;
    // The forced inputs among `overrides` (digital inputs, then analog inputs below analog_count),
    // kept by set_override_helper so that a turn need not look through all 192 input names.
    std::shared_ptr<const std::vector<std::pair<kel::Key, kel::Value>>> forced_inputs;
    // Counts changes of the input values in int_mem; the scaling is redone only after one.
    std::uint64_t inputs_version = 0;
    std::uint64_t scaled_version = ~std::uint64_t{0};
};

}  // namespace router
