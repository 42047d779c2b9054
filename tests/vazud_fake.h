#pragma once
// What the library double reports and how often it was called; shared by the double and the tests
// that load it, so both sides agree on the layout.
extern "C" {

struct VazUdFakeState {
    int item_size;
    void* items;
    int count;
    int size_calls;
    int open_calls;
    int close_calls;
};

// The double's entry points: the library's own five and the test's handle on its state.
VazUdFakeState* vazud_fake_state();
int VazUdGetItemSize();
int VazUdOpen();
void* VazUdGetPointer();
int VazUdGetNumberOfItems();
int VazUdClose();
}
