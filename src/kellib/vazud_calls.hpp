#pragma once
// The calling convention and the function types of the exports of the process image's library
// (vazud.so / the installation's DLL), one home for both of its readers: the image (vazud.cpp)
// and the by-name calls of the older interface (vazud_by_name.cpp).

#if defined(_WIN32)
#define KEL_VAZUD_CALL __stdcall
#else
#define KEL_VAZUD_CALL
#endif

namespace kel::vazud_calls {

using IntFn = int(KEL_VAZUD_CALL*)();
using PointerFn = void*(KEL_VAZUD_CALL*)();
using TypeFn = char(KEL_VAZUD_CALL*)(const char*);
using ReadByteFn = unsigned char(KEL_VAZUD_CALL*)(const char*);
using ReadLongFn = long(KEL_VAZUD_CALL*)(const char*);
using ReadDoubleFn = double(KEL_VAZUD_CALL*)(const char*);
using ReadStringFn = int(KEL_VAZUD_CALL*)(const char*, char*);
using WriteByteFn = int(KEL_VAZUD_CALL*)(const char*, unsigned char);
using WriteLongFn = int(KEL_VAZUD_CALL*)(const char*, long);
using WriteDoubleFn = int(KEL_VAZUD_CALL*)(const char*, double);
using WriteStringFn = int(KEL_VAZUD_CALL*)(const char*, const char*);

}  // namespace kel::vazud_calls
