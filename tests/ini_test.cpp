// INI documents: the dialect as read and written, lookups with and without fallbacks, the value
// texts of `set`, code page 1250 in both directions and the map writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "kellib/cp1250.hpp"
#include "kellib/iniconfig.hpp"
#include "test_support.hpp"

namespace {

using kel::KelConfigParser;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as given, so "\r\n" line ends and code page 1250 bytes reach the
// file exactly as the cases spell them.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// Reads the whole file byte for byte, so that the writer tests can compare exact contents,
// including the code page 1250 bytes and the line ends.
std::string read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The kind of failure a read raised, or "" when it succeeded.
std::string failure_kind(const std::function<void()>& f, std::string* message = nullptr) {
    // Only kel::Error is caught. Any other exception passes through and fails the test on its own.
    try {
        f();
    } catch (const kel::Error& e) {
        // The message is filled in only on failure; on success the caller's string stays as it
        // was.
        if (message) *message = e.what();
        // The kind is the error's type name, such as "DuplicateKeyError", which is what
        // ReadCase::error and the case table hold.
        return e.kind();
    }
    // An empty kind means success and matches the empty error of the cases that read cleanly.
    return "";
}

// "Žluťoučký kůň" in UTF-8 and in code page 1250.
const std::string horse_utf8 = "\xC5\xBD" "lu\xC5\xA5" "ou\xC4\x8D" "k\xC3\xBD k\xC5\xAF\xC5\x88";
// The same letters as horse_utf8, one byte each. The file writers are expected to put exactly
// these bytes on disk.
const std::string horse_cp1250 = "\x8E" "lu\x9D" "ou\xE8" "k\xFD k\xF9\xF2";

// --- the dialect as read --------------------------------------------------------------------------

struct ReadCase {
    // Shown by SCOPED_TRACE, so a failing case can be told apart within the loop.
    const char* name;
    std::string text;
    std::string written;  // the document as `write` gives it, when the read succeeds
    std::string error;    // the error kind, when it fails
    std::vector<std::string> message_parts = {};
};

const std::vector<ReadCase> read_cases = {
    {"lf", "[s]\na=1\nb=2\n", "[s]\na=1\nb=2\n\n", ""},
    {"crlf", "[s]\r\na=1\r\nb=2\r\n", "[s]\na=1\nb=2\n\n", ""},
    {"cr_only", "[s]\ra=1\rb=2\r", "[s]\na=1\nb=2\n\n", ""},
    {"mixed_line_ends_no_final_end", "[s]\r\na=1\rb=2\nc=3", "[s]\na=1\nb=2\nc=3\n\n", ""},
    {"blanks_around_delimiter_removed", "[s]\n  a   =   1  \nb\t=\tx y\n", "[s]\na=1\nb=x y\n\n", ""},
    {"comments_only_at_line_start",
     "# top\n; top\n[s]\n   # indented comment\na=1 ;remark\nb=x # y\n\t; also a comment\n",
     "[s]\na=1 ;remark\nb=x # y\n\n", ""},
    {"split_at_first_delimiter",
     "[s]\naddr=127.0.0.1:2000\nk: v=w\nurl : http://x/y\nempty=\n",
     "[s]\naddr=127.0.0.1:2000\nk=v=w\nurl=http://x/y\nempty=\n\n", ""},
    {"key_with_inner_blanks_and_capitals", "[s]\nMy Key = v\nmy key = w\n", "[s]\nMy Key=v\nmy key=w\n\n", ""},
    {"header_blanks_kept_rest_ignored", "[ My Sec ] trailing text\nk=v\n  [b]c] =x\n",
     "[ My Sec ]\nk=v\n\t[b]c] =x\n\n", ""},
    {"header_name_up_to_first_bracket", "[a]b]\nk=v\n", "[a]\nk=v\n\n", ""},
    {"sections_keep_order", "[z]\n[a]\nk=1\n[m]\n", "[z]\n\n[a]\nk=1\n\n[m]\n\n", ""},
    {"continuation_inner_empty_kept_trailing_dropped",
     "[s]\nk=first\n  second\n\n  fourth\n\n\nn=2\n", "[s]\nk=first\n\tsecond\n\t\n\tfourth\nn=2\n\n", ""},
    {"continuation_at_end_of_file", "[s]\nk=a\n\tb\n\n\n", "[s]\nk=a\n\tb\n\n", ""},
    {"continuation_with_cr_only", "[s]\rk=a\r  b\r\r  c\r", "[s]\nk=a\n\tb\n\t\n\tc\n\n", ""},
    {"continuation_relative_to_key_indent", "[s]\n  k=a\n  j=b\n    c\n", "[s]\nk=a\nj=b\n\tc\n\n", ""},
    {"continuation_of_empty_first_line", "[s]\nk=\n  a\n", "[s]\nk=\n\ta\n\n", ""},
    {"indented_line_after_header_is_a_key", "[s]\n    k=v\n", "[s]\nk=v\n\n", ""},
    {"empty_lines_before_next_section", "[s]\nk=v\n\n\n[t]\nj=w\n", "[s]\nk=v\n\n[t]\nj=w\n\n", ""},
    {"percent_is_plain_text", "[s]\nk=100%\nj=%(k)s %%\n", "[s]\nk=100%\nj=%(k)s %%\n\n", ""},
    {"default_section_written_first", "[s]\nk=2\n[DEFAULT]\nd=1\n", "[DEFAULT]\nd=1\n\n[s]\nk=2\n\n", ""},
    {"empty_file", "", "", ""},
    {"only_comments_and_blanks", "# x\n\n  \n; y\n", "", ""},
    // Whole-file failures.
    {"key_before_first_header", "\n# c\nk=v\n[s]\n", "", "MissingSectionHeaderError", {"line 3", "k=v"}},
    {"unparsable_first_line", "junk\n[s]\n", "", "MissingSectionHeaderError", {"line 1"}},
    {"empty_brackets_is_no_header", "[]\nk=v\n", "", "MissingSectionHeaderError", {"line 1"}},
    {"repeated_section", "[s]\na=1\n[t]\n[s]\n", "", "DuplicateSectionError", {"line 4", "[s]"}},
    {"repeated_key", "[s]\na=1\nA=2\na=3\n", "", "DuplicateKeyError", {"line 4", "a", "[s]"}},
    {"repeated_key_cr_only", "[s]\ra=1\ra : 3\r", "", "DuplicateKeyError", {"line 3"}},
    {"every_bad_line_named",
     "[s]\nfoo\na=1\n[t]\nbar baz\n=v\n[u]\n", "", "IniParsingError",
     {"line 2: 'foo'", "line 5: 'bar baz'", "line 6: '=v'"}},
    {"bad_lines_with_cr_only", "[s]\rfoo\rbar\r", "", "IniParsingError", {"line 2: 'foo'", "line 3: 'bar'"}},
    {"missing_bracket_is_a_bad_line", "[s]\n[t\n", "", "IniParsingError", {"line 2: '[t'"}},
};

// Each case gets a fresh parser. On success the written text must match exactly. On failure the
// message must name the source "test.ini" and contain every listed part. The message is streamed
// on a kind mismatch to show what went wrong.
TEST(IniRead, DialectCases) {
    for (const auto& c : read_cases) {
        SCOPED_TRACE(c.name);
        KelConfigParser ini;
        std::string message;
        std::string kind = failure_kind([&] { ini.read_string(c.text, "test.ini"); }, &message);
        EXPECT_EQ(kind, c.error) << message;
        if (c.error.empty()) {
            EXPECT_EQ(ini.to_string(), c.written);
        } else {
            EXPECT_NE(message.find("test.ini"), std::string::npos) << message;
            for (const auto& part : c.message_parts) EXPECT_NE(message.find(part), std::string::npos) << message;
        }
    }
}

TEST(IniRead, ValuesHoldLineBreaksAndColons) {
    KelConfigParser ini;
    // The key splits at its first delimiter, here "=", so the colons of "::1" stay in the value.
    // In continuation lines "b: c" stays whole and the inner empty line is kept.
    ini.read_string("[s]\nk=a\n\n  b: c\n\naddr = ::1\n");
    EXPECT_EQ(ini.get("s", "k"), "a\n\nb: c");
    EXPECT_EQ(ini.get("s", "addr"), "::1");
}

TEST(IniRead, RejectedReadLeavesDocumentAsItWas) {
    KelConfigParser ini;
    ini.read_string("[s]\na=1\n");
    const std::string before = ini.to_string();
    // Each bad text has valid lines before its error (a=2, a new section t, a=5). The read must be
    // all or nothing, so none of those lines may reach the document.
    for (const char* bad : {"[s]\na=2\n[t]\nb=1\njunk\n", "[t]\nb=1\n[t]\n", "[s]\na=5\nx=1\nx=2\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ini.read_string(bad), kel::IniFormatError);
        EXPECT_EQ(ini.to_string(), before);
    }
}

TEST(IniRead, SecondReadContinuesSectionsAndReplacesValuesInPlace) {
    KelConfigParser ini;
    // The default key d, set here to 1, is replaced by the second file rather than refused.
    ini.read_string("[s]\na=1\nb=2\n[DEFAULT]\nd=1\n", "first.ini");
    // The same section, key and default key again in another file is no repetition.
    ini.read_string("[t]\nx=1\n[s]\nb=3\nc=4\n[DEFAULT]\nd=2\n", "second.ini");
    // Section s keeps its first place, and t, new in the second file, comes after it.
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"s", "t"}));
    // Here b=3 replaces b in its old place between a and c rather than being moved to the end.
    EXPECT_EQ(ini.to_string(), "[DEFAULT]\nd=2\n\n[s]\na=1\nb=3\nc=4\n\n[t]\nx=1\n\n");
    // Within the second file a repetition still counts.
    EXPECT_THROW(ini.read_string("[s]\na=9\na=8\n"), kel::DuplicateKeyError);
}

TEST(IniRead, FilesThatCannotBeOpenedAreSkipped) {
    testing_support::TempDir dir;
    // Constructing from a missing path gives an empty document instead of throwing. This differs
    // from a file with an undefined byte, which throws.
    KelConfigParser missing((dir.path() / "nope.ini").string());
    EXPECT_TRUE(missing.sections().empty());
    KelConfigParser ini;
    EXPECT_FALSE(ini.read((dir.path() / "nope.ini").string()));
    // A directory counts as a file that cannot be opened: read returns false and the document is
    // left alone.
    EXPECT_FALSE(ini.read(dir.path().string()));  // a directory
    write_bytes(dir.path() / "a.ini", "[s]\nk=v\n");
    EXPECT_TRUE(ini.read((dir.path() / "a.ini").string()));
    EXPECT_EQ(ini.get("s", "k"), "v");
}

// --- lookups ----------------------------------------------------------------------------------------

class IniLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // The value of Exp is " -2.5e3 " in the text; the blanks around it are dropped on reading.
        // Other has no keys of its own and sees only the defaults.
        ini.read_string(
            "[DEFAULT]\nShared=d\nOverridden=d\n"
            "[General]\nOverridden=own\nNum=12\nReal=1.5\nExp= -2.5e3 \nText=abc\nEmpty=\n"
            "[Other]\n");
    }
    KelConfigParser ini;
};

TEST_F(IniLookup, DefaultSectionCountsForEverySection) {
    EXPECT_TRUE(ini.has_section("General"));
    // has_section accepts DEFAULT, but sections() leaves it out. Section names are case-sensitive.
    EXPECT_TRUE(ini.has_section("DEFAULT"));
    EXPECT_FALSE(ini.has_section("general"));
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"General", "Other"}));
    EXPECT_EQ(ini.get("Other", "Shared"), "d");
    EXPECT_EQ(ini.get("General", "Overridden"), "own");
    EXPECT_EQ(ini.get("DEFAULT", "Overridden"), "d");

    using Items = std::vector<KelConfigParser::Item>;
    // items lists the default keys first, in their DEFAULT order, then the section's own keys.
    // Overridden keeps the default's position but carries the section's value.
    EXPECT_EQ(ini.items("General"), (Items{{"Shared", "d"}, {"Overridden", "own"}, {"Num", "12"}, {"Real", "1.5"},
                                           {"Exp", "-2.5e3"}, {"Text", "abc"}, {"Empty", ""}}));
    EXPECT_EQ(ini.items("Other"), (Items{{"Shared", "d"}, {"Overridden", "d"}}));
    EXPECT_THROW(ini.items("Missing"), kel::MissingSectionError);
}

TEST_F(IniLookup, IndexingAndKeyTest) {
    EXPECT_EQ(ini["General"]["Num"], "12");
    EXPECT_EQ(ini["Other"]["Shared"], "d");
    // contains also sees keys that come from DEFAULT.
    EXPECT_TRUE(ini["Other"].contains("Shared"));
    EXPECT_FALSE(ini["Other"].contains("Num"));
    EXPECT_FALSE(ini["General"].contains("num"));  // capitals count
    // Indexing a missing section throws at once, before any key is looked up.
    EXPECT_THROW(ini["Missing"], kel::MissingSectionError);
    EXPECT_THROW(ini["Other"]["Num"], kel::MissingKeyError);
    EXPECT_THROW(ini["General"]["num"], kel::MissingKeyError);
}

TEST_F(IniLookup, GetWithAndWithoutFallback) {
    EXPECT_EQ(ini.get("General", "Text", "fb"), "abc");
    EXPECT_EQ(ini.get("Missing", "Text", "fb"), "fb");
    EXPECT_EQ(ini.get("General", "Nope", "fb"), "fb");
    // An explicit std::nullopt fallback is not the same as giving none: it returns nullopt instead
    // of throwing.
    EXPECT_EQ(ini.get("General", "Nope", std::nullopt), std::nullopt);  // a fallback of no value
    EXPECT_THROW(ini.get("Missing", "Text"), kel::MissingSectionError);
    EXPECT_THROW(ini.get("General", "Nope"), kel::MissingKeyError);
    EXPECT_EQ(ini.get("General", "Empty"), "");
}

TEST_F(IniLookup, NumbersWithAndWithoutFallback) {
    EXPECT_EQ(ini.getint("General", "Num"), 12);
    EXPECT_DOUBLE_EQ(ini.getfloat("General", "Num"), 12.0);
    EXPECT_DOUBLE_EQ(ini.getfloat("General", "Real"), 1.5);
    EXPECT_DOUBLE_EQ(ini.getfloat("General", "Exp"), -2500.0);

    // 1.5 is no whole number: the fallback when supplied, else the conversion error.
    EXPECT_EQ(ini.getint("General", "Real", 7), 7);
    // A fallback also covers a conversion failure, not only a missing section or key. getint
    // refuses "1.5" rather than cutting it to 1.
    EXPECT_EQ(ini.getint("General", "Real", std::nullopt), std::nullopt);
    EXPECT_THROW(ini.getint("General", "Real"), kel::ConversionError);
    for (const char* key : {"Text", "Empty"}) {
        SCOPED_TRACE(key);
        // An empty value is no number for either conversion.
        EXPECT_THROW(ini.getint("General", key), kel::ConversionError);
        EXPECT_THROW(ini.getfloat("General", key), kel::ConversionError);
        EXPECT_EQ(ini.getfloat("General", key, 0.5), 0.5);
    }
    EXPECT_EQ(ini.getint("Missing", "Num", 3), 3);
    EXPECT_EQ(ini.getfloat("General", "Nope", std::nullopt), std::nullopt);
    EXPECT_THROW(ini.getint("Missing", "Num"), kel::MissingSectionError);
    EXPECT_THROW(ini.getfloat("General", "Nope"), kel::MissingKeyError);
}

// --- set, add_section and writing -------------------------------------------------------------------

TEST(IniSet, ValueTexts) {
    struct Case {
        const char* name;
        kel::Value value;
        std::string text;
    };
    kel::Map m{{"a", 1}};
    // Booleans are written as 1 and 0, and none as an empty text. Reals keep ".0" when whole and
    // change to exponent form at 1e16, while 123456789012345.6 stays positional. Sequences and
    // maps are stored as their repr text.
    const std::vector<Case> cases = {
        {"true", true, "1"},
        {"false", false, "0"},
        {"none", kel::Value(), ""},
        {"text", "a b; c", "a b; c"},
        {"int", 42, "42"},
        {"negative_int", -7, "-7"},
        {"real", 0.014, "0.014"},
        {"whole_real", 1.0, "1.0"},
        {"small_real", 1e-05, "1e-05"},
        {"big_real", 1e16, "1e+16"},
        {"below_big", 123456789012345.6, "123456789012345.6"},
        {"sequence", kel::Value::seq({1, "x"}), kel::Value::seq({1, "x"}).repr()},
        {"map", kel::Value(m), kel::Value(m).repr()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KelConfigParser ini;
        ini.add_section("s");
        ini.set("s", "Key", c.value);
        EXPECT_EQ(ini.get("s", "Key"), c.text);
    }
}

TEST(IniSet, SectionsAndDefault) {
    KelConfigParser ini;
    // set needs an existing section, but DEFAULT and "" both name the default section: E lands
    // beside D.
    EXPECT_THROW(ini.set("s", "k", 1), kel::MissingSectionError);
    ini.set("DEFAULT", "D", 1);
    ini.set("", "E", 2);
    ini.add_section("s");
    EXPECT_THROW(ini.add_section("s"), kel::DuplicateSectionError);
    // DEFAULT cannot be added as a section, and the refusal is a ValueError rather than a
    // DuplicateSectionError.
    EXPECT_THROW(ini.add_section("DEFAULT"), kel::ValueError);
    ini.set("s", "B", "x");
    ini.set("s", "A", "y");
    ini.set("s", "B", "z");  // replaced in place
    // Keys keep the order of their first set, so setting B a second time leaves it ahead of A.
    EXPECT_EQ(ini.to_string(), "[DEFAULT]\nD=1\nE=2\n\n[s]\nB=z\nA=y\n\n");
}

TEST(IniWrite, WrittenDocumentReadsBackTheSame) {
    KelConfigParser ini;
    ini.add_section("Multi Line");
    ini.set("Multi Line", "Text", "first\n\nthird: with colon\nlast");
    ini.set("Multi Line", "Addr", "127.0.0.1:2000");
    ini.set("DEFAULT", "Shared", "a=b");
    ini.add_section("Empty");
    KelConfigParser back;
    // The multi-line value is written as continuation lines and read back intact. The default
    // Shared reaches the key-less section Empty.
    back.read_string(ini.to_string());
    EXPECT_EQ(back.to_string(), ini.to_string());
    EXPECT_EQ(back.get("Multi Line", "Text"), "first\n\nthird: with colon\nlast");
    EXPECT_EQ(back.get("Empty", "Shared"), "a=b");
}

// --- the plain reader --------------------------------------------------------------------------------

TEST(IniPlain, KeysFoldedToLowerCase) {
    KelConfigParser ini = KelConfigParser::plain();
    // The plain reader folds keys to lower case both when reading and when looking up; section
    // names still have to match exactly.
    ini.read_string("[Sec]\nCoefficient3=1.5\n");
    EXPECT_EQ(ini.get("Sec", "coefficient3"), "1.5");
    EXPECT_EQ(ini.get("Sec", "COEFFICIENT3"), "1.5");
    EXPECT_THROW(ini.get("sec", "coefficient3"), kel::MissingSectionError);  // sections exact
    KelConfigParser dup = KelConfigParser::plain();
    // Duplicates are found after folding, so Offset1 and offset1 collide.
    EXPECT_THROW(dup.read_string("[s]\nOffset1=1\noffset1=2\n"), kel::DuplicateKeyError);
}

TEST(IniPlain, PercentExpansion) {
    KelConfigParser ini = KelConfigParser::plain();
    // Expansion happens on lookup: Own refers to Local, which is defined later, and still
    // resolves. %% gives %, and %(name)s looks up the folded name in the section and then in
    // DEFAULT, recursively, so Chain gives 10.5!.
    ini.read_string(
        "[DEFAULT]\nBase=10\n"
        "[s]\nPct=50%%\nRef=%(base)s.5\nChain=%(ref)s!\nOwn=%(Local)s\nLocal=x\n"
        "Stray=5%\nBadRef=%(base)d\nMissing=%(nothing)s\nLoop=%(loop)s\nUnclosed=%(base\n");
    EXPECT_EQ(ini.get("s", "Pct"), "50%");
    EXPECT_EQ(ini.get("s", "Ref"), "10.5");
    EXPECT_DOUBLE_EQ(ini.getfloat("s", "Ref"), 10.5);
    EXPECT_EQ(ini.get("s", "Chain"), "10.5!");
    EXPECT_EQ(ini.get("s", "Own"), "x");
    // The faulty values are a lone %, a format other than s, an unknown name, a self-reference and
    // an unclosed reference. read_string accepted them all, and the error comes only at lookup.
    for (const char* key : {"Stray", "BadRef", "Missing", "Loop", "Unclosed"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(ini.get("s", key), kel::InterpolationError);
        // A fallback covers a missing key, not a bad value.
        EXPECT_THROW(ini.getfloat("s", key, 1.0), kel::InterpolationError);
    }
    // The KelConfigParser itself never expands.
    KelConfigParser raw;
    // The default dialect stores % texts unchanged, and get returns them as written.
    raw.read_string("[s]\nStray=5%\nRef=%(x)s\n");
    EXPECT_EQ(raw.get("s", "Stray"), "5%");
    EXPECT_EQ(raw.get("s", "Ref"), "%(x)s");
}

// --- code page 1250 ----------------------------------------------------------------------------------

TEST(Cp1250, LettersRoundTrip) {
    EXPECT_EQ(kel::cp1250_to_utf8(horse_cp1250), horse_utf8);
    EXPECT_EQ(kel::utf8_to_cp1250(horse_utf8), horse_cp1250);
    std::string all;
    // Every byte except the five that the reader refuses, the same list as in the next test, must
    // survive a round trip.
    for (int b = 0; b < 256; ++b)
        if (b != 0x81 && b != 0x83 && b != 0x88 && b != 0x90 && b != 0x98) all += static_cast<char>(b);
    EXPECT_EQ(kel::utf8_to_cp1250(kel::cp1250_to_utf8(all)), all);
}

TEST(Cp1250, UndefinedBytesRefusedWithByteAndPlace) {
    for (unsigned char b : {0x81, 0x83, 0x88, 0x90, 0x98}) {
        std::string text = std::string("[s]\r\nk=ab") + static_cast<char>(b) + "\r\n";
        SCOPED_TRACE(kel::format("0x%02x", b));
        std::string message;
        try {
            kel::cp1250_to_utf8(text, "x.ini");
            // Reached only if no exception was thrown.
            ADD_FAILURE() << "no error";
        } catch (const kel::EncodingError& e) {
            message = e.what();
        }
        for (const std::string& part : std::vector<std::string>{"x.ini", "line 2", kel::format("0x%02x", b), "position 9"})
            EXPECT_NE(message.find(part), std::string::npos) << message;
    }
}

TEST(Cp1250, UnencodableCharacterRefused) {
    std::string message;
    try {
        kel::utf8_to_cp1250("ok\n\xE6\x97\xA5", "y.ini");  // U+65E5
        ADD_FAILURE() << "no error";
    } catch (const kel::EncodingError& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("U+65E5"), std::string::npos) << message;
    EXPECT_NE(message.find("line 2"), std::string::npos) << message;
    // A cut multi-byte sequence is refused too, not just unmapped characters.
    EXPECT_THROW(kel::utf8_to_cp1250("bad \xC3"), kel::EncodingError);  // cut UTF-8
}

TEST(Cp1250, FilesAreReadInCodePage1250) {
    testing_support::TempDir dir;
    const fs::path fn = dir.path() / "cz.ini";
    // The file holds code page 1250 bytes with "\r\n" line ends. The section name, the key and the
    // value all contain non-ASCII letters.
    write_bytes(fn, "[Sekce " + horse_cp1250 + "]\r\nJm\xE9no=" + horse_cp1250 + "\r\n");
    KelConfigParser ini(fn.string());
    // Lookups use UTF-8, so the reader converted the names as well as the values.
    EXPECT_EQ(ini.get("Sekce " + horse_utf8, "Jm\xC3\xA9no"), horse_utf8);
    // The plain reader takes the same bytes as UTF-8 and refuses them.
    EXPECT_THROW(KelConfigParser::plain(fn.string()), kel::EncodingError);

    write_bytes(fn, "[s]\nk=\x98\n");
    // An undefined byte makes the constructor throw. A missing file, in contrast, is skipped
    // quietly.
    EXPECT_THROW(KelConfigParser(fn.string()), kel::EncodingError);
}

// --- map writers -------------------------------------------------------------------------------------

TEST(IniMapWriters, DictToIniPrefixAndHiddenKeys) {
    KelConfigParser ini;
    // Keys starting with "_" are skipped, and the prefix is joined with "_". The second call adds
    // to the same section without a prefix, and the integer key 7 and the value true are written
    // as "7" and "1".
    kel::dict_to_ini(kel::Map{{"Name", "cement"}, {"_id", 4}, {"Level", 0.5}}, ini, "Silos", "Silo1");
    kel::dict_to_ini(kel::Map{{"Count", 2}, {7, true}}, ini, "Silos");
    EXPECT_EQ(ini.to_string(), "[Silos]\nSilo1_Name=cement\nSilo1_Level=0.5\nCount=2\n7=1\n\n");
}

TEST(IniMapWriters, NestedDictUnfoldsLists) {
    KelConfigParser ini;
    kel::Map bin1{{"_k_orig", "Bin1"}, {"Mat", "sand"}};
    kel::Map bin2{{"Mat", "gravel"}, {"_k_orig", "Bin2"}, {"_x", 1}};
    kel::Map d{{"Count", 2}, {"_meta", "anything"}, {"Bins", kel::Value::seq({bin1, bin2})}};
    // Each list element must hold _k_orig, which becomes the prefix for its other keys, wherever
    // it sits in the map. Other underscore keys such as _x and _meta are skipped.
    kel::nested_dict_to_ini(d, ini, "Plant");
    EXPECT_EQ(ini.to_string(), "[Plant]\nCount=2\nBin1_Mat=sand\nBin2_Mat=gravel\n\n");

    // An element without _k_orig: a KeyError, the entries before it stay.
    KelConfigParser partial;
    kel::Map d2{{"A", 1}, {"Bins", kel::Value::seq({bin1, kel::Map{{"Mat", "x"}}})}, {"Z", 2}};
    // The writer is not all or nothing: A and Bin1_Mat are already written when the second element
    // fails, and Z is never reached.
    EXPECT_THROW(kel::nested_dict_to_ini(d2, partial, "P"), kel::KeyError);
    EXPECT_EQ(partial.to_string(), "[P]\nA=1\nBin1_Mat=sand\n\n");
}

class IniFileWriters : public ::testing::Test {
protected:
    fs::path fn() const { return dir.path() / "plant.ini"; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // Lists the whole folder, so a leftover temporary or backup file beside plant.ini would
        // fail the comparisons.
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        return names;
    }
    testing_support::TempDir dir;
};

TEST_F(IniFileWriters, MissingFileIsCreatedWithTheOneSection) {
    kel::dict_to_ini_f(kel::Map{{"Name", horse_utf8}}, fn().string(), "Silo", "S1");
    // The file is written in code page 1250 with "\n" line ends and ends with the empty line that
    // follows the section.
    EXPECT_EQ(read_bytes(fn()), "[Silo]\nS1_Name=" + horse_cp1250 + "\n\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"plant.ini"});
}

TEST_F(IniFileWriters, RewriteKeepsOtherEntriesDropsCommentsAndPermissions) {
    // The existing file has a comment, "\r\n" line ends, blanks around "=", a ":" delimiter and
    // code page 1250 bytes.
    write_bytes(fn(), "; header comment\r\n[A]\r\nx = 1\r\n[Silo]\r\nOld : " + horse_cp1250 + "\r\n");
    ::chmod(fn().c_str(), 0640);
    kel::Map bin{{"_k_orig", "B1"}, {"Mat", "sand"}};
    kel::nested_dict_to_ini_f(kel::Map{{"Bins", kel::Value::seq({bin})}, {"Old", 2.5}}, fn().string(), "Silo");
    // The comment is dropped, the layout is rewritten, and section A survives. Old keeps its place
    // and takes 2.5, and B1_Mat is appended after it even though Bins comes first in the map.
    EXPECT_EQ(read_bytes(fn()), "[A]\nx=1\n\n[Silo]\nOld=2.5\nB1_Mat=sand\n\n");
    // Masking compares only the permission bits; the mode 0640 set before the rewrite must still
    // be there.
    EXPECT_EQ(fs::status(fn()).permissions() & fs::perms::mask, fs::perms(0640));
    EXPECT_EQ(entries(), std::vector<std::string>{"plant.ini"});
}

TEST_F(IniFileWriters, FailuresLeaveTheFileUntouched) {
    struct Case {
        const char* name;
        std::string content;
        kel::Map d;
    };
    // The three ways to fail are an unparsable existing file, an undefined byte in it, and a new
    // value that code page 1250 cannot hold.
    const std::vector<Case> cases = {
        {"unparsable_file", "[A]\nx=1\njunk\n", kel::Map{{"k", 1}}},
        {"undefined_byte", "[A]\nx=\x90\n", kel::Map{{"k", 1}}},
        {"unencodable_value", "[A]\nx=1\n", kel::Map{{"k", "\xE6\x97\xA5"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own content first, so the cases do not depend on one another.
        write_bytes(fn(), c.content);
        EXPECT_THROW(kel::dict_to_ini_f(c.d, fn().string(), "A"), kel::Error);
        // The file must stay byte for byte as it was, and the folder check that follows makes sure
        // no other file was left behind.
        EXPECT_EQ(read_bytes(fn()), c.content);
        EXPECT_EQ(entries(), std::vector<std::string>{"plant.ini"});
    }
}

}  // namespace
