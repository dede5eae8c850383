// The state each interpreter's copy of a native module keeps: the interpreter
// objects the conversions need, fetched when the module is executed, and the
// caches filled on first use. Nothing is shared between interpreters.
#pragma once

#include "py_owned.h"
#include "text_codec.h"

namespace halvo {

// Why a batch stopped where it did.
enum class BatchStop : uint8_t {
    End,         // every byte was consumed
    Incomplete,  // a row message that has not fully arrived
    NotRow,      // a message of another type: the rows have ended
    ShortRow,    // a whole row message too short for its null bitmap
    Full,        // the batch holds as many rows as it can take
};
inline constexpr int kBatchStopCount = 5;

struct ModuleState {
    // datetime's C interface (a PyDateTime_CAPI), kept alive by its capsule.
    OwnedRef datetime_capsule;
    const void* datetime_api = nullptr;
    OwnedRef decimal_type;     // decimal.Decimal; empty when it cannot be imported
    OwnedRef codecs_lookup;    // codecs.lookup
    OwnedRef interval_class;   // halvo_raderare.core.Interval, once found
    OwnedRef timetz_function;  // halvo_raderare.types.timetz_out_timetzadt, once found
    CodecCache codec_cache;
    OwnedRef stop_names[kBatchStopCount];  // "end", "incomplete", ... as returned by batch()
    OwnedRef decoder_type;     // the compiled decoder type, in the module that defines it
    OwnedRef arrow_batch_type; // the ArrowBatch type, in the same module

    // Fetches what every conversion may need; false with an exception set.
    bool init() noexcept;
    int traverse(visitproc visit, void* arg) const noexcept;
    void clear() noexcept;
};

// The state of a module object created from one of this build's definitions.
inline ModuleState& module_state(PyObject* module) noexcept {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// The module definition hooks shared by both modules.
int module_state_traverse(PyObject* module, visitproc visit, void* arg) noexcept;
int module_state_clear(PyObject* module) noexcept;
void module_state_free(void* module) noexcept;
// Constructs the state in the zeroed memory the interpreter gave the module
// and initialises it; -1 with an exception set.
int module_state_exec(PyObject* module) noexcept;

}  // namespace halvo
