#ifndef VAZUD_H
#define VAZUD_H
/*
 * vazud.so: the process image stand-in.
 *
 * The image is an array of VazUdItem records in POSIX shared memory, shared by every process on
 * the machine that opens it. The object is named by the environment variable VAZUD_SHM (default
 * "/vazud"). The first VazUdOpen on the machine builds the image from the variable table named by
 * VAZUD_TABLE (one "NAME TYPE" per line, "#" starts a comment) or, when that is unset, from the
 * built-in table of the router's variables; later opens attach to it. A new image is filled
 * under a private name and only then published, so a process never sees a half-built image.
 *
 * Type codes: "B", "O", "H" 8-bit unsigned; "M" 16-bit signed; "W" 16-bit unsigned; "L" C long;
 * "D" double; "$" 64 bytes of text (zero-ended when shorter). The library does not judge type
 * codes from a table file: any single character is stored as given.
 *
 * After VazUdOpen the records may be read and written directly in memory; the by-name functions
 * below are a convenience that does the same through a name lookup.
 */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VAZUD_API __declspec(dllexport)
#define VAZUD_CALL __stdcall
#else
#define VAZUD_API __attribute__((visibility("default")))
#define VAZUD_CALL
#endif

#define VAZUD_NAME_SIZE 256
#define VAZUD_DATA_SIZE 64

/* One variable. Natural alignment, no packing: 336 bytes on Linux x64. */
typedef struct VazUdItem {
    char name[VAZUD_NAME_SIZE]; /* UTF-8, ended by the first zero byte (or all 256 bytes) */
    char type;                  /* type code */
    long length;                /* bytes of data the type uses (1, 2, 8 or 64) */
    signed char data[VAZUD_DATA_SIZE];
} VazUdItem;

/* Size of one record in bytes; needs no VazUdOpen. */
VAZUD_API int VAZUD_CALL VazUdGetItemSize(void);
/* Opens (or first builds) the image. 0 on success, -1 on failure (reason on stderr). Opens are
   counted: the image stays mapped until as many VazUdClose calls have followed. */
VAZUD_API int VAZUD_CALL VazUdOpen(void);
/* First record of the array, or NULL when the image is not open (or failed to open). */
VAZUD_API VazUdItem* VAZUD_CALL VazUdGetPointer(void);
/* Number of records, 0 when the image is not open. */
VAZUD_API int VAZUD_CALL VazUdGetNumberOfItems(void);
/* Ends one open; the last one unmaps the image (the shared object itself stays). A close without
   an open is harmless. Always 0. */
VAZUD_API int VAZUD_CALL VazUdClose(void);

/* By-name access. `name` is a zero-ended UTF-8 name. Each function works only on the kinds
   named; an unknown name or another kind reads as 0 / writes nothing and gives -1. */

/* Type code of the variable, or 0 when the image does not hold the name. */
VAZUD_API char VAZUD_CALL VazUdGetTypeVarName(const char* name);
/* "B", "O", "H". */
VAZUD_API unsigned char VAZUD_CALL VazUdReadByte(const char* name);
/* "L"; the full C long (named after the 32-bit build, where long has 32 bits). */
VAZUD_API long VAZUD_CALL VazUdReadInt32(const char* name);
/* "D". */
VAZUD_API double VAZUD_CALL VazUdReadDouble(const char* name);
/* "$": copies the text (at most 64 bytes) into `buffer` followed by a zero byte, so the buffer
   must hold at least 65 bytes. Gives the text's length, or -1. */
VAZUD_API int VAZUD_CALL VazUdReadString(const char* name, char* buffer);
/* 0 on success, -1 when refused. */
VAZUD_API int VAZUD_CALL VazUdWriteByte(const char* name, unsigned char value);
VAZUD_API int VAZUD_CALL VazUdWriteInt32(const char* name, long value);
VAZUD_API int VAZUD_CALL VazUdWriteDouble(const char* name, double value);
/* "$": a zero-ended text of at most 64 bytes. Up to 63 bytes are stored with a zero byte after
   them (the rest of the 64 keeps its old contents); 64 bytes fill the field without one; a
   longer text is refused and nothing is written. */
VAZUD_API int VAZUD_CALL VazUdWriteString(const char* name, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* VAZUD_H */
