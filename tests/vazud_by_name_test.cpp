/*
 * Tests KelVazUd_old, the accessor that reaches variables by name through the library's
 * VazUdGetTypeVarName, VazUdRead* and VazUdWrite* functions. It is tested first against
 * vazud_fake.so, whose counters show how many library calls each operation makes, and then against
 * the vazud.so from the build, loaded from the working directory. The fixture resets the fake's
 * two static state structs before each test and points the fake's item array at items_. The name
 * list the accessor takes at construction therefore comes from that vector.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kellib/errors.hpp"
#include "kellib/shared_library.hpp"
#include "kellib/vazud.hpp"
#include "kellib/vazud_by_name.hpp"
#include "test_support.hpp"
#include "vazud_fake.h"

using kel::KelVazUd;
using kel::KelVazUd_old;
using kel::Value;

// ---------------------------------------------------------------------------------------------
// Against the library double, which counts its calls.

class ByNameOnFake : public ::testing::Test {
protected:
    // The state lives in the loaded library, so it is overwritten here to give each test zero
    // counts. item_size is set to the accessor's own Item size so its size check passes.
    ByNameOnFake() : lib_(path()) {
        state_ = lib_.function<VazUdFakeState* (*)()>("vazud_fake_state")();
        *state_ = VazUdFakeState{static_cast<int>(sizeof(KelVazUd::Item)), nullptr, 0, 0, 0, 0};
        // The fake's by-name counters are static in the library as well, so they are zeroed here
        // for the same reason.
        calls_ = lib_.function<VazUdFakeByName* (*)()>("vazud_fake_by_name")();
        *calls_ = VazUdFakeByName{0, 0, 0, 0, 0, {}};
        items_ = {item("D_speed", 'D'), item("B_flag", 'B')};
        // items_ must stay alive while an accessor is open, because the fake hands out this
        // storage as it is.
        state_->items = items_.data();
        state_->count = static_cast<int>(items_.size());
    }
    static std::string path() { return std::string(TEST_LIB_DIR) + "/vazud_fake.so"; }
    // The value-initialised item supplies the terminating zero after the copied name. The type is
    // the single code byte.
    static KelVazUd::Item item(const std::string& name, char type) {
        KelVazUd::Item it{};
        std::memcpy(it.name, name.data(), name.size());
        it.type = type;
        return it;
    }

    kel::SharedLibrary lib_;
    VazUdFakeState* state_ = nullptr;
    VazUdFakeByName* calls_ = nullptr;
    std::vector<KelVazUd::Item> items_;
};

TEST_F(ByNameOnFake, NamesComeFromAnItemArrayOpenedAndClosedAtConstruction) {
    {
        KelVazUd_old img(path(), path());
        EXPECT_EQ(state_->open_calls, 2);   // the item array's open, then the by-name open
        EXPECT_EQ(state_->close_calls, 1);  // the item array accessor is gone already
        // Changing the array after construction and still getting the old names shows that the
        // names were copied when the accessor was built.
        items_[0] = item("Z_changed", 'D');
        EXPECT_EQ(img.keys(), (std::vector<std::string>{"D_speed", "B_flag"}));
        // Listing keys makes no type call and no read call.
        EXPECT_EQ(calls_->type_calls + calls_->read_calls, 0);
    }
    EXPECT_EQ(state_->close_calls, 2);
}

TEST_F(ByNameOnFake, TypeCodeAskedOnceThenOneCallPerAccess) {
    KelVazUd_old img(path(), path());
    EXPECT_TRUE(img["D_speed"].same(Value(2.5)));
    EXPECT_TRUE(img["D_speed"].same(Value(2.5)));
    // The type code of D_speed is asked once and remembered, but each access still makes its own
    // read call.
    EXPECT_EQ(calls_->type_calls, 1);
    EXPECT_EQ(calls_->read_calls, 2);
    EXPECT_TRUE(img.read("B_x").same(Value(200)));
    EXPECT_TRUE(img.read("L_x").same(Value(-5)));
    // types() makes no further type call, so the count is still one for each of the three names
    // read.
    EXPECT_EQ(img.types().at("D_speed"), Value("D"));
    // Names are not checked against the name list: the library answers for any name.
    EXPECT_EQ(calls_->type_calls, 3);
}

TEST_F(ByNameOnFake, SixteenBitAndUnknownKindsAreRefusedOnEveryAccess) {
    KelVazUd_old img(path(), path());
    // The fake reports each name's first character as its type code. M and W are sixteen-bit
    // kinds, which this accessor refuses; q and the control byte are unknown codes.
    for (const std::string name : {"M_level", "W_count", "q_lower", "\x01" "odd"}) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 2; ++i) {
            try {
                img.read(name);
                ADD_FAILURE();
            } catch (const kel::TypeError& e) {
                // rfind at position 0 checks only that the message begins with the name and the
                // phrase. How the code byte after it is rendered is left open.
                EXPECT_EQ(std::string(e.what()).rfind(name + " has unknown type ", 0), 0u) << e.what();
            }
            EXPECT_THROW(img.write(name, 1), kel::TypeError);
        }
    }
    EXPECT_EQ(calls_->type_calls, 4);  // once per name
    // A refused code is remembered too, so the second round makes no type call, and no refused
    // access reaches a read or write function.
    EXPECT_EQ(calls_->read_calls + calls_->write_calls, 0);
}

TEST_F(ByNameOnFake, ReadStringThroughTheWholeBuffer) {
    KelVazUd_old img(path(), path());
    calls_->string_fill = 1024;  // no zero byte anywhere
    // With no zero byte in the buffer, ReadString returns all 1024 bytes.
    EXPECT_EQ(img.ReadString("$_text"), std::string(1024, 'x'));
    EXPECT_EQ(calls_->type_calls, 0);  // ReadString does not ask for the type
    calls_->string_fill = 10;
    // The subscript read of a $ name asks for the type once and gives bytes, not text.
    EXPECT_TRUE(img["$_text"].same(Value::bytes(std::string(10, 'x'))));
    EXPECT_EQ(calls_->type_calls, 1);
}

TEST_F(ByNameOnFake, WritesByKind) {
    KelVazUd_old img(path(), path());
    struct Case { const char* name; Value v; double stored; };
    // B keeps the low eight bits, 300 - 256 = 44. O stores the bool as 1. Integers widen to double
    // for D.
    const Case cases[] = {{"B_x", 300, 44}, {"O_x", true, 1}, {"L_x", -7, -7}, {"D_x", 3, 3.0}, {"D_x", 0.25, 0.25}};
    for (const auto& c : cases) {
        img.write(c.name, c.v);
        EXPECT_EQ(calls_->last_number, c.stored) << c.name;
    }
    // $ accepts both bytes and decoded text here, which KelVazUd refuses for T1 in vazud_test.
    img.write("$_t", Value::bytes("abc"));
    EXPECT_STREQ(calls_->last_text, "abc");
    img.write("$_t", Value("text"));
    EXPECT_STREQ(calls_->last_text, "text");
    // Refused writes throw before any library call, so write_calls stays unchanged. A zero byte
    // inside the text is a ValueError because the C string passed on would end at it.
    int writes = calls_->write_calls;
    EXPECT_THROW(img.write("B_x", Value("1")), kel::TypeError);
    EXPECT_THROW(img.write("L_x", Value(1.5)), kel::TypeError);
    EXPECT_THROW(img.write("$_t", Value(1)), kel::TypeError);
    EXPECT_THROW(img.write("$_t", Value::bytes(std::string("a\0b", 3))), kel::ValueError);
    EXPECT_EQ(calls_->write_calls, writes);
}

// ---------------------------------------------------------------------------------------------
// Against the stand-in library, found as "./vazud.so" in the working directory.

TEST(ByNameOnStandIn, ReadsAndWritesTheSharedImage) {
    testing_support::TempDir dir;
    // The library takes its variable list from the file named by VAZUD_TABLE: one name and one
    // type code per line.
    std::ofstream(dir.path() / "table") << "TXT $\nBYTE B\nLONG L\nDBL D\nSHORT M\n";
    ::setenv("VAZUD_TABLE", (dir.path() / "table").c_str(), 1);
    testing_support::ScopedImage image;
    // KelVazUd_old's default open looks for ./vazud.so, so a link to the built library is placed
    // in the temporary directory and the test changes into it. The previous directory is restored
    // afterwards.
    std::filesystem::create_symlink(std::string(TEST_LIB_DIR) + "/vazud.so", dir.path() / "vazud.so");
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        KelVazUd_old old;
        KelVazUd direct;
        // Both accessors open the same shared image, so a write through one is read back through
        // the other.
        EXPECT_EQ(old.keys(), (std::vector<std::string>{"TXT", "BYTE", "LONG", "DBL", "SHORT"}));
        // 257 in a byte stores 257 - 256 = 1, as the direct read shows.
        old.write("BYTE", 257);
        old.write("LONG", -123456789012LL);
        old.write("DBL", 0.5);
        old.write("TXT", Value::bytes("hello"));
        EXPECT_EQ(direct["BYTE"], Value(1));
        EXPECT_EQ(direct["LONG"], Value(-123456789012LL));
        EXPECT_EQ(old["LONG"], Value(-123456789012LL));
        EXPECT_EQ(old["DBL"], Value(0.5));
        EXPECT_TRUE(old["TXT"].same(Value::bytes("hello")));
        // SHORT has code M, which the by-name accessor refuses.
        EXPECT_THROW(old["SHORT"], kel::TypeError);
        try {
            old["NOPE"];
            ADD_FAILURE();
        } catch (const kel::TypeError& e) {
            // The library answers an unheld name with type code zero, and the message prints it as
            // \x00.
            EXPECT_STREQ(e.what(), "NOPE has unknown type \\x00");
        }
    }
    std::filesystem::current_path(cwd);
    ::unsetenv("VAZUD_TABLE");
}
