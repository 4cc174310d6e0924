// Callbacks through which .NET walks and edits Python iterators, lists and sequences handed to it unchanged.
#include "interop/collection_callbacks.h"

#include <climits>
#include <vector>

#include "interop/held_items.h"
#include "interop/list_protocol.h"
#include "runtime/base/identifiers.h"
#include "runtime/core/arg_helpers.h"
#include "runtime/core/clr_object.h"

namespace {

[[gnu::cold, gnu::noinline]] int raise_length_range(Py_ssize_t n) noexcept {
    PyErr_Format(PyExc_OverflowError, "the value of 'length' (%zi) is out of the INT32 range", n);
    return -1;
}

[[gnu::cold, gnu::noinline]] int raise_position_range(Py_ssize_t n) noexcept {
    PyErr_Format(PyExc_OverflowError, "the index (%zi) is out of the INT32 range", n);
    return -2;
}

[[gnu::cold, gnu::noinline]] void raise_item_is_null() noexcept {
    PyErr_SetString(PyExc_IndexError, "item is null");
}

// A list .NET creates to fill holds empty slots until .NET has set each of them, and Python code
// that reads an empty slot crashes the interpreter: the list is kept out of the collector's sight
// (where a gc callback could find it) until its last empty slot is set, then shown to it again,
// so that a cycle through it is collected. The lists being filled are few at a time (a list of
// lists is filled while its items are made), found by their item array, which no one can resize
// while only .NET holds the list. A list .NET drops before it is filled leaves its entry behind
// until a new list gets the same item array. The lists being filled are the main interpreter's: from
// 3.12 on, where another interpreter may run beside it under a lock of its own, a list made under
// another interpreter is filled with None at once instead (immortal there, so it needs no
// reference) and stays in the collector's sight; .NET's writes then replace a None, and nothing is
// noted.
struct ListBeingFilled {
    PyObject** items;
    PyObject* list;
    Py_ssize_t empty;  // slots still empty
};

std::vector<ListBeingFilled> g_lists_being_filled;

[[gnu::cold, gnu::noinline]] bool keep_from_collector_until_filled(PyObject* list, Py_ssize_t size) noexcept {
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
#if PY_VERSION_HEX >= 0x030C0000
    if (compat::other_interpreter()) {
        for (Py_ssize_t i = 0; i < size; ++i) items[i] = Py_None;
        return true;
    }
#endif
    PyObject_GC_UnTrack(list);
    for (ListBeingFilled& entry : g_lists_being_filled) {
        if (entry.items == items) {  // the array of a list dropped unfilled
            entry = ListBeingFilled{items, list, size};
            return true;
        }
    }
    try {
        g_lists_being_filled.push_back(ListBeingFilled{items, list, size});
    } catch (...) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

inline void note_slot_filled(PyObject** items) noexcept {
    for (auto entry = g_lists_being_filled.end(); entry != g_lists_being_filled.begin();) {
        --entry;
        if (entry->items != items) continue;
        if (--entry->empty == 0) {
            PyObject_GC_Track(entry->list);
            g_lists_being_filled.erase(entry);
        }
        return;
    }
}

// A length that .NET reads as a 32-bit count; -1 with the error pending on failure.
int int32_length(Py_ssize_t n) noexcept {
    n = pyhost_list::checked_length(n);
    if (n > INT_MAX) return raise_length_range(n);
    return static_cast<int>(n);
}

// The code of a failed item callback: -2 tells .NET the index was out of range.
int item_failure() noexcept {
    return PyErr_ExceptionMatches(PyExc_IndexError) ? -2 : -1;
}

// Takes over the reference to `item` that the caller owns, once its variant is filled: keeps it
// while .NET may use it, or drops it when something else keeps it alive. False (the reference
// dropped) with RecursionError when the item is a container nested too deeply.
[[gnu::always_inline]] inline bool keep_for_net(PyObject* item, const VariantArg& variant, const void* frame) noexcept {
    const bool container = variant.kind == kVariantList || variant.kind == kVariantTuple;  // walked by .NET
    if (!container && Py_REFCNT(item) > 1) [[likely]] {
        Py_DECREF(item);
        return true;
    }
    return PyHost_HoldForNet(item, frame, container);
}

// Converts an item the caller owns into the variant .NET reads, and keeps it as above. 0, or -1
// with the error pending (the reference dropped in every case).
[[gnu::always_inline]] inline int hand_out(PyObject* item, VariantArg* out, const void* frame) noexcept {
    if (!fn_conv_py_variant_to_clr_variant(item, out)) {
        Py_DECREF(item);
        return -1;
    }
    return keep_for_net(item, *out, frame) ? 0 : -1;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Iterator

// .NET owns the item from now on; a container is also held, which makes it count towards the
// depth of the nesting like one read out of a list.
int fn_clbk_iter_next(PyObject* iterator, PyObject** out_item, VariantArg* out) noexcept {
    const void* frame = __builtin_frame_address(0);
    InsideItemCallback scope(frame);
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr) return PyErr_Occurred() != nullptr ? 2 : 1;
    if (!fn_conv_py_variant_to_clr_variant(item, out)) {
        Py_DECREF(item);
        return 2;
    }
    if ((out->kind == kVariantList || out->kind == kVariantTuple) && !keep_for_net(Py_NewRef(item), *out, frame)) {
        Py_DECREF(item);
        return 2;
    }
    *out_item = item;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Untyped collection

int fn_clbk_ucol_list_length(PyObject* list) noexcept {
    InsideItemCallback scope(__builtin_frame_address(0));
    return int32_length(PyList_Size(list));
}

Py_ssize_t fn_clbk_ucol_list_longlength(PyObject* list) noexcept {
    return PyList_Size(list);
}

int fn_clbk_ucol_remove_at(PyObject* obj, int index) noexcept {
    PyObject* position = PyLong_FromLong(index);
    if (position == nullptr) return -1;
    PyObject* removed = PyObject_CallMethodObjArgs(obj, PyWrpIdList_Pop, position, nullptr);
    Py_DECREF(position);
    if (removed == nullptr) return item_failure();
    Py_DECREF(removed);
    return 0;
}

int fn_clbk_ucol_clear(PyObject* obj) noexcept {
    PyObject* result = PyObject_CallMethodObjArgs(obj, PyWrpIdList_Clear, nullptr);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

int fn_clbk_ucol_sequence_length(PyObject* seq) noexcept {
    InsideItemCallback scope(__builtin_frame_address(0));
    return int32_length(PySequence_Size(seq));
}

Py_ssize_t fn_clbk_ucol_sequence_longlength(PyObject* seq) noexcept {
    return PySequence_Size(seq);
}

PyObject* fn_clbk_ucol_get_enumerator(PyObject* obj) noexcept {
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr && PyErr_Occurred() != nullptr) return nullptr;
    if (it == nullptr || !PyIter_Check(it)) {
        Py_XDECREF(it);
        PyErr_Format(PyExc_TypeError, "No iterator in '%s'", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return it;
}

int fn_clbk_ucol_object_length(PyObject* obj) noexcept {
    return int32_length(PyObject_Size(obj));
}

// .NET fills the item array with fn_clbk_olist_set_fast_item before it hands the list on. An
// empty list has no item array: the answer is null then, and *out_list tells success.
PyObject** fn_clbk_ucol_create_fast_longlist(Py_ssize_t size, PyObject** out_list) noexcept {
    PyObject* list = PyList_New(size);
    *out_list = list;
    if (list == nullptr) return nullptr;
    if (size > 0 && !keep_from_collector_until_filled(list, size)) {
        Py_DECREF(list);
        *out_list = nullptr;
        return nullptr;
    }
    return reinterpret_cast<PyListObject*>(list)->ob_item;
}

PyObject** fn_clbk_ucol_create_fast_list(int size, PyObject** out_list) noexcept {
    return fn_clbk_ucol_create_fast_longlist(size, out_list);
}

// The string's UTF-16 code units, in a bytes object .NET holds until it has read them.
int fn_clbk_ucol_get_unicode_bytes(PyObject* str, PyObject** out_bytes, int* out_units,
                                   const void** out_data) noexcept {
    if (!PyUnicode_Check(str)) {
        PyErr_Format(PyExc_TypeError, "can't build Char from '%s'", Py_TYPE(str)->tp_name);
        return 0;
    }
    if (compat::unicode_ready(str) < 0) {
        PyErr_SetString(PyExc_TypeError, "unicode object is not ready");
        return 0;
    }
    PyObject* bytes = PyUnicode_AsUTF16String(str);  // native order, after a byte-order mark
    if (bytes == nullptr) {
        if (PyErr_Occurred() == nullptr)
            PyErr_SetString(PyExc_TypeError, "cannot convert unicode object to byte string");
        return 0;
    }
    if (!PyBytes_Check(bytes)) {
        PyErr_Format(PyExc_TypeError, "converted string must be bytes-like object, not '%s'",
                     bytes == Py_None ? "None" : Py_TYPE(bytes)->tp_name);
        Py_DECREF(bytes);
        return 0;
    }
    Py_ssize_t units = (PyBytes_GET_SIZE(bytes) - 2) / 2;
    if (units > INT_MAX) {
        Py_DECREF(bytes);
        raise_length_range(units);
        return 0;
    }
    *out_units = static_cast<int>(units);
    *out_data = PyBytes_AS_STRING(bytes) + 2;
    *out_bytes = bytes;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Object list

// The item is owned for the whole conversion: converting runs Python code (a `__class__`
// property, say), which may remove the item from the list.
int fn_clbk_olist_get_item(PyObject* list, int index, VariantArg* out) noexcept {
    const void* frame = __builtin_frame_address(0);
    InsideItemCallback scope(frame);
    PyObject* item = PyList_GetItem(list, index);
    if (item == nullptr) return item_failure();
    return hand_out(Py_NewRef(item), out, frame);
}

int fn_clbk_olist_set_item(PyObject* list, int index, PyObject* value) noexcept {
    // Takes over value's reference whether it succeeds or not.
    if (PyList_SetItem(list, index, value) < 0) return item_failure();
    return 0;
}

int fn_clbk_olist_add(PyObject* list, PyObject* value) noexcept {
    int appended = PyList_Append(list, value);
    Py_DECREF(value);
    if (appended < 0) return -1;
    return int32_length(PyList_GET_SIZE(list));
}

int fn_clbk_olist_insert(PyObject* list, int index, PyObject* value) noexcept {
    int inserted = PyList_Insert(list, index, value);
    Py_DECREF(value);
    return inserted < 0 ? item_failure() : 0;
}

int fn_clbk_olist_remove(PyObject* list, PyObject* value) noexcept {
    PyObject* result = PyObject_CallMethodObjArgs(list, PyWrpIdList_Remove, value, nullptr);
    Py_DECREF(value);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

int fn_clbk_olist_contains(PyObject* list, PyObject* value) noexcept {
    PyObject* result = PyObject_CallMethodObjArgs(list, PyWrpIdList_Index, value, nullptr);
    Py_DECREF(value);
    if (result != nullptr) {
        Py_DECREF(result);
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
    PyErr_Clear();
    return 0;
}

// The position, -1 when absent, -2 on failure.
int fn_clbk_olist_index_of(PyObject* list, PyObject* value) noexcept {
    PyObject* result = PyObject_CallMethodObjArgs(list, PyWrpIdList_Index, value, nullptr);
    Py_DECREF(value);
    if (result == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -2;
        PyErr_Clear();
        return -1;
    }
    Py_ssize_t position = 0;
    int converted = fn_conv_py_obj_to_ssize_t(result, &position);
    Py_DECREF(result);
    if (!converted) return -2;
    if (position < 0 || position > INT_MAX) return raise_position_range(position);
    return static_cast<int>(position);
}

void fn_clbk_olist_set_fast_item(PyObject** items, int index, PyObject* value) noexcept {
    const bool was_empty = items[index] == nullptr;
    items[index] = value;
    if (was_empty) note_slot_filled(items);
}

// ---------------------------------------------------------------------------------------------
// Object sequence

int fn_clbk_oseq_get_item(PyObject* seq, int index, VariantArg* out) noexcept {
    const void* frame = __builtin_frame_address(0);
    InsideItemCallback scope(frame);
    PyObject* item = PySequence_GetItem(seq, index);
    if (item == nullptr) return item_failure();
    return hand_out(item, out, frame);
}

// 1 found, 0 absent, -1 failure. The size is read again before each step: comparing may run
// code that changes the sequence.
int fn_clbk_oseq_contains(PyObject* seq, PyObject* value) noexcept {
    int result = 0;
    for (Py_ssize_t i = 0;; ++i) {
        Py_ssize_t size = pyhost_list::checked_length(PySequence_Size(seq));
        if (size < 0) {
            result = -1;
            break;
        }
        if (i >= size) break;
        PyObject* item = PySequence_GetItem(seq, i);
        if (item == nullptr) {
            if (PyErr_Occurred() == nullptr) raise_item_is_null();
            result = -1;
            break;
        }
        int equal = PyObject_RichCompareBool(item, value, Py_EQ);
        Py_DECREF(item);
        if (equal != 0) {
            result = equal > 0 ? 1 : -1;
            break;
        }
    }
    Py_DECREF(value);
    return result;
}

// The position, -1 when absent, -2 on failure.
int fn_clbk_oseq_index_of(PyObject* seq, PyObject* value) noexcept {
    Py_ssize_t size = pyhost_list::checked_length(PySequence_Size(seq));
    Py_ssize_t found = -1;
    int failure = size < 0;
    for (Py_ssize_t i = 0; !failure && i < size; ++i) {
        PyObject* item = PySequence_GetItem(seq, i);
        if (item == nullptr) {
            if (PyErr_Occurred() == nullptr) raise_item_is_null();
            failure = 1;
            break;
        }
        int equal = PyObject_RichCompareBool(item, value, Py_EQ);
        Py_DECREF(item);
        if (equal < 0) failure = 1;
        if (equal > 0) {
            found = i;
            break;
        }
    }
    Py_DECREF(value);
    if (failure) return -2;
    if (found > INT_MAX) return raise_position_range(found);
    return static_cast<int>(found);
}

}  // extern "C"
