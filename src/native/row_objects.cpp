// The object path: each located field becomes the Python value of its type
// code's conversion, in field order.
#include "row_objects.h"

#include "calendar.h"
#include "failures.h"
#include "interval.h"
#include "numeric.h"
#include "scalars.h"
#include "text.h"

namespace halvo {

namespace {

// What a conversion that fails means for the field: None for data that cannot
// be represented; the end of the call for no memory or an interruption.
PyObject* converted(PyObject* value) noexcept {
    if (value != nullptr) {
        return value;
    }
    if (failure_ends_call()) {
        return nullptr;
    }
    PyErr_Clear();
    return Py_NewRef(Py_None);
}

// Locates a field with guard `G` and converts its bytes with `make`; None
// where the field is null or its guard fails (`missing` then: False for a
// boolean).
template <Guard G, typename Make>
inline PyObject* located_value(const FieldPlan& field, RowBytes row, const VaryingOffsets& varying, Make make,
                               PyObject* missing = Py_None) noexcept {
    const FieldBytes located = locate_guarded_field<G>(field, row, varying);
    switch (located.state) {
        case FieldBytes::State::None:
            return Py_NewRef(Py_None);
        case FieldBytes::State::Missing:
            return Py_NewRef(missing);
        case FieldBytes::State::Present:
            break;
    }
    return converted(make(located));
}

// The field's value: one dispatch on its conversion, which fixes its guard
// (text alone has two).
PyObject* field_object(const RowPlan& plan, const FieldPlan& field, RowBytes row,
                       const VaryingOffsets& varying) noexcept {
    using L = const FieldBytes&;
    switch (field.conversion) {
        case Conversion::Float64:
            return located_value<Guard::Fixed>(field, row, varying, [](L at) { return float64_value(at.bytes); });
        case Conversion::Float32:
            return located_value<Guard::Fixed>(field, row, varying, [](L at) { return float32_value(at.bytes); });
        case Conversion::Int8:
            return located_value<Guard::Fixed>(field, row, varying, [](L at) { return int8_value(at.bytes); });
        case Conversion::Int16:
            return located_value<Guard::Fixed>(field, row, varying, [](L at) { return int16_value(at.bytes); });
        case Conversion::Int32:
            return located_value<Guard::Fixed>(field, row, varying, [](L at) { return int32_value(at.bytes); });
        case Conversion::Int64:
            return located_value<Guard::Fixed>(field, row, varying, [](L at) { return int64_value(at.bytes); });
        case Conversion::Bool:
            // A missing boolean byte is False, not None.
            return located_value<Guard::Fixed>(field, row, varying, [](L at) { return bool_value(at.bytes); },
                                               Py_False);
        case Conversion::Date:
            return located_value<Guard::Fixed>(field, row, varying, [&](L at) {
                return date_value(plan.state(), at.bytes, field.width);
            });
        case Conversion::Time:
            return located_value<Guard::Fixed>(field, row, varying, [&](L at) {
                return time_value(plan.state(), at.bytes, field.width);
            });
        case Conversion::Timestamp:
            return located_value<Guard::Fixed>(field, row, varying, [&](L at) {
                return timestamp_value(plan.state(), at.bytes);
            });
        case Conversion::Numeric:
            return located_value<Guard::Fixed>(field, row, varying, [&](L at) {
                return numeric_value(plan.state(), at.bytes, field.width, field.parameter);
            });
        case Conversion::Interval:
            return located_value<Guard::TimeAndWord>(field, row, varying, [&](L at) {
                return interval_value(plan.state(), read_time_and_word(at.bytes, at.length));
            });
        case Conversion::TimeTz:
            return located_value<Guard::TimeAndWord>(field, row, varying, [&](L at) {
                return timetz_value(plan.state(), read_time_and_word(at.bytes, at.length));
            });
        case Conversion::Text: {
            const TextCodec& codec = plan.codec(field.codec);
            const auto text = [&](L at) { return codec.decode(at.bytes, at.length); };
            return field.guard == Guard::Prefixed ? located_value<Guard::Prefixed>(field, row, varying, text)
                                                  : located_value<Guard::Fixed>(field, row, varying, text);
        }
        case Conversion::PaddedText: {
            const TextCodec& codec = plan.codec(field.codec);
            const auto text = [&](L at) { return padded_text_value(at.bytes, at.length, field.parameter, codec); };
            return field.guard == Guard::Prefixed ? located_value<Guard::Prefixed>(field, row, varying, text)
                                                  : located_value<Guard::Fixed>(field, row, varying, text);
        }
        case Conversion::None:
            break;
    }
    return Py_NewRef(Py_None);
}

}  // namespace

PyObject* decode_row_objects(const RowPlan& plan, RowBytes row, VaryingOffsets& varying) noexcept {
    if (plan.varying_table_length() > 0 && !varying.locate(plan, row)) {
        return PyErr_NoMemory();
    }
    // The list is hidden from the garbage collector while its slots are
    // empty: conversions may run Python code in between.
    OwnedRef values(PyList_New(plan.field_count()));
    if (!values) {
        return nullptr;
    }
    PyObject_GC_UnTrack(values.get());
    const Py_ssize_t planned = plan.planned_count();
    for (Py_ssize_t i = 0; i < planned; ++i) {
        const FieldPlan& field = plan.field(i);
        PyObject* value = field_object(plan, field, row, varying);
        if (value == nullptr) {
            return nullptr;  // the list's empty slots are released as such
        }
        PyList_SET_ITEM(values.get(), i, value);
    }
    for (Py_ssize_t i = planned; i < plan.field_count(); ++i) {
        PyList_SET_ITEM(values.get(), i, Py_NewRef(Py_None));
    }
    PyObject_GC_Track(values.get());
    return values.release();
}

// The rows of one page of framed messages, as a list made to size.
PyObject* decode_page(const RowPlan& plan, RowBytes stream, const RowFraming& page,
                      VaryingOffsets& varying) noexcept {
    OwnedRef rows(PyList_New(static_cast<Py_ssize_t>(page.count())));
    if (!rows) {
        return nullptr;
    }
    PyObject_GC_UnTrack(rows.get());  // its slots are empty until the rows are decoded
    FramedRows framed(stream, page);
    for (Py_ssize_t i = 0; !framed.done(); ++i) {
        PyObject* values = decode_row_objects(plan, framed.next(), varying);
        if (values == nullptr) {
            return nullptr;  // the list's empty slots are released as such
        }
        PyList_SET_ITEM(rows.get(), i, values);
    }
    PyObject_GC_Track(rows.get());
    return rows.release();
}

bool decode_batch_objects(const RowPlan& plan, RowBytes stream, bool stop_before_short, ObjectBatch& out) noexcept {
    // Messages framed at a time.
    constexpr int64_t kFramingPage = 4096;
    OwnedRef rows;
    VaryingOffsets varying;
    int64_t position = 0;
    for (;;) {
        RowFraming page;
        const RowBytes rest{stream.data + position, stream.size - position};
        if (!page.scan(rest, plan.bitmap_length(), kFramingPage)) {
            PyErr_NoMemory();
            return false;
        }
        if (stop_before_short && page.stop() == BatchStop::ShortRow) {
            out.consumed = position;
            out.stop = BatchStop::ShortRow;
            return true;  // nothing of it decoded: the caller fails the call
        }
        OwnedRef page_rows(decode_page(plan, rest, page, varying));
        if (!page_rows) {
            return false;
        }
        if (!rows) {
            rows = std::move(page_rows);  // most batches are one page: their list as made
        } else if (PyList_SetSlice(rows.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, page_rows.get()) != 0) {
            return false;
        }
        position += page.end();
        if (page.stop() != BatchStop::Full) {
            out.rows = std::move(rows);
            out.consumed = position;
            out.stop = page.stop();
            return true;
        }
    }
}

}  // namespace halvo
