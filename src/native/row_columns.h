// The column path: rows located by the plan become Arrow columns, one per
// field, with the value null exactly where the object path gives None.
#pragma once

#include "arrow_batch.h"
#include "row_location.h"

namespace halvo {

struct ColumnBatch {
    BatchData* data = nullptr;  // one reference, owned
    int64_t consumed = 0;       // bytes of the row messages in the batch
    BatchStop stop = BatchStop::End;

    ColumnBatch() noexcept = default;
    ColumnBatch(const ColumnBatch&) = delete;
    ColumnBatch& operator=(const ColumnBatch&) = delete;
    ~ColumnBatch() {
        if (data != nullptr) {
            data->drop_reference();
        }
    }
};

// Decodes at most `max_rows` whole row messages at the front of `stream` into
// columns named by `names` (a tuple of one str per field, or None for
// field0, field1...). A batch stops early (BatchStop::Full) before a row that
// would take a text column past 2**31 - 1 bytes. The interpreter lock is
// released while the columns whose codecs need no Python code are filled.
// False with an exception set: MemoryError, an interruption raised by a
// codec, or ValueError for a value Arrow's type cannot hold exactly.
bool decode_batch_columns(const RowPlan& plan, PyObject* names, RowBytes stream, int64_t max_rows,
                          ColumnBatch& out) noexcept;

}  // namespace halvo
