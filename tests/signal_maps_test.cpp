/*
 * Checks the two readers of the signal sections of an INI file: build_signal_maps, which pairs
 * each configured name with an IORSH channel name in both directions, and load_silo_to_bin_mapping
 * with bin_of, which read silo-to-bin routes from output names. The cases cover family order,
 * padding, duplicates, bad channel numbers and missing files or sections.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kellib/errors.hpp"
#include "kellib/iniconfig.hpp"
#include "kellib/signal_maps.hpp"
#include "test_support.hpp"

using kel::Map;
using kel::Value;

namespace {

// Writes the bytes unchanged in binary mode and returns the path; every call overwrites the same
// base.ini, so a loop reuses one file.
std::string write_ini(const testing_support::TempDir& dir, const std::string& cp1250_text) {
    auto p = dir.path() / "base.ini";
    std::ofstream(p, std::ios::binary) << cp1250_text;
    return p.string();
}

// Turns a Map into text pairs in iteration order, so EXPECT_EQ checks order as well as content.
std::vector<std::pair<std::string, std::string>> entries(const Map& m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : m) out.emplace_back(k.as_text(), v.as_text());
    return out;
}

}  // namespace

TEST(BuildSignalMaps, FamiliesInOrderPaddingAndTheAnalogValuePair) {
    testing_support::TempDir dir;
    auto path = write_ini(dir,
                          "[AnalogOutput_Signals]\nValve = 3\n"
                          "[AnalogInput_Signals]\nV\xe1ha = 5\nBig = 123\n"
                          "[BinaryInput_Signals]\nStop = -7\nSpare = x\nOff = 255\nWide = 0255\nEmpty_Ch = 1234\n"
                          "[BinaryOutput_Signals]\nStop = 9\nAlso9 = 9\n");
    kel::SignalMaps maps = kel::build_signal_maps(path);
    using E = std::vector<std::pair<std::string, std::string>>;
    // Families come out as binary inputs, binary outputs, analog inputs, then analog outputs,
    // whatever the section order in the file. Digital channels pad to three digits and analog
    // channels to two, wider numbers stay whole (1234, 123), and -7 loses its sign. Each analog
    // input adds a name_val entry ahead of the plain one. Spare and Off get no entry, while Wide,
    // written 0255, does.
    EXPECT_EQ(entries(maps.base_to_ior), (E{
        {"Stop", "IORSH_DO_009"},  // later family wins, first place kept
        {"Wide", "IORSH_DI_255"}, {"Empty_Ch", "IORSH_DI_1234"}, {"Also9", "IORSH_DO_009"},
        {"V\xc3\xa1ha_val", "IORSH_AI_05_VAL"}, {"V\xc3\xa1ha", "IORSH_AI_05"},
        {"Big_val", "IORSH_AI_123_VAL"}, {"Big", "IORSH_AI_123"}, {"Valve", "IORSH_AO_03"},
    }));
    // Stop keeps its binary input channel here, because only base_to_ior takes the later family's
    // value.
    EXPECT_EQ(entries(maps.ior_to_base), (E{
        {"IORSH_DI_007", "Stop"}, {"IORSH_DI_255", "Wide"}, {"IORSH_DI_1234", "Empty_Ch"},
        {"IORSH_DO_009", "Also9"},  // two names on one channel: the later one
        {"IORSH_AI_05_VAL", "V\xc3\xa1ha_val"}, {"IORSH_AI_05", "V\xc3\xa1ha"},
        {"IORSH_AI_123_VAL", "Big_val"}, {"IORSH_AI_123", "Big"}, {"IORSH_AO_03", "Valve"},
    }));
}

TEST(BuildSignalMaps, BadChannelFailsWholeCallAndMissingFileGivesEmptyMaps) {
    testing_support::TempDir dir;
    // Each bad value follows a valid section, and the error text must name the section it is in.
    for (const char* bad : {"1.5", "abc", "", "0x10"}) {
        auto path = write_ini(dir, std::string("[BinaryInput_Signals]\nA = 1\n[AnalogOutput_Signals]\nB = ") + bad + "\n");
        try {
            kel::build_signal_maps(path);
            ADD_FAILURE() << bad;
        } catch (const kel::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("AnalogOutput_Signals"), std::string::npos) << e.what();
        }
    }
    // A missing file, or one with no signal section, gives empty maps instead of an error.
    auto none = kel::build_signal_maps((dir.path() / "missing.ini").string());
    EXPECT_TRUE(none.base_to_ior.empty() && none.ior_to_base.empty());
    auto other = kel::build_signal_maps(write_ini(dir, "[General]\nA = 1\n"));
    EXPECT_TRUE(other.base_to_ior.empty());
}

TEST(LoadSiloToBinMapping, HighestConfiguredBinWinsAndValuesAreNotParsed) {
    testing_support::TempDir dir;
    auto path = write_ini(dir,
                          "[BinaryOutput_Signals]\n"
                          "O_WTR1intoBin1 =\n"
                          "O_AGG1intoBin5 = 14\nO_AGG1intoBin3 = 12\n"
                          "O_CEM2intoBin4 = x\nO_CEM3intoBin2 = 255\nO_CEM3intoBin1 = 7\n"
                          "O_AGG1IntoBin9 = 1\nO_AGG10intoBin1 = 1\nO_AGG2intoBin10 = 1\n"
                          "O_ADM9intoBin9 = whatever\n");
    auto m = kel::load_silo_to_bin_mapping(path);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].material, "Aggregate");
    // Silo 1 is routed to bins 5 and 3 and gets 5; O_AGG1IntoBin9, with a capital I, is not read
    // as a route, or the answer would be 9.
    EXPECT_EQ(kel::bin_of(m, "Aggregate", 1), 5);
    EXPECT_EQ(kel::bin_of(m, "Cement", 2), std::nullopt);
    EXPECT_EQ(kel::bin_of(m, "Cement", 3), 1);
    // An empty value and plain text still give bins, so the value is never read as a number.
    EXPECT_EQ(kel::bin_of(m, "Water", 1), 1);
    EXPECT_EQ(kel::bin_of(m, "Admixture", 9), 9);
    EXPECT_EQ(m[3].material, "Admixture");
}

TEST(LoadSiloToBinMapping, MissingSectionOrFileFailsNamingTheSection) {
    testing_support::TempDir dir;
    for (auto path : {write_ini(dir, "[BinaryInput_Signals]\nA = 1\n"), (dir.path() / "none.ini").string()}) {
        try {
            kel::load_silo_to_bin_mapping(path);
            ADD_FAILURE();
        } catch (const kel::MissingSectionError& e) {
            EXPECT_NE(std::string(e.what()).find("BinaryOutput_Signals"), std::string::npos);
        }
    }
}
