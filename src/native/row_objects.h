// The object path: rows located by the plan become lists of Python values.
#pragma once

#include "row_location.h"

namespace halvo {

// The row's values as a new list, or nullptr with an exception set:
// MemoryError, or an interruption (KeyboardInterrupt, SystemExit) raised by
// Python code a conversion ran. A field that cannot be converted is None; it
// never fails the row.
PyObject* decode_row_objects(const RowPlan& plan, RowBytes row, VaryingOffsets& varying) noexcept;

struct ObjectBatch {
    OwnedRef rows;  // a list of row lists
    int64_t consumed = 0;
    BatchStop stop = BatchStop::End;
};

// Decodes the whole row messages at the front of `stream` into a list of row
// lists. The framing is read in pages of messages, each page before its rows
// are decoded: every header byte is read once, so Python code run by a
// conversion cannot change the framing of what the call decodes, and the
// scratch memory stays small. False with an exception set when a row failed.
// `stop_before_short` stops before decoding anything when a whole row
// message is too short for its bitmap (the caller then fails the call).
bool decode_batch_objects(const RowPlan& plan, RowBytes stream, bool stop_before_short, ObjectBatch& out) noexcept;

}  // namespace halvo
