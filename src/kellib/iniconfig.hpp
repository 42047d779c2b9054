#pragma once
// The installation's INI documents.
//
// Reading:
//  - lines end in CR LF, LF or CR;
//  - a line whose first non-blank character is "#" or ";" is a comment (nowhere else: "a=1 ;x" has
//    the value "1 ;x");
//  - "[name]" (at least one character before the first "]") starts a section, the name taken
//    exactly, the rest of the line ignored; "DEFAULT" is the default section, whose keys count for
//    every section;
//  - any other line is "key = value" or "key : value", split at the first "=" or ":", both sides
//    trimmed; the value may itself hold "=" and ":";
//  - a line indented deeper than its key line continues the value on a new line; empty lines
//    inside a value stay, trailing ones are dropped;
//  - values are plain text: "%" means nothing;
//  - a key before the first header, a section or key repeated within one file, or an empty key is
//    an error; lines that are nothing of the above are collected and named together in one error
//    after the whole file has been read. A failed read leaves the document as it was.
//  - a second read continues the sections of the first; its values replace earlier ones in place.
// Writing: "[DEFAULT]" first when it holds keys, then every section, "key=value" lines, further
// lines of a value indented by a tab, an empty line after each section.
//
// The files are in code page 1250 (see cp1250.hpp); inside the program every text is UTF-8.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kellib/errors.hpp"
#include "kellib/value.hpp"

namespace kel {

// A file that the reader rejects as a whole. The message names the file and the line(s).
class IniFormatError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "IniFormatError"; }
};

// A key line before the first section header.
class MissingSectionHeaderError : public IniFormatError {
public:
    using IniFormatError::IniFormatError;
    const char* kind() const noexcept override { return "MissingSectionHeaderError"; }
};

// A section header repeated within one file, or add_section of an existing section.
class DuplicateSectionError : public IniFormatError {
public:
    using IniFormatError::IniFormatError;
    const char* kind() const noexcept override { return "DuplicateSectionError"; }
};

// A key repeated within one section of one file.
class DuplicateKeyError : public IniFormatError {
public:
    using IniFormatError::IniFormatError;
    const char* kind() const noexcept override { return "DuplicateKeyError"; }
};

// Lines that are neither comment, header, key line nor continuation (and empty keys), all named.
class IniParsingError : public IniFormatError {
public:
    using IniFormatError::IniFormatError;
    const char* kind() const noexcept override { return "IniParsingError"; }
};

// A section that the document does not hold.
class MissingSectionError : public KeyError {
public:
    using KeyError::KeyError;
    const char* kind() const noexcept override { return "MissingSectionError"; }
};

// A key that does not count for the section.
class MissingKeyError : public KeyError {
public:
    using KeyError::KeyError;
    const char* kind() const noexcept override { return "MissingKeyError"; }
};

// A value that is not a whole or real number as asked.
class ConversionError : public ValueError {
public:
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "ConversionError"; }
};

// A bad "%" in a value of a document that expands references (KelConfigParser::plain).
class InterpolationError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "InterpolationError"; }
};

class KelConfigParser {
public:
    using Item = std::pair<std::string, std::string>;

    // A read-only view of one section (or of "DEFAULT"); valid while its document lives.
    class Section {
    public:
        const std::string& name() const { return name_; }
        // The value that counts for the section; MissingKeyError when there is none.
        std::string operator[](std::string_view key) const;
        // Whether the key counts for the section (its own or the default section's).
        bool contains(std::string_view key) const;

    private:
        friend class KelConfigParser;
        Section(const KelConfigParser* doc, std::string name) : doc_(doc), name_(std::move(name)) {}
        const KelConfigParser* doc_;
        std::string name_;
    };

    // Reads `fn` at once when given; a file that cannot be opened leaves the document empty. The
    // read errors above are raised from here.
    explicit KelConfigParser(const std::optional<std::string>& fn = std::nullopt,
                             const std::string& encoding = "cp1250");

    // The plain reader of the installation's other tools: key names folded to lower case on
    // reading and on lookup, and values expanded when read ("%%" is one "%", "%(name)s" the value
    // of the key name from the same section or DEFAULT; any other "%" is an InterpolationError).
    // Reads UTF-8 unless told otherwise.
    static KelConfigParser plain(const std::optional<std::string>& fn = std::nullopt,
                                 const std::string& encoding = "utf-8");

    // Reads a further file into the document; false when it cannot be opened (skipped). Without
    // an encoding, the document's own: code page 1250, or UTF-8 for the plain reader.
    bool read(const std::string& fn, const std::optional<std::string>& encoding = std::nullopt);
    // Reads an already decoded (UTF-8) text; `source` names it in error messages.
    void read_string(std::string_view text, const std::string& source = "<string>");

    // True when the document holds the section; always true for "DEFAULT".
    bool has_section(std::string_view section) const;
    // True when the key counts for the section (false when the section is missing).
    bool has_option(std::string_view section, std::string_view key) const;
    // The listed sections' names in order ("DEFAULT" is never listed).
    std::vector<std::string> sections() const;
    // The default section's keys, then the section's own keys that the default lacks, each with
    // the value that counts for the section. MissingSectionError for a missing section.
    std::vector<Item> items(std::string_view section) const;

    // The section's own entries in file order (for "DEFAULT" the default entries), each with the
    // value that counts for the section, without the default section's other keys.
    // MissingSectionError for a missing section.
    std::vector<Item> own_items(std::string_view section) const;

    // The section view; MissingSectionError when the section is missing.
    Section operator[](std::string_view section) const;

    // The value as text; MissingSectionError / MissingKeyError without a fallback.
    std::string get(std::string_view section, std::string_view key) const;
    // With a fallback, which may itself be std::nullopt ("no value").
    std::optional<std::string> get(std::string_view section, std::string_view key,
                                   std::optional<std::string> fallback) const;
    // A whole number (decimal, optional sign); ConversionError when the value is none.
    std::int64_t getint(std::string_view section, std::string_view key) const;
    std::optional<std::int64_t> getint(std::string_view section, std::string_view key,
                                       std::optional<std::int64_t> fallback) const;
    // A real number (decimal, optional sign, fraction and exponent; inf and nan).
    double getfloat(std::string_view section, std::string_view key) const;
    std::optional<double> getfloat(std::string_view section, std::string_view key,
                                   std::optional<double> fallback) const;

    // Stores the value as text (see value_to_text). "DEFAULT" or "" store into the default
    // section; any other section must exist (MissingSectionError).
    void set(std::string_view section, std::string_view key, const Value& value);
    // Appends an empty section; DuplicateSectionError when it exists, ValueError for "DEFAULT".
    void add_section(std::string_view section);

    // Writes the whole document (UTF-8; the file writers encode it).
    void write(std::ostream& os) const;
    std::string to_string() const;

    // The text that `set` stores: true "1", false "0", none "", a text unchanged, an integer in
    // decimal, a real by format_real (0.014, 1.0, 1e-05), anything else its text form.
    static std::string value_to_text(const Value& value);

private:
    struct Entries {
        std::string name;
        std::vector<Item> items;
        std::unordered_map<std::string, std::size_t> index;
        const std::string* find(const std::string& key) const;
        std::size_t put(const std::string& key, std::string value);
    };

    std::string fold(std::string_view key) const;
    // The section's entries, nullptr for a missing one; "DEFAULT" gives the defaults.
    const Entries* find_section(std::string_view section) const;
    // The raw value that counts, or nullptr; throws MissingSectionError for a missing section.
    const std::string* lookup(std::string_view section, const std::string& key) const;
    std::string value_of(std::string_view section, const Entries* own, const std::string& key,
                         const std::string& raw) const;
    void expand(std::string_view section, const Entries* own, const std::string& key, std::string_view rest,
                std::string& out, int depth) const;
    // The value that counts, expanded; throws the missing-section or missing-key error.
    std::string value(std::string_view section, std::string_view key) const;

    Entries defaults_{"DEFAULT", {}, {}};
    std::vector<Entries> sections_;
    std::unordered_map<std::string, std::size_t> section_index_;
    bool fold_keys_ = false;
    bool expand_ = false;
    std::string encoding_ = "cp1250";
};

// Map writers. Entries whose keys begin with "_" are skipped; integer keys are written in decimal.

// Stores the entries of `d` into section `sec` (added when missing), each under the key itself or,
// with a prefix, under prefix + "_" + key.
void dict_to_ini(const Map& d, KelConfigParser& ini, const std::string& sec,
                 const std::optional<std::string>& prefix = std::nullopt);

// Like dict_to_ini, and unfolds list values: every element is a map whose "_k_orig" value is the
// prefix of its own entries; the list's key itself is not written. An element without "_k_orig"
// raises a KeyError ("_k_orig"); entries stored before it stay.
void nested_dict_to_ini(const Map& d, KelConfigParser& ini, const std::string& sec);

// The same applied to a file in code page 1250: read (a missing file gives an empty document),
// change, convert the whole text, then replace the file in one atomic step. A read error or a
// character that code page 1250 cannot hold leaves the file untouched.
void dict_to_ini_f(const Map& d, const std::string& fn, const std::string& sec,
                   const std::optional<std::string>& prefix = std::nullopt);
void nested_dict_to_ini_f(const Map& d, const std::string& fn, const std::string& sec);

}  // namespace kel
