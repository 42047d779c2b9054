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

// The by-name functions: a name's type code is its first character; reads give fixed values
// (bytes 200, longs -5, doubles 2.5).
struct VazUdFakeByName {
    int type_calls;
    int read_calls;      // every VazUdRead* call
    int write_calls;     // every VazUdWrite* call
    int string_fill;     // bytes of 'x' that VazUdReadString puts in the buffer (at most 1024)
    double last_number;  // the value of the last numeric write
    char last_text[80];  // the value of the last VazUdWriteString (cut to 79 bytes)
};

// The double's entry points: the library's own five and the test's handle on its state.
VazUdFakeState* vazud_fake_state();
int VazUdGetItemSize();
int VazUdOpen();
void* VazUdGetPointer();
int VazUdGetNumberOfItems();
int VazUdClose();

// The by-name entry points and the test's handle on their state.
VazUdFakeByName* vazud_fake_by_name();
char VazUdGetTypeVarName(const char* name);
unsigned char VazUdReadByte(const char* name);
long VazUdReadInt32(const char* name);
double VazUdReadDouble(const char* name);
int VazUdReadString(const char* name, char* buffer);
int VazUdWriteByte(const char* name, unsigned char v);
int VazUdWriteInt32(const char* name, long v);
int VazUdWriteDouble(const char* name, double v);
int VazUdWriteString(const char* name, const char* v);
}
