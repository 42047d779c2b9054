// router.ini and settings.ini: where they are found, what the router takes from them and how bad
// content is treated.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kellib/cp1250.hpp"
#include "kellib/iniconfig.hpp"
#include "app/config_files.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Creates any missing parent directories, then writes the bytes in binary mode so that CR/LF pairs
// and non-ASCII bytes reach the file exactly as given. An existing file is truncated.
void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// Moves the installation root to a fresh temporary tree and the working directory to its "router"
// folder, for the life of the fixture.
class ConfigFiles : public ::testing::Test {
protected:
    // Saves any previous KEL500_ROOT so that TearDown can put it back. If the variable is absent,
    // old_root_ stays empty.
    void SetUp() override {
        if (const char* old = std::getenv("KEL500_ROOT")) old_root_ = old;
        old_cwd_ = fs::current_path();
        // The root lives inside the fixture's TempDir, so each test starts from an empty
        // installation tree.
        root = dir.path() / "kel500";
        ::setenv("KEL500_ROOT", (root.string() + "/").c_str(), 1);
        // The router folder has to exist before it can become the working directory. Relative
        // lookups such as "router.ini" and "../set/settings/settings.ini" are resolved from there.
        fs::create_directories(root / "router");
        fs::current_path(root / "router");
    }
    // Undoes SetUp in reverse: the working directory goes back first, then KEL500_ROOT gets its
    // saved value, or is unset if it was unset before.
    void TearDown() override {
        fs::current_path(old_cwd_);
        if (old_root_)
            ::setenv("KEL500_ROOT", old_root_->c_str(), 1);
        else
            ::unsetenv("KEL500_ROOT");
    }

    testing_support::TempDir dir;
    fs::path root;

private:
    // Empty when KEL500_ROOT was not set at SetUp. That makes TearDown unset the variable rather
    // than set it to an empty string.
    std::optional<std::string> old_root_;
    fs::path old_cwd_;
};

using testing_support::LogCapture;

// --- router.ini ------------------------------------------------------------------------------------

TEST_F(ConfigFiles, RouterIniLookupOrder) {
    // Nothing exists yet, so every candidate location misses.
    EXPECT_EQ(router::find_router_ini(), std::nullopt);
    write_bytes(root / "router/router.ini", "");  // the working directory is root/router
    // The absolute root/router entry is returned, not the plain "router.ini", even though the
    // working directory makes both name the same file. The root entries are tried before the plain
    // name.
    EXPECT_EQ(router::find_router_ini(), root.string() + "/router/router.ini");
    fs::rename(root / "router/router.ini", root / "router/elsewhere.ini");
    write_bytes(root / "router/router.ini/keep", "");  // a directory named router.ini does not count
    EXPECT_EQ(router::find_router_ini(), std::nullopt);
    fs::remove_all(root / "router/router.ini");
    // Leaving root/router makes the plain "router.ini" entry refer to the temporary directory's
    // top instead.
    fs::current_path(dir.path());
    write_bytes(dir.path() / "router.ini", "");
    // With no file under the root, the last, relative entry wins. It is returned exactly as
    // written, without being made absolute.
    EXPECT_EQ(router::find_router_ini(), "router.ini");
    write_bytes(root / "router/router.ini", "");
    // Once root/router/router.ini exists again, it takes precedence over the file in the working
    // directory.
    EXPECT_EQ(router::find_router_ini(), root.string() + "/router/router.ini");
    write_bytes(root / "conf/router.ini", "");
    // root/conf comes first in the lookup order, so it beats both other locations.
    EXPECT_EQ(router::find_router_ini(), root.string() + "/conf/router.ini");
}

// Each case writes router.ini anew. A key whose value is bad is dropped on its own, while the
// other keys of the same file are still taken.
TEST_F(ConfigFiles, CfgFromIniTakesEachKeyOnItsOwn) {
    struct Case {
        const char* name;
        std::string text;
        // The exact map expected: its key set and the kind of each value both count.
        kel::Map expected;
        const char* warned_ms;  // the Timeout named in the WARNING, "" for none
    };
    // The cases show the rules. Address splits at one colon into addr and port, and an empty host
    // or a port of zero is left out. An empty, non-numeric or extra-colon port drops the whole
    // Address. Timeout must be whole milliseconds and is stored in seconds, so 1500 gives 1.5 and
    // 250 gives 0.25, while "1.5" is dropped. Counters_Offset "2.0" is not whole and is dropped.
    const std::vector<Case> cases = {
        {"all_four",
         "[General]\r\nAddress = 127.0.0.1:2001\r\nCounters_Offset = 3\r\nDevice = nif\r\nTimeout = 1500\r\n",
         kel::Map{{"addr", "127.0.0.1"}, {"port", 2001}, {"counters_offset", 3}, {"device", "nif"},
                  {"timeout", 1.5}},
         "1500"},
        {"address_without_port", "[General]\nAddress=127.0.0.1\n", kel::Map{{"addr", "127.0.0.1"}}, ""},
        {"address_ipv6_has_two_colons", "[General]\nAddress=::1\n", kel::Map{}, ""},
        {"address_host_only", "[General]\nAddress=localhost\n", kel::Map{{"addr", "localhost"}}, ""},
        {"address_port_only", "[General]\nAddress=:2002\n", kel::Map{{"port", 2002}}, ""},
        {"address_port_zero", "[General]\nAddress=127.0.0.1:0\n", kel::Map{{"addr", "127.0.0.1"}}, ""},
        {"address_empty", "[General]\nAddress=\nDevice=net\n", kel::Map{{"device", "net"}}, ""},
        {"address_bad_ports", "[General]\nAddress=127.0.0.1:\n", kel::Map{}, ""},
        {"address_non_numeric_port", "[General]\nAddress=127.0.0.1:x\nDevice=nut\n", kel::Map{{"device", "nut"}},
         ""},
        {"address_two_colons_in_text", "[General]\nAddress=a:1:2\n", kel::Map{}, ""},
        {"timeout_with_decimal_point", "[General]\nTimeout=1.5\nDevice=nif\n", kel::Map{{"device", "nif"}}, ""},
        {"counters_offset_not_whole", "[General]\nCounters_Offset=2.0\nTimeout=250\n", kel::Map{{"timeout", 0.25}},
         "250"},
        {"device_empty", "[General]\nDevice=\n", kel::Map{{"device", ""}}, ""},
        {"names_differ_in_case", "[general]\nDevice=nif\n[General]\ndevice=nif\nTIMEOUT=100\n", kel::Map{}, ""},
        {"no_general_section", "[Other]\nDevice=nif\n", kel::Map{}, ""},
        {"default_section_counts", "[DEFAULT]\nDevice=net\n[General]\nTimeout=2000\n",
         kel::Map{{"device", "net"}, {"timeout", 2.0}}, "2000"},
        {"other_keys_ignored", "[General]\nColour=blue\n[Board]\nAddress=127.0.0.1\n", kel::Map{}, ""},
    };
    // Section and key names match only in their exact case. Keys from [DEFAULT] show through into
    // [General]. Keys in other sections, or with other names, are ignored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(root / "router/router.ini", c.text);
        // A fresh capture for each case, so only the warnings of this one call are compared.
        LogCapture log;
        kel::Map got = router::cfg_from_ini("router.ini");
        EXPECT_EQ(kel::Value(got).repr(), kel::Value(c.expected).repr());
        // at() throws for a key that is missing from expected. The repr comparison above already
        // fails in that case.
        for (const auto& [k, v] : got) EXPECT_TRUE(v.same(c.expected.at(k))) << k.as_text() << " " << v.repr();
        // Only the first character is tested, because "" marks a case without a warning. A warning
        // names the value as written in the file, before the conversion to seconds.
        if (*c.warned_ms)
            EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("warning: timeout ") + c.warned_ms +
                                                             " read from ini file, converting from ms to s"});
        else
            EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
}

// Non-ASCII bytes in router.ini are read as code page 1250 and converted, so the stored device
// text differs from the file's bytes. The ASCII parts pass through unchanged.
TEST_F(ConfigFiles, CfgFromIniReadsCodePage1250) {
    write_bytes(root / "router/router.ini", "[General]\nDevice=za\x9D\xED\x9E" "en\xED\n");  // "zaťížení"
    EXPECT_EQ(router::cfg_from_ini("router.ini").at("device"),
              kel::Value("za\xC5\xA5\xC3\xAD\xC5\xBE" "en\xC3\xAD"));
}

// Unlike a bad value for one key, a structural fault or a byte that code page 1250 leaves
// undefined makes cfg_from_ini throw. No part of such a file is kept.
TEST_F(ConfigFiles, CfgFromIniRejectedFilesPropagate) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"key_before_header", "Device=nif\n[General]\n"},
        {"repeated_section", "[General]\nDevice=nif\n[General]\n"},
        {"repeated_key", "[General]\nDevice=nif\nDevice=net\n"},
        {"unparsable_line", "[General]\nDevice=nif\nthis is no key line\n"},
        {"undefined_byte", "[General]\nDevice=ni\x81\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(root / "router/router.ini", c.text);
        EXPECT_THROW(router::cfg_from_ini("router.ini"), kel::Error);
    }
    // A file that cannot be opened is an empty document: nothing is supplied.
    EXPECT_TRUE(router::cfg_from_ini("missing.ini").empty());
}

// --- settings.ini ----------------------------------------------------------------------------------

TEST_F(ConfigFiles, SettingsIniAutodetection) {
    // Neither settings.ini location exists yet.
    EXPECT_EQ(router::find_settings_ini(), std::nullopt);
    write_bytes(root / "set/settings/settings.ini", "");
    // From root/router, the relative entry names the same file and comes first.
    EXPECT_EQ(router::find_settings_ini(), "../set/settings/settings.ini");
    // From the temporary directory's top, the relative entry points at nothing, so the absolute
    // entry under the root is the one found.
    fs::current_path(dir.path());
    EXPECT_EQ(router::find_settings_ini(), root.string() + "/set/settings/settings.ini");
}

// The calibration as "channel:value" pairs, each value with its kind, for easy comparison.
std::string calibration(const kel::Map& m) {
    // Each pair is written as "channel:repr", followed by "r" for a real or "i" for an integer.
    // For example, a coefficient written as 2 shows as "0:2.0r". Pairs follow the map's own
    // iteration order.
    std::string out;
    for (const auto& [k, v] : m) {
        // The map is keyed by integer channel numbers, not by the key names from the file.
        EXPECT_TRUE(k.is_int());
        out += (out.empty() ? "" : " ") + std::to_string(k.as_int()) + ":" + v.repr() + (v.is_real() ? "r" : "i");
    }
    return out;
}

// Coefficients become reals and offsets become integers, so "+3" gives 3i. Key names match in any
// case, but section names only exactly. Only channels 0 to 99 are read, so "Coefficient100" and
// the zero-padded "Coefficient05" are skipped. An offset is kept only for a channel that has a
// coefficient: Offset7 goes without Coefficient7, and without a coefficients section no offsets
// are kept.
TEST_F(ConfigFiles, CoefficientsAndOffsetsPerChannel) {
    struct Case {
        const char* name;
        std::string text;
        std::string coeffs, offsets;
    };
    const std::vector<Case> cases = {
        {"both_sections",
         "[AnalogInput_Coefficients]\nCoefficient0=2\nCoefficient1 = 0.5\n"
         "[AnalogInput_Offsets]\nOffset0=-10\nOffset1=+3\n",
         "0:2.0r 1:0.5r", "0:-10i 1:3i"},
        {"keys_in_other_capitals",
         "[AnalogInput_Coefficients]\ncoefficient3=1.5\n[AnalogInput_Offsets]\nOFFSET3=7\n", "3:1.5r", "3:7i"},
        {"coefficient_without_offset_and_offset_without_coefficient",
         "[AnalogInput_Coefficients]\nCoefficient5=1.25\n[AnalogInput_Offsets]\nOffset7=4\n", "5:1.25r", ""},
        {"channel_100_never_read",
         "[AnalogInput_Coefficients]\nCoefficient99=3\nCoefficient100=4\nCoefficient05=9\n"
         "[AnalogInput_Offsets]\nOffset99=1\nOffset100=2\n",
         "99:3.0r", "99:1i"},
        {"no_offsets_section", "[AnalogInput_Coefficients]\nCoefficient2=2e-3\n", "2:0.002r", ""},
        {"no_coefficients_section", "[AnalogInput_Offsets]\nOffset2=5\n", "", ""},
        {"section_names_exact", "[analoginput_coefficients]\nCoefficient2=2\n", "", ""},
        {"utf8_text_elsewhere", "[Plant]\nName=\xC5\xBDluť\n[AnalogInput_Coefficients]\nCoefficient4=-1\n",
         "4:-1.0r", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(root / "set/settings/settings.ini", c.text);
        // The path is relative to root/router, the fixture's working directory.
        auto [coeffs, offsets] = router::get_coeffs_and_offs("../set/settings/settings.ini");
        EXPECT_EQ(calibration(coeffs), c.coeffs);
        EXPECT_EQ(calibration(offsets), c.offsets);
    }

    // %(gain)s takes Gain from [DEFAULT], matching the name regardless of case, and "%%" yields a
    // single percent sign. Coefficient1 therefore becomes "100%", which is not a number.
    write_bytes(root / "set/settings/settings.ini",
                "[DEFAULT]\nGain=1.5\n[AnalogInput_Coefficients]\nCoefficient0=%(gain)s\nCoefficient1=100%%\n"
                "[AnalogInput_Offsets]\nOffset0=%(base)s0\nBase=2\n");
    // The whole call fails on Coefficient1, even though Coefficient0 alone would convert.
    EXPECT_THROW(router::get_coeffs_and_offs("../set/settings/settings.ini"), kel::ConversionError);  // "100%"
    write_bytes(root / "set/settings/settings.ini",
                "[DEFAULT]\nGain=1.5\n[AnalogInput_Coefficients]\nCoefficient0=%(gain)s\n"
                "[AnalogInput_Offsets]\nOffset0=%(base)s0\nBase=2\n");
    // Without Coefficient1, the references resolve. Gain gives 1.5, and Base from the offsets' own
    // section turns "%(base)s0" into "20".
    auto [coeffs, offsets] = router::get_coeffs_and_offs("../set/settings/settings.ini");
    EXPECT_EQ(calibration(coeffs), "0:1.5r");
    EXPECT_EQ(calibration(offsets), "0:20i");
}

// Both an absent file name and a name that does not exist give two empty maps rather than an
// error.
TEST_F(ConfigFiles, CalibrationWithoutAFileIsEmpty) {
    for (const std::optional<std::string>& fn :
         {std::optional<std::string>(), std::optional<std::string>("no/such/settings.ini")}) {
        auto [coeffs, offsets] = router::get_coeffs_and_offs(fn);
        EXPECT_TRUE(coeffs.empty());
        EXPECT_TRUE(offsets.empty());
    }
}

// A value that does not convert, a stray percent, an unknown reference, one key written in two
// letter cases, an unparsable line, or text that is not UTF-8 each make get_coeffs_and_offs throw.
TEST_F(ConfigFiles, BadCalibrationEndsTheStartUp) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"coefficient_not_real", "[AnalogInput_Coefficients]\nCoefficient0=abc\n"},
        {"offset_with_decimal_point",
         "[AnalogInput_Coefficients]\nCoefficient0=1\n[AnalogInput_Offsets]\nOffset0=1.5\n"},
        {"stray_percent", "[AnalogInput_Coefficients]\nCoefficient0=5%\n"},
        {"unknown_reference", "[AnalogInput_Coefficients]\nCoefficient0=%(nothing)s\n"},
        {"same_key_in_two_capitals", "[AnalogInput_Coefficients]\nCoefficient0=1\ncoefficient0=2\n"},
        {"unparsable_line", "[AnalogInput_Coefficients]\nCoefficient0=1\nnonsense\n"},
        {"not_utf8", "[AnalogInput_Coefficients]\nCoefficient0=1\n[Plant]\nName=\x8Eluva\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(root / "set/settings/settings.ini", c.text);
        // This time the file is given by its absolute path under the root.
        EXPECT_THROW(router::get_coeffs_and_offs((root / "set/settings/settings.ini").string()), kel::Error);
    }
    // A bad value past the channels' keys is never read.
    write_bytes(root / "set/settings/settings.ini",
                "[AnalogInput_Coefficients]\nCoefficient1=1\nCoefficient100=abc\nOther=5%\n");
    // Other=5% is never interpolated either, so its stray percent does not fail the call the way
    // Coefficient0=5% does.
    EXPECT_NO_THROW(router::get_coeffs_and_offs((root / "set/settings/settings.ini").string()));
}

}  // namespace
