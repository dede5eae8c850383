// The object path: rows located by the plan become lists of Python values.
#pragma once

#include "row_location.h"

namespace halvo {

// The row's values as a new list, or nullptr with an exception set:
// MemoryError, or an interruption (KeyboardInterrupt, SystemExit) raised by
// Python code a conversion ran. A field that cannot be converted is None; it
// never fails the row.
PyObject* decode_row_objects(const RowPlan& plan, RowBytes row, VaryingOffsets& varying) noexcept;

// Decodes the rows of the framed messages into a new list of row lists, or
// nullptr with an exception set when a row failed.
PyObject* decode_batch_objects(const RowPlan& plan, RowBytes stream, const RowFraming& framing) noexcept;

}  // namespace halvo
