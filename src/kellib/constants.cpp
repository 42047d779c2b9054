/*
 * Builds the search lists for the installation's files from the root that install_root reads out
 * of KEL500_ROOT. Most lists come from relative_then_root, which puts every "../" form of its
 * paths before every root-prefixed form, keeping the given order within each half. The signal
 * patterns, the captions and the router.ini lists are spelt out by hand. Each call rereads the
 * environment, so a changed KEL500_ROOT shows in the next call.
 */
#include "kellib/constants.hpp"

#include <cstdlib>
#include <initializer_list>

namespace kel {

std::string install_root() {
    const char* env = std::getenv("KEL500_ROOT");
    // An unset or empty variable falls back to the default, so root is never empty when back() is
    // read.
    std::string root = (env && *env) ? env : "/kel500/";
    if (root.back() != '/') root += '/';
    return root;
}

namespace {

// "../<rel>" first, then "<root><rel>".
std::vector<std::string> relative_then_root(std::initializer_list<std::string> rels) {
    const std::string root = install_root();
    std::vector<std::string> out;
    // Example: {"a", "b"} with root "/kel500/" gives "../a", "../b", "/kel500/a", "/kel500/b".
    for (const auto& r : rels) out.push_back("../" + r);
    for (const auto& r : rels) out.push_back(root + r);
    return out;
}

std::vector<std::string> manual_dir(const char* name) {
    const std::string n(name);
    // Each manual directory is looked up plain, then under cs and sk, with relative forms first.
    return relative_then_root({"comm/" + n, "comm/cs/" + n, "comm/sk/" + n});
}

}  // namespace

std::vector<std::string> BASE_INI_LOCATIONS() { return relative_then_root({"set/base/base.ini"}); }

std::vector<std::string> PARAMETERS_INI_LOCATIONS() {
    return relative_then_root({"set/parameters/parameters.ini"});
}

std::vector<std::string> PLACEMENT_INI_LOCATIONS() {
    return relative_then_root({"comm/placemnt/placemnt.ini", "comm/cs/placemnt/placemnt.ini",
                               "comm/sk/placemnt/placemnt.ini", "comm/en/placemnt/placemnt.ini"});
}

std::vector<std::string> MATERIAL_INI_LOCATIONS() {
    return relative_then_root({"comm/material/material.ini", "comm/cs/material/material.ini",
                               "comm/sk/material/material.ini", "comm/en/material/material.ini"});
}

std::vector<std::string> SETTINGS_INI_LOCATIONS() { return relative_then_root({"set/settings/settings.ini"}); }

std::vector<std::string> SIGNALS_DAT_LOCATIONS() {
    const std::string root = install_root();
    std::vector<std::string> out;
    const char* formats[] = {".dat", ".jsons", ".jsons.xz", ".msgpack", ".msgpack.xz"};
    // Places form the outer loop and formats the inner one, so every format of one place is tried
    // before the next place.
    for (const std::string& place : {std::string("../signalsrecorder/"), root + "signalsrecorder/",
                                    root + "history/signals/"})
        for (const char* f : formats) out.push_back(place + "signals*" + f);
    return out;
}

std::vector<std::string> PARAM_CAPTIONS_LOCATIONS() {
    const std::string root = install_root();
    return {"../lingual/data/param.ini", "../lingual/data/cs/param.cs", root + "lingual/data/cs/param.cs",
            "../lingual/data/sk/param.sk", root + "lingual/data/sk/param.sk"};
}

std::vector<std::string> CTR_MAN_LOCATIONS() { return manual_dir("ctr_man"); }
std::vector<std::string> DIS_MAN_LOCATIONS() { return manual_dir("dis_man"); }
std::vector<std::string> MAN_CTR_LOCATIONS() { return manual_dir("man_ctr"); }
std::vector<std::string> MAN_DIS_LOCATIONS() { return manual_dir("man_dis"); }

std::vector<std::string> ROUTER_INI_LOCATIONS() {
    const std::string root = install_root();
    return {root + "conf/router.ini", root + "router/router.ini", "router.ini"};
}

}  // namespace kel
