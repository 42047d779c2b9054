#pragma once
// The installation's recorded-signal files: streams of records (maps that carry their time under
// "t"), one record per moment, in four forms told apart by suffix:
//   .jsons        JSON lines (json_lines.hpp)        read_jsons        save_to_jsons, append_to_jsons
//   .jsons.xz     the same text, xz compressed       read_jsons_xz
//   .msgpack      MessagePack objects back to back   read_msgpacks
//   .msgpack.xz   the same bytes, xz compressed      read_msgpacks_xz
// A recorder's day can be gigabytes, so every reader is a lazy stream: the file is opened when the
// first record is asked for (a missing file fails then, not before), records come one at a time,
// and the file is closed when the stream ends or is abandoned.
#include <memory>
#include <string>

#include "kellib/generator.hpp"
#include "kellib/value.hpp"

namespace kel {

using RecordStream = Generator<Value>;

// JSON lines: a line ends at LF, CR LF or a lone CR; lines are trimmed and blank ones skipped.
RecordStream read_jsons(std::string fn);
// Compressed JSON lines (xz or LZMA-alone): lines end at LF only.
RecordStream read_jsons_xz(std::string fn);
// MessagePack; an object cut off by the end of the file ends the stream quietly.
RecordStream read_msgpacks(std::string fn);
RecordStream read_msgpacks_xz(std::string fn);

// The same over bytes from any source (the readers open theirs when the first record is asked for).
class ByteSource;
RecordStream json_lines_records(std::unique_ptr<ByteSource> source, bool lone_cr_ends_line);
RecordStream msgpack_records(std::unique_ptr<ByteSource> source);

// The reader that the file's suffix calls for; ValueError for any other suffix (raised at once).
RecordStream read_records(const std::string& fn);

// Passes the records of `ds` through unchanged while writing each as one JSON line to `fn` + "_"
// (a stale file of that name is removed first). Only when `ds` has ended is the temporary file
// renamed onto `fn`, replacing it in one step; a stream abandoned early, or failing on a record
// that JSON cannot carry, leaves `fn` untouched and the lines so far in the temporary file.
RecordStream save_to_jsons(std::string fn, RecordStream ds);

// Appends one record as one JSON line to `fn`, creating the file when missing. A record that JSON
// cannot carry writes nothing.
void append_to_jsons(const std::string& fn, const Value& d);

}  // namespace kel
