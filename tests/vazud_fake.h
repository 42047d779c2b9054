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

}
