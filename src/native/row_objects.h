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
    BatchScan scan;
};

// Decodes the whole row messages at the front of `stream`. False with an
// exception set when a row failed; `out` then holds nothing.
bool decode_batch_objects(const RowPlan& plan, RowBytes stream, ObjectBatch& out) noexcept;

}  // namespace halvo
