// A scriptable double of vazud.so for the accessor's failure paths: the test loads it by path,
// sets what it reports through vazud_fake_state() and counts the calls made to it.
#include "vazud_fake.h"

#include <cstring>

extern "C" {

// 336 matches sizeof(VazUdItem) as asserted in vazud_lib_test. The fixtures overwrite this whole
// struct before use.
static VazUdFakeState state = {336, nullptr, 0, 0, 0, 0};
static VazUdFakeByName by_name = {0, 0, 0, 0, 0, {}};

// Returns the address of the static state, so a test can script item_size, items and count and
// read the counters through the same memory the entry points use.
__attribute__((visibility("default"))) VazUdFakeState* vazud_fake_state() { return &state; }

// Counted because the accessor calls it a second time on a size mismatch to fill its message.
__attribute__((visibility("default"))) int VazUdGetItemSize() {
    ++state.size_calls;
    return state.item_size;
}
__attribute__((visibility("default"))) int VazUdOpen() {
    ++state.open_calls;
    return 0;
}
// Hands out the test's vector storage as it is. A null pointer with a nonzero count is how a test
// presents a broken array.
__attribute__((visibility("default"))) void* VazUdGetPointer() { return state.items; }
__attribute__((visibility("default"))) int VazUdGetNumberOfItems() { return state.count; }
__attribute__((visibility("default"))) int VazUdClose() {
    ++state.close_calls;
    return 0;
}

#define FAKE_API __attribute__((visibility("default")))
FAKE_API VazUdFakeByName* vazud_fake_by_name() { return &by_name; }
// The type code is the name's first byte, so a test chooses a kind by naming the variable:
// "D_speed" reads as 'D'.
FAKE_API char VazUdGetTypeVarName(const char* name) {
    ++by_name.type_calls;
    return name[0];
}
FAKE_API unsigned char VazUdReadByte(const char*) {
    ++by_name.read_calls;
    return 200;
}
FAKE_API long VazUdReadInt32(const char*) {
    ++by_name.read_calls;
    return -5;
}
FAKE_API double VazUdReadDouble(const char*) {
    ++by_name.read_calls;
    return 2.5;
}
// Fills string_fill bytes with 'x' and writes a zero only while there is room. At 1024 the buffer
// is left without any zero byte.
FAKE_API int VazUdReadString(const char*, char* buffer) {
    ++by_name.read_calls;
    std::memset(buffer, 'x', static_cast<std::size_t>(by_name.string_fill));
    if (by_name.string_fill < 1024) buffer[by_name.string_fill] = 0;
    return by_name.string_fill;
}
FAKE_API int VazUdWriteByte(const char*, unsigned char v) {
    ++by_name.write_calls;
    by_name.last_number = v;
    return 0;
}
FAKE_API int VazUdWriteInt32(const char*, long v) {
    ++by_name.write_calls;
    by_name.last_number = static_cast<double>(v);
    return 0;
}
FAKE_API int VazUdWriteDouble(const char*, double v) {
    ++by_name.write_calls;
    by_name.last_number = v;
    return 0;
}
FAKE_API int VazUdWriteString(const char*, const char* v) {
    ++by_name.write_calls;
    // Copying at most 79 bytes leaves the last byte of last_text untouched. It is zero from static
    // initialisation or the tests' reset, so the copy stays terminated.
    std::strncpy(by_name.last_text, v, sizeof by_name.last_text - 1);
    return 0;
}
}
