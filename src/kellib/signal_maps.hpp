#pragma once
// The plant's signal names in base.ini, translated to and from process image names, and the
// silo-to-bin assignments read from the names of the configured binary outputs.
#include <optional>
#include <string>
#include <vector>

#include "kellib/value.hpp"

namespace kel {

struct SignalMaps {
    Map base_to_ior;  // plant signal name -> process image name
    Map ior_to_base;  // process image name -> plant signal name
};

// Reads base.ini (code page 1250) afresh: the sections BinaryInput_Signals (IORSH_DI_%03i),
// BinaryOutput_Signals (IORSH_DO_%03i), AnalogInput_Signals (IORSH_AI_%02i, and name + "_val" to
// IORSH_AI_%02i_VAL before the plain pair) and AnalogOutput_Signals (IORSH_AO_%02i), in that order,
// each entry's value being its channel (sign ignored). The texts "x" and "255" mean no channel.
// Any other value that is not a decimal integer raises ValueError naming the file, section and key.
// A missing file or section simply contributes nothing. A key entered again keeps its first place.
SignalMaps build_signal_maps(const std::string& path);

// One silo feeding one bin.
struct SiloBin {
    std::string material;  // "Aggregate", "Cement", "Water", "Admixture"
    int silo;              // 1..9
    int bin;               // 1..9
};
// Keyed by (material, silo), in the order of first setting.
using SiloToBinMap = std::vector<SiloBin>;

// For every material (AGG, CEM, WTR, ADM) and silo and bin 1..9, the key "O_%s%dintoBin%d" in
// BinaryOutput_Signals with any value but "x" and "255" assigns the bin; the highest such bin wins.
// MissingSectionError (naming the file and the section) when base.ini lacks BinaryOutput_Signals.
SiloToBinMap load_silo_to_bin_mapping(const std::string& path);

// The bin of a material's silo, or nothing.
std::optional<int> bin_of(const SiloToBinMap& m, const std::string& material, int silo);

}  // namespace kel
