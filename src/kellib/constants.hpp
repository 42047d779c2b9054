#pragma once
// The installation's file locations. Absolute entries sit under the installation root, which the
// environment variable KEL500_ROOT may move (default "/kel500/"), so tests never touch the real tree.
//
// Each list is searched from its first entry, the first match winning. Entries beginning with
// "../" are relative to the working directory and mostly stand before the absolute ones, so a tree
// beside the working directory wins over the root; language versions ("cs", "sk", "en") come after
// the plain location. The lists are functions only so that they follow the root; their entries and
// order never change.
#include <string>
#include <vector>

namespace kel {

// The installation root, always ending in "/".
std::string install_root();

// base.ini
std::vector<std::string> BASE_INI_LOCATIONS();
// parameters.ini
std::vector<std::string> PARAMETERS_INI_LOCATIONS();
// placemnt.ini
std::vector<std::string> PLACEMENT_INI_LOCATIONS();
// material.ini
std::vector<std::string> MATERIAL_INI_LOCATIONS();
// settings.ini
std::vector<std::string> SETTINGS_INI_LOCATIONS();
// Recorded signal files, as patterns: per place by format (.dat, .jsons, .jsons.xz, .msgpack,
// .msgpack.xz); the third place, history/signals under the root, has no relative counterpart.
std::vector<std::string> SIGNALS_DAT_LOCATIONS();
// Parameter captions: no absolute param.ini; relative and absolute alternate per language.
std::vector<std::string> PARAM_CAPTIONS_LOCATIONS();
// The directories ctr_man, dis_man, man_ctr and man_dis (no "en" versions).
std::vector<std::string> CTR_MAN_LOCATIONS();
std::vector<std::string> DIS_MAN_LOCATIONS();
std::vector<std::string> MAN_CTR_LOCATIONS();
std::vector<std::string> MAN_DIS_LOCATIONS();

// The router's own router.ini: conf/ and router/ under the root, then the working directory.
std::vector<std::string> ROUTER_INI_LOCATIONS();

}  // namespace kel
