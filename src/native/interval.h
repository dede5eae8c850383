// Intervals (type code 10) and times with zone (type code 11): a signed time
// part and a trailing 32-bit word, handed to the package's own Python code
// (halvo_raderare.core.Interval, halvo_raderare.types.timetz_out_timetzadt),
// whose result is the value.
#pragma once

#include <algorithm>

#include "module_state.h"
#include "row_bytes.h"

namespace halvo {

struct TimeAndWord {
    int64_t time;
    int32_t word;
};

// The parts of a field of `fldsize` (5 or more) bytes at `field`: the time
// part is the first min(fldsize - 4, 8) bytes, signed; the word the last four.
inline TimeAndWord read_time_and_word(const uint8_t* field, int64_t fldsize) noexcept {
    return {read_signed_le(field, static_cast<int>(std::min<int64_t>(fldsize - 4, 8))),
            read_i32_le(field + fldsize - 4)};
}

// The package callable's result for the parts; None while the callable cannot
// be found (it is looked for again next time). nullptr with the exception set
// when the callable raised, or when looking for it ended the call.
PyObject* interval_value(ModuleState& state, TimeAndWord parts) noexcept;
PyObject* timetz_value(ModuleState& state, TimeAndWord parts) noexcept;

}  // namespace halvo
