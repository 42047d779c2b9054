// Changing an INI document, writing it out and rewriting INI files from maps.
#include <ostream>
#include <sstream>

#include "kellib/cp1250.hpp"
#include "kellib/file_helpers.hpp"
#include "kellib/iniconfig.hpp"
#include "kellib/text_number.hpp"

namespace kel {

// --- changes and writing ---------------------------------------------------------------------------

std::string KelConfigParser::value_to_text(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::None: return "";
    case Value::Kind::Bool: return value.as_bool() ? "1" : "0";
    case Value::Kind::Int: return std::to_string(value.as_int());
    case Value::Kind::Real: return format_real(value.as_real());
    case Value::Kind::Text: return value.as_text();
    case Value::Kind::Seq:
    case Value::Kind::Map: return value.repr();
    default: return value.describe();
    }
}

void KelConfigParser::set(std::string_view section, std::string_view key, const Value& value) {
    Entries* target = nullptr;
    // An empty name and "DEFAULT" both go to the defaults; any other section must already be
    // listed, so set never creates one, and the map writers add the section before their first
    // set.
    if (section.empty() || section == "DEFAULT") {
        target = &defaults_;
    } else {
        auto it = section_index_.find(std::string(section));
        if (it == section_index_.end()) throw MissingSectionError("No section: '" + std::string(section) + "'");
        target = &sections_[it->second];
    }
    // The key passes through fold, so a plain reader's document stores it in the same form its
    // lookups use.
    target->put(fold(key), value_to_text(value));
}

void KelConfigParser::add_section(std::string_view section) {
    // "DEFAULT" is never added as a listed section: it lives apart in defaults_, and has_section
    // already counts it as present.
    if (section == "DEFAULT") throw ValueError("Invalid section name: '" + std::string(section) + "'");
    std::string name(section);
    if (section_index_.count(name)) throw DuplicateSectionError("Section '" + name + "' already exists");
    // The index records the position in sections_, so sections are written in the order they were
    // added or read.
    sections_.push_back(Entries{name, {}, {}});
    section_index_.emplace(name, sections_.size() - 1);
}

void KelConfigParser::write(std::ostream& os) const {
    // A tab after each newline in a value makes the next line indented deeper than its key line,
    // which the reader takes as a continuation; e.g. key x with value "a\nb" is written as "x=a"
    // then "\tb".
    auto write_section = [&os](const Entries& e) {
        os << '[' << e.name << "]\n";
        for (const auto& [k, v] : e.items) {
            os << k << '=';
            for (char c : v) {
                os << c;
                if (c == '\n') os << '\t';
            }
            os << '\n';
        }
        os << '\n';
    };
    // The default section is written only when it holds keys, but every listed section is written
    // even when empty, so a section just added survives a rewrite.
    if (!defaults_.items.empty()) write_section(defaults_);
    for (const auto& s : sections_) write_section(s);
}

std::string KelConfigParser::to_string() const {
    std::ostringstream os;
    write(os);
    return os.str();
}

namespace {

// A prefix value as text: the prefix is formatted into "%s_%s".
std::string prefix_text(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Text: return v.as_text();
    // Bools give "True"/"False" here, unlike the "1"/"0" of value_to_text, so a prefix of true
    // makes keys such as "True_gain".
    case Value::Kind::Bool: return v.as_bool() ? "True" : "False";
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Real: return format_real(v.as_real());
    default: return v.describe();
    }
}

}  // namespace

// --- map writers -------------------------------------------------------------------------------------

void dict_to_ini(const Map& d, KelConfigParser& ini, const std::string& sec, const std::optional<std::string>& prefix) {
    // has_section is true for "DEFAULT", so that name skips add_section (which would throw
    // ValueError) and its entries go to the defaults.
    if (!ini.has_section(sec)) ini.add_section(sec);
    for (const auto& [k, v] : d) {
        std::string name = k.name();
        // The skip also keeps the "_k_orig" entry of each element in nested_dict_to_ini out of the
        // section.
        if (!name.empty() && name.front() == '_') continue;
        ini.set(sec, prefix ? *prefix + "_" + name : name, v);
    }
}

void nested_dict_to_ini(const Map& d, KelConfigParser& ini, const std::string& sec) {
    if (!ini.has_section(sec)) ini.add_section(sec);
    for (const auto& [k, v] : d) {
        std::string name = k.name();
        if (!name.empty() && name.front() == '_') continue;
        if (!v.is_seq()) {
            ini.set(sec, name, v);
            continue;
        }
        for (const Value& m : v.as_seq()) {
            if (!m.is_map())
                throw TypeError(format("element of %s is not a map: %s", name.c_str(), m.repr().c_str()));
            const Value* p = m.as_map().find("_k_orig");
            if (!p) throw KeyError("'_k_orig'");
            // A none "_k_orig" writes the element's entries under their bare keys; otherwise its
            // text prefixes them, e.g. "_k_orig" 2 with key "gain" gives "2_gain". Elements
            // writing the same key overwrite each other, the last one winning.
            dict_to_ini(m.as_map(), ini, sec, p->is_none() ? std::nullopt : std::optional(prefix_text(*p)));
        }
    }
}

namespace {

template <typename Apply>
void rewrite_ini_file(const std::string& fn, Apply apply) {
    // A missing file gives an empty document, so the file is created; a format error throws here,
    // before anything is written.
    KelConfigParser ini(fn, "cp1250");
    apply(ini);
    // Convert the whole text before the file is touched: a character that code page 1250 lacks
    // fails here and the file stays as it was.
    std::string bytes = utf8_to_cp1250(ini.to_string(), fn);
    replace_file_atomically(fn, bytes);
}

}  // namespace

void dict_to_ini_f(const Map& d, const std::string& fn, const std::string& sec,
                   const std::optional<std::string>& prefix) {
    rewrite_ini_file(fn, [&](KelConfigParser& ini) { dict_to_ini(d, ini, sec, prefix); });
}

void nested_dict_to_ini_f(const Map& d, const std::string& fn, const std::string& sec) {
    rewrite_ini_file(fn, [&](KelConfigParser& ini) { nested_dict_to_ini(d, ini, sec); });
}

}  // namespace kel
