/*
 * Parses INI text into a DEFAULT section and named sections that keep their key order, then
 * answers lookups that fall back to DEFAULT and, in plain mode, expand %(name)s references. read
 * loads and decodes a file and hands the text to read_string. read_string parses into a copy that
 * replaces the document only when the whole text is accepted. The getters resolve a value through
 * lookup and value_of before converting it, and keys are folded by fold both when stored and when
 * looked up.
 */
#include "kellib/iniconfig.hpp"

#include <set>

#include "kellib/cp1250.hpp"
#include "kellib/file_helpers.hpp"
#include "kellib/text_number.hpp"

namespace kel {
namespace {

// expand starts at depth 1 from value_of and throws past this depth, so up to ten nested
// references resolve and a value that refers to itself fails instead of looping.
constexpr int max_expansion_depth = 10;

// Blank characters without CR or LF, used to strip the ends of values.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

// --- entries ---------------------------------------------------------------------------------------

const std::string* KelConfigParser::Entries::find(const std::string& key) const {
    // The pointer points into items and is valid only until items grows.
    auto it = index.find(key);
    return it == index.end() ? nullptr : &items[it->second].second;
}

// A key already present is overwritten in place and keeps its first position; a new key is
// appended and indexed. The returned position lets read_string trim the value once the text is
// fully read.
std::size_t KelConfigParser::Entries::put(const std::string& key, std::string value) {
    auto it = index.find(key);
    if (it != index.end()) {
        items[it->second].second = std::move(value);
        return it->second;
    }
    items.emplace_back(key, std::move(value));
    index.emplace(key, items.size() - 1);
    return items.size() - 1;
}

// --- construction and reading ----------------------------------------------------------------------

KelConfigParser::KelConfigParser(const std::optional<std::string>& fn, const std::string& encoding)
    : encoding_(encoding) {
    if (fn) read(*fn);
}

// Folding and expansion are switched on before reading, so the file's keys are stored folded.
KelConfigParser KelConfigParser::plain(const std::optional<std::string>& fn, const std::string& encoding) {
    KelConfigParser p;
    p.fold_keys_ = true;
    p.expand_ = true;
    p.encoding_ = encoding;
    if (fn) p.read(*fn);
    return p;
}

bool KelConfigParser::read(const std::string& fn, const std::optional<std::string>& encoding) {
    // A file that cannot be opened returns false and leaves the document unchanged; parse errors
    // from read_string propagate as exceptions.
    std::optional<std::string> bytes = read_whole_file(fn);
    if (!bytes) return false;
    read_string(decode_text(*bytes, encoding.value_or(encoding_), fn), fn);
    return true;
}

std::string KelConfigParser::fold(std::string_view key) const {
    std::string k(key);
    if (fold_keys_)
        for (char& c : k)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k;
}

void KelConfigParser::read_string(std::string_view text, const std::string& source) {
    // Work on a copy so that a rejected file leaves the document as it was.
    KelConfigParser next = *this;

    Entries* cur = nullptr;           // the section being read (re-found per line: sections_ may grow)
    std::string cur_key;              // the key whose value continuation lines extend
    std::size_t indent_level = 0;     // indentation of the last header or key line
    std::set<std::string> sections_seen;                    // in this file
    std::set<std::pair<std::string, std::string>> keys_seen;  // (section, key) in this file
    std::vector<std::pair<std::size_t, std::string>> bad_lines;

    auto section_ptr = [&next](std::size_t i) { return &next.sections_[i]; };
    // Section pointers may move when sections_ grows; remember sections by index (-1 defaults).
    std::ptrdiff_t cur_index = -2;
    auto current = [&]() -> Entries* {
        if (cur_index == -2) return nullptr;
        return cur_index < 0 ? &next.defaults_ : section_ptr(static_cast<std::size_t>(cur_index));
    };
    std::vector<std::pair<std::ptrdiff_t, std::size_t>> touched;  // values of this file, trimmed at the end

    std::size_t lineno = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // CR, LF and CRLF each end a line, so "a\r\nb" and "a\rb" both give two lines.
        std::size_t end = text.find_first_of("\r\n", pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (end == std::string_view::npos)
            pos = text.size();
        else
            pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
        ++lineno;

        std::string_view stripped = trim(line);  // a line holds no CR or LF: trim() takes blanks only
        // Comment lines are skipped before the continuation check, so an indented comment inside a
        // multi-line value never becomes part of it.
        if (!stripped.empty() && (stripped.front() == '#' || stripped.front() == ';')) continue;
        cur = current();
        if (stripped.empty()) {
            // An empty line inside a value belongs to it (trailing ones are trimmed at the end).
            if (cur && !cur_key.empty()) {
                std::size_t i = cur->index.at(cur_key);
                cur->items[i].second += '\n';
            }
            continue;
        }
        std::size_t indent = line.find_first_not_of(" \t\v\f");
        // A line indented deeper than the last header or key line continues that value after a
        // newline. A line at the same or a smaller indent ends it.
        if (cur && !cur_key.empty() && indent > indent_level) {
            std::size_t i = cur->index.at(cur_key);
            cur->items[i].second += '\n';
            cur->items[i].second += stripped;
            continue;
        }
        indent_level = indent;

        if (stripped.front() == '[') {
            std::size_t close = stripped.find(']', 1);
            // close >= 2 requires a non-empty name. "[]" or a line without ']' falls through and
            // is handled as a key line, which makes it a bad line or a missing-header error.
            if (close != std::string_view::npos && close >= 2) {
                std::string name(stripped.substr(1, close - 1));
                cur_key.clear();
                // DEFAULT is kept apart from sections_, so it can be opened any number of times
                // without a duplicate error.
                if (name == "DEFAULT") {
                    cur_index = -1;
                    continue;
                }
                // Duplicates are checked only within this text. A section that an earlier read
                // created is reused, and its keys are merged.
                if (!sections_seen.insert(name).second)
                    throw DuplicateSectionError(format("%s, line %zu: section [%s] already exists", source.c_str(),
                                                       lineno, name.c_str()));
                auto it = next.section_index_.find(name);
                if (it == next.section_index_.end()) {
                    next.sections_.push_back(Entries{name, {}, {}});
                    it = next.section_index_.emplace(name, next.sections_.size() - 1).first;
                }
                cur_index = static_cast<std::ptrdiff_t>(it->second);
                continue;
            }
        }
        if (!cur)
            throw MissingSectionHeaderError(format("%s, line %zu: no section header before this line: %s",
                                                   source.c_str(), lineno, quoted(line).c_str()));
        // The first '=' or ':' splits key from value, so "a: b=c" gives key "a" and value "b=c".
        std::size_t delim = stripped.find_first_of("=:");
        if (delim == std::string_view::npos || trim(stripped.substr(0, delim)).empty()) {
            bad_lines.emplace_back(lineno, std::string(line));
            continue;
        }
        std::string key = next.fold(trim(stripped.substr(0, delim)));
        // A key repeated in one section of this text is an error; a key that an earlier read
        // stored is overwritten by put.
        if (!keys_seen.emplace(cur->name, key).second)
            throw DuplicateKeyError(format("%s, line %zu: key %s in section [%s] already exists", source.c_str(),
                                           lineno, key.c_str(), cur->name.c_str()));
        std::size_t i = cur->put(key, std::string(trim(stripped.substr(delim + 1))));
        touched.emplace_back(cur_index, i);
        cur_key = key;
    }

    // All unparsable lines are gathered and reported in one error. next is dropped, so the
    // document stays as it was.
    if (!bad_lines.empty()) {
        std::string msg = source + " contains lines that cannot be parsed:";
        for (const auto& [n, l] : bad_lines) msg += format("\n\tline %zu: %s", n, quoted(l).c_str());
        throw IniParsingError(msg);
    }
    // Empty lines at the end of a value are dropped.
    for (const auto& [sec, i] : touched) {
        Entries* e = sec < 0 ? &next.defaults_ : section_ptr(static_cast<std::size_t>(sec));
        std::string& v = e->items[i].second;
        while (!v.empty() && (v.back() == '\n' || is_blank(v.back()))) v.pop_back();
    }
    *this = std::move(next);
}

// --- lookups -----------------------------------------------------------------------------------------

bool KelConfigParser::has_section(std::string_view section) const {
    // DEFAULT always exists, even when no text has declared it.
    return section == "DEFAULT" || section_index_.count(std::string(section)) != 0;
}

const KelConfigParser::Entries* KelConfigParser::find_section(std::string_view section) const {
    if (section == "DEFAULT") return &defaults_;
    auto it = section_index_.find(std::string(section));
    return it == section_index_.end() ? nullptr : &sections_[it->second];
}

bool KelConfigParser::has_option(std::string_view section, std::string_view key) const {
    const Entries* own = find_section(section);
    if (!own) return false;
    std::string k = fold(key);
    // An unknown section gives false and does not throw. In a known section, a key counts when the
    // section or DEFAULT holds it.
    return own->find(k) || defaults_.find(k);
}

std::vector<std::string> KelConfigParser::sections() const {
    std::vector<std::string> out;
    out.reserve(sections_.size());
    // DEFAULT is not listed. Sections appear in the order they were first created.
    for (const auto& s : sections_) out.push_back(s.name);
    return out;
}

// A missing section throws, but a missing key gives nullptr. The caller passes the key already
// folded.
const std::string* KelConfigParser::lookup(std::string_view section, const std::string& key) const {
    const Entries* own = find_section(section);
    if (!own) throw MissingSectionError(format("No section: %s", quoted(section).c_str()));
    if (const std::string* v = own->find(key)) return v;
    return defaults_.find(key);
}

// Copies rest to out, turning "%%" into "%" and "%(name)s" into the value of name from own or else
// DEFAULT. A value is expanded again only when it holds a '%'. Example: home=/opt and
// log=%(home)s/log give "/opt/log".
void KelConfigParser::expand(std::string_view section, const Entries* own, const std::string& key,
                             std::string_view rest, std::string& out, int depth) const {
    if (depth > max_expansion_depth)
        throw InterpolationError(format("Value of %s in section [%.*s] refers to itself too deeply",
                                        quoted(key).c_str(), static_cast<int>(section.size()), section.data()));
    while (!rest.empty()) {
        std::size_t p = rest.find('%');
        if (p == std::string_view::npos) {
            out += rest;
            return;
        }
        out += rest.substr(0, p);
        rest.remove_prefix(p);
        if (rest.size() >= 2 && rest[1] == '%') {
            out += '%';
            rest.remove_prefix(2);
        } else if (rest.size() >= 2 && rest[1] == '(') {
            std::size_t close = rest.find(')', 2);
            // A reference needs a non-empty name and an 's' right after ')'; "%(x)" and "%()s"
            // throw.
            if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's')
                throw InterpolationError(format("Value of %s in section [%.*s]: bad reference %s", quoted(key).c_str(),
                                                static_cast<int>(section.size()), section.data(),
                                                quoted(rest).c_str()));
            std::string name = fold(rest.substr(2, close - 2));
            rest.remove_prefix(close + 2);
            const std::string* v = own->find(name);
            if (!v) v = defaults_.find(name);
            if (!v)
                throw InterpolationError(format("Value of %s in section [%.*s] refers to the missing key %s",
                                                quoted(key).c_str(), static_cast<int>(section.size()), section.data(),
                                                quoted(name).c_str()));
            // Nested references are resolved in the same section as the outer value, and errors
            // keep naming the outer key.
            if (v->find('%') != std::string::npos)
                expand(section, own, key, *v, out, depth + 1);
            else
                out += *v;
        } else {
            throw InterpolationError(format("Value of %s in section [%.*s]: '%%' must be followed by '%%' or '(', "
                                            "found: %s",
                                            quoted(key).c_str(), static_cast<int>(section.size()), section.data(),
                                            quoted(rest).c_str()));
        }
    }
}

std::string KelConfigParser::value_of(std::string_view section, const Entries* own, const std::string& key,
                                      const std::string& raw) const {
    // Without expansion, '%' has no meaning and the stored text is returned as is.
    if (!expand_) return raw;
    std::string out;
    expand(section, own, key, raw, out, 1);
    return out;
}

std::string KelConfigParser::value(std::string_view section, std::string_view key) const {
    std::string k = fold(key);
    const std::string* raw = lookup(section, k);
    if (!raw)
        throw MissingKeyError(format("No option %s in section: %s", quoted(k).c_str(), quoted(section).c_str()));
    // lookup has already thrown for a missing section, so find_section cannot give nullptr here.
    return value_of(section, find_section(section), k, *raw);
}

// DEFAULT's keys come first in their order, each taking the section's value when it has one; the
// section's own other keys follow. For DEFAULT itself, own is defaults_ and the second loop is
// skipped.
std::vector<KelConfigParser::Item> KelConfigParser::items(std::string_view section) const {
    const Entries* own = find_section(section);
    if (!own) throw MissingSectionError(format("No section: %s", quoted(section).c_str()));
    std::vector<Item> out;
    out.reserve(defaults_.items.size() + own->items.size());
    for (const auto& [k, v] : defaults_.items) {
        const std::string* mine = own->find(k);
        out.emplace_back(k, value_of(section, own, k, mine ? *mine : v));
    }
    if (own != &defaults_)
        for (const auto& [k, v] : own->items)
            if (!defaults_.find(k)) out.emplace_back(k, value_of(section, own, k, v));
    return out;
}

// Only the section's own keys are listed, but their references still resolve through DEFAULT.
std::vector<KelConfigParser::Item> KelConfigParser::own_items(std::string_view section) const {
    const Entries* own = find_section(section);
    if (!own) throw MissingSectionError(format("No section: %s", quoted(section).c_str()));
    std::vector<Item> out;
    out.reserve(own->items.size());
    for (const auto& [k, v] : own->items) out.emplace_back(k, value_of(section, own, k, v));
    return out;
}

KelConfigParser::Section KelConfigParser::operator[](std::string_view section) const {
    if (!has_section(section)) throw MissingSectionError(format("No section: %s", quoted(section).c_str()));
    // The Section refers to this parser and reads through value on each access, so it must not
    // outlive the parser, and it sees later reads.
    return Section(this, std::string(section));
}

std::string KelConfigParser::Section::operator[](std::string_view key) const { return doc_->value(name_, key); }

bool KelConfigParser::Section::contains(std::string_view key) const { return doc_->has_option(name_, key); }

std::string KelConfigParser::get(std::string_view section, std::string_view key) const {
    return value(section, key);
}

// Only a missing section or key gives the fallback; a bad reference still throws
// InterpolationError.
std::optional<std::string> KelConfigParser::get(std::string_view section, std::string_view key,
                                                std::optional<std::string> fallback) const {
    try {
        return value(section, key);
    } catch (const MissingSectionError&) {
    } catch (const MissingKeyError&) {
    }
    return fallback;
}

std::int64_t KelConfigParser::getint(std::string_view section, std::string_view key) const {
    std::string v = value(section, key);
    if (auto n = parse_int(v)) return *n;
    // The message shows the key as the caller wrote it, before folding.
    throw ConversionError(format("Value %s of %.*s in section [%.*s] is not a whole number", quoted(v).c_str(),
                                 static_cast<int>(key.size()), key.data(), static_cast<int>(section.size()),
                                 section.data()));
}

// A value that is not a whole number also gives the fallback.
std::optional<std::int64_t> KelConfigParser::getint(std::string_view section, std::string_view key,
                                                    std::optional<std::int64_t> fallback) const {
    try {
        return getint(section, key);
    } catch (const MissingSectionError&) {
    } catch (const MissingKeyError&) {
    } catch (const ConversionError&) {
    }
    return fallback;
}

double KelConfigParser::getfloat(std::string_view section, std::string_view key) const {
    std::string v = value(section, key);
    if (auto d = parse_real(v)) return *d;
    throw ConversionError(format("Value %s of %.*s in section [%.*s] is not a real number", quoted(v).c_str(),
                                 static_cast<int>(key.size()), key.data(), static_cast<int>(section.size()),
                                 section.data()));
}

// As with getint, a missing section or key and a value that is not a number all give the fallback.
std::optional<double> KelConfigParser::getfloat(std::string_view section, std::string_view key,
                                                std::optional<double> fallback) const {
    try {
        return getfloat(section, key);
    } catch (const MissingSectionError&) {
    } catch (const MissingKeyError&) {
    } catch (const ConversionError&) {
    }
    return fallback;
}

}  // namespace kel
