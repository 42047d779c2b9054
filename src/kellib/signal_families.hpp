#pragma once
// The numbered families of the plant's process image variables that the router owns ("IORSH_DI_000"
// to "IORSH_DI_127", ...), defined once for the router, the process image stand-in and the benches.
// Header only: the stand-in links nothing of ours.
#include <string>

namespace kel {

struct SignalFamily {
    const char* prefix;  // "IORSH_DI_"
    int width;           // digits of the number, zero-padded; 0 for as many as it takes
    int count;           // members, numbered from 0
};

inline constexpr SignalFamily counter_family{"IORSH_Count_", 0, 8};
inline constexpr SignalFamily di_family{"IORSH_DI_", 3, 128};
inline constexpr SignalFamily ai_family{"IORSH_AI_", 2, 64};
inline constexpr SignalFamily ai_val_family{"IORSH_AI_VAL_", 2, 64};
inline constexpr SignalFamily do_family{"IORSH_DO_", 3, 128};
inline constexpr SignalFamily ao_family{"IORSH_AO_", 2, 64};

// Member i of the family: "IORSH_DI_007".
inline std::string signal_name(const SignalFamily& f, int i) {
    std::string number = std::to_string(i);
    if (static_cast<int>(number.size()) < f.width) number.insert(0, static_cast<std::size_t>(f.width) - number.size(), '0');
    return f.prefix + number;
}

}  // namespace kel
