// A scriptable double of vazud.so for the accessor's failure paths: the test loads it by path,
// sets what it reports through vazud_fake_state() and counts the calls made to it.
#include "vazud_fake.h"

extern "C" {

static VazUdFakeState state = {336, nullptr, 0, 0, 0, 0};

__attribute__((visibility("default"))) VazUdFakeState* vazud_fake_state() { return &state; }

__attribute__((visibility("default"))) int VazUdGetItemSize() {
    ++state.size_calls;
    return state.item_size;
}
__attribute__((visibility("default"))) int VazUdOpen() {
    ++state.open_calls;
    return 0;
}
__attribute__((visibility("default"))) void* VazUdGetPointer() { return state.items; }
__attribute__((visibility("default"))) int VazUdGetNumberOfItems() { return state.count; }
__attribute__((visibility("default"))) int VazUdClose() {
    ++state.close_calls;
    return 0;
}
}
