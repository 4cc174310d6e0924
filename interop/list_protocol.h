// The Python list protocol over a .NET collection or list handle, for any delegate table that offers the entry points.
//
// Two templates, parameterised by an Ops struct that names the table's entry points:
//   PyHostCollectionProtocol<Ops>: length, membership, count, repetition and concatenation of a
//     collection whose items come from its enumerator (the interpreter's iteration of the wrapper);
//   PyHostListProtocol<Ops>: the same over indexed items, plus item and slice access, assignment,
//     deletion and the list methods.
// Ops for a collection:   static int length(void*), contains(void*, VariantArg*), count_of(void*, VariantArg*).
// Ops for a list adds:    get_item, get_item_nocheck, set_item, set_item_nocheck, mp_set_items, reverse,
//                         sort, index_by, and, when kResizable, remove_at, mp_remove_items, add, insert,
//                         remove, pop, clear, inplace_concat, inplace_repeat; ensure_capacity when
//                         kEnsureCapacity. kRangeFromLowest: a contiguous slice deletion passes the lowest
//                         index of the range instead of the highest.
// Ops may name `using Items = ...;`, how an item crosses (see PyHostVariantItems): the untyped
// wrappers pass variants in and receive Python objects; a typed element passes its handle or value
// both ways through the element's converters. kValueBorrows: the value going in points into the
// object (a handle its wrapper owns, a str's characters) rather than being a copy.
// Indexes and counts cross to .NET as 32-bit integers and are range-tested first. Every .NET call
// is followed by a test for a pending error, which fails the operation.
#pragma once
#include <climits>
#include <type_traits>

#include "interop/wrapper_pattern.h"
#include "runtime/core/arg_helpers.h"

namespace pyhost_list {

[[gnu::cold]] void raise_index_range(Py_ssize_t index) noexcept;
[[gnu::cold]] void raise_count_range(Py_ssize_t count) noexcept;
[[gnu::cold]] void raise_index_error(const char* text) noexcept;
[[gnu::cold]] void raise_bad_key(PyObject* key) noexcept;
[[gnu::cold]] void raise_size_mismatch(Py_ssize_t size, Py_ssize_t slice) noexcept;
[[gnu::cold]] void raise_type_error(const char* text) noexcept;
[[gnu::cold]] void raise_value_error(const char* text) noexcept;
[[gnu::cold]] void raise_negative_length() noexcept;

inline constexpr const char kNoRemoving[] = "elements removing not supported";
inline constexpr const char kNotIterableOrSequence[] = "argument must be iterable or sequence";
inline constexpr const char kNotIterable[] = "argument must be iterable";
inline constexpr const char kModified[] = "the collection was modified during the operation";

// The name under which the table binds its store of an item known to be in range, for the error
// that names it: "SqSetItemNoChek", as most tables spell it, unless Ops names its own
// (kSetItemNoCheck).
template <class Ops>
constexpr const char* set_item_nocheck_entry() noexcept {
    if constexpr (requires { Ops::kSetItemNoCheck; })
        return Ops::kSetItemNoCheck;
    else
        return "SqSetItemNoChek";
}

inline bool fits_int32(Py_ssize_t v) noexcept {
    return v >= INT_MIN && v <= INT_MAX;
}

// A length from .NET or from Python: -1 with an error set on failure. A negative length never
// passes for an answer, even when nothing raised.
inline Py_ssize_t checked_length(Py_ssize_t n) noexcept {
    if (n >= 0) [[likely]]
        return n;
    if (PyErr_Occurred() == nullptr) raise_negative_length();
    return -1;
}

inline bool has_sequence_length(PyObject* obj) noexcept {
    PySequenceMethods* sequence = Py_TYPE(obj)->tp_as_sequence;
    return sequence != nullptr && sequence->sq_length != nullptr;
}

// A .NET-bound object (by this module's deallocators or by the host marker) as a variant.
inline bool as_net_object(PyObject* obj, VariantArg* out) noexcept {
    int kind;
    if (fn_is_this_module_clr_instance(obj, &kind)) {
        *out = {kind, PyHost_HandleOf(obj)};
        return true;
    }
    return fn_conv_py_obj_to_clr_gen_not_null_handle(obj, out) != 0;
}

// Whether args[first:end] are all exact ints, whose conversion to an index runs no Python code.
inline bool exact_ints(PyObject* args, Py_ssize_t first, Py_ssize_t end) noexcept {
    for (Py_ssize_t k = first; k < end; ++k)
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(args, k))) return false;
    return true;
}

inline PyObject* none_or_error() noexcept {
    if (PyErr_Occurred() != nullptr) return nullptr;
    Py_RETURN_NONE;
}

// After a .NET call answering a status (0 done, negative failed): true when it failed. .NET
// raises when it fails; a failure answer without a pending error is reported as a SystemError
// naming the entry point, never taken for success.
inline bool net_failed(int status, const char* entry_point) noexcept {
    if (PyErr_Occurred() != nullptr) return true;
    if (status >= 0) [[likely]]
        return false;
    PyHost_EnsureError(entry_point);
    return true;
}

inline PyObject* none_unless_failed(int status, const char* entry_point) noexcept {
    if (net_failed(status, entry_point)) return nullptr;
    Py_RETURN_NONE;
}

// Stores one reference to item at each of `copies` positions k, k + stride, ...
inline void store_copies(PyObject* list, Py_ssize_t k, Py_ssize_t stride, Py_ssize_t copies, PyObject* item) noexcept {
    for (Py_ssize_t j = 0; j < copies; ++j) PyList_SET_ITEM(list, k + j * stride, Py_NewRef(item));
}

// Repetition and concatenation, for any source of items that fills a list in place:
// Source::length_of(self) and Source::fill(self, list, length, copies) -> 0 or -1.
template <class Source>
PyObject* repeat(PyObject* self, Py_ssize_t count) noexcept {
    Py_ssize_t length = Source::length_of(self);
    if (length < 0) return nullptr;
    // Nothing to repeat: no item is read.
    if (count <= 0 || length == 0) return PyList_New(0);
    if (count > PY_SSIZE_T_MAX / length) return PyErr_NoMemory();
    PyObject* list = PyList_New(length * count);
    if (list == nullptr) return nullptr;
    if (Source::fill(self, list, length, count) < 0) {
        Py_DECREF(list);
        return nullptr;
    }
    return list;
}

// The items of another operand, taken into a new list by its own Python code: a sized sequence's
// __len__ and __getitem__, an iterable's iteration. An operation runs that code before it measures
// its .NET list, as the interpreter's list does, since the code may change that very list.
PyObject* sequence_items(PyObject* sequence) noexcept;
PyObject* iterated_items(PyObject* iterable) noexcept;

// An exact list or tuple runs no Python code of its own, but the collector may run in any
// allocation, and a finalizer it runs may shorten, empty or grow a list: the operand is read only
// after the allocation it was measured for, by these two.
//
// Stores the items the operand holds now at list[at:at + expected], `expected` being its size when
// list was made; the slots there are empty. 0, or -1 with an error set.
int take_items(PyObject* list, Py_ssize_t at, Py_ssize_t expected, PyObject* items) noexcept;
// The operand's items as they are now, in a sequence the call owns and no Python code can reach
// (a tuple is its own), so that converting an item cannot change what is converted next.
PyObject* snapshot_items(PyObject* items) noexcept;

// The .NET list's items, then those of an exact list or tuple.
template <class Source>
PyObject* concat_items(PyObject* self, PyObject* items) noexcept {
    Py_ssize_t length = Source::length_of(self);
    if (length < 0) return nullptr;
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items);
    if (size > PY_SSIZE_T_MAX - length) return PyErr_NoMemory();
    PyObject* list = PyList_New(length + size);
    if (list == nullptr) return nullptr;
    // The operand's items are taken before the .NET items are read, which may run Python code.
    if (take_items(list, length, size, items) < 0 || Source::fill(self, list, length, 1) < 0) {
        Py_DECREF(list);
        return nullptr;
    }
    return list;
}

template <class Source>
PyObject* concat(PyObject* self, PyObject* other) noexcept {
    if (PyList_CheckExact(other) || PyTuple_CheckExact(other)) return concat_items<Source>(self, other);
    PyObject* items;
    if (PySequence_Check(other) && has_sequence_length(other)) {
        items = sequence_items(other);
    } else if (Py_TYPE(other)->tp_iter != nullptr || PySequence_Check(other)) {
        items = iterated_items(other);
    } else {
        // The length is still read, so that a list that cannot tell it fails as before.
        if (Source::length_of(self) >= 0) raise_value_error(kNotIterableOrSequence);
        return nullptr;
    }
    if (items == nullptr) return nullptr;
    PyObject* list = concat_items<Source>(self, items);
    Py_DECREF(items);
    return list;
}

}  // namespace pyhost_list

// Items of the untyped wrappers: any Python value crosses as a variant, and .NET hands back a new
// Python object, never null on success. A list or tuple going in is walked by .NET during the call.
struct PyHostVariantItems {
    using In = PyHostCallArg;
    using Out = void*;
    static constexpr bool kValueBorrows = true;  // a .NET object's handle, which its wrapper owns
    static int to_net(PyObject* obj, In* out) noexcept { return fn_conv_py_variant_to_clr_variant(obj, out); }
    static PyObject* to_python(Out item, const char* entry_point) noexcept {
        if (item == nullptr) PyHost_EnsureError(entry_point);
        return static_cast<PyObject*>(item);
    }
    static void drop(Out item) noexcept { Py_XDECREF(static_cast<PyObject*>(item)); }
};

template <class Ops, class = void>
struct PyHostItemsOf {
    using type = PyHostVariantItems;
};
template <class Ops>
struct PyHostItemsOf<Ops, std::void_t<typename Ops::Items>> {
    using type = typename Ops::Items;
};

// A call into .NET with an item's argument record, made under a frame of the module's own where
// none is current and the record may hand .NET a Python value to walk (held_items.h).
template <class Items, class F>
inline auto pyhost_items_net_call(typename Items::In* arg, F&& call) noexcept -> decltype(call()) {
    return PyHost_CallNet<std::is_same_v<typename Items::In, PyHostCallArg>>(arg, call);
}

template <class Ops>
struct PyHostCollectionProtocol {
    using Items = typename PyHostItemsOf<Ops>::type;
    template <class F>
    static auto net_call(typename Items::In* arg, F&& call) noexcept -> decltype(call()) {
        return pyhost_items_net_call<Items>(arg, call);
    }

    static Py_ssize_t sq_length(PyObject* self) noexcept {
        return pyhost_list::checked_length(Ops::length(PyHost_HandleOf(self)));
    }

    static PyObject* length(PyObject* self, void*) noexcept {
        Py_ssize_t n = sq_length(self);
        return n < 0 ? nullptr : PyLong_FromSsize_t(n);
    }

    static int sq_contains(PyObject* self, PyObject* value) noexcept {
        typename Items::In arg{};
        if (!Items::to_net(value, &arg)) return -1;
        int found = net_call(&arg, [&]() noexcept { return Ops::contains(PyHost_HandleOf(self), &arg); });
        // A pending error fails the test whatever the answer; otherwise any nonzero answer
        // means present. The interpreter takes exactly 1 or 0 from this slot.
        if (PyErr_Occurred() != nullptr) return -1;
        return found != 0 ? 1 : 0;
    }

    static PyObject* contains(PyObject* self, PyObject* value) noexcept {
        int found = sq_contains(self, value);
        return found < 0 ? nullptr : PyBool_FromLong(found);
    }

    static PyObject* count(PyObject* self, PyObject* value) noexcept {
        typename Items::In arg{};
        if (!Items::to_net(value, &arg)) return nullptr;
        int n = net_call(&arg, [&]() noexcept { return Ops::count_of(PyHost_HandleOf(self), &arg); });
        if (PyErr_Occurred() != nullptr) return nullptr;
        return PyLong_FromLong(n);
    }

    // Fills positions k, k + length, ... with the k-th item of the enumeration, which must
    // yield exactly `length` items. An enumeration that ends early or runs long is no sequence of
    // that length (ValueError); one that raises keeps its own error.
    static int fill(PyObject* self, PyObject* list, Py_ssize_t length, Py_ssize_t copies) noexcept {
        getiterfunc iter = Py_TYPE(self)->tp_iter;
        PyObject* it = iter != nullptr ? iter(self) : nullptr;
        if (it == nullptr || it == Py_None) {
            Py_XDECREF(it);
            if (PyErr_Occurred() == nullptr) pyhost_list::raise_value_error(pyhost_list::kModified);
            return -1;
        }
        for (Py_ssize_t k = 0; k < length; ++k) {
            PyObject* item = PyIter_Next(it);
            if (item == nullptr) {
                Py_DECREF(it);
                if (PyErr_Occurred() == nullptr) pyhost_list::raise_value_error(pyhost_list::kNotIterableOrSequence);
                return -1;
            }
            pyhost_list::store_copies(list, k, length, copies, item);
            Py_DECREF(item);
        }
        PyObject* extra = PyIter_Next(it);
        Py_DECREF(it);
        if (extra != nullptr) {
            Py_DECREF(extra);
            pyhost_list::raise_value_error(pyhost_list::kNotIterableOrSequence);
            return -1;
        }
        return PyErr_Occurred() == nullptr ? 0 : -1;
    }

    static PyObject* sq_repeat(PyObject* self, Py_ssize_t count) noexcept {
        return pyhost_list::repeat<PyHostCollectionProtocol>(self, count);
    }
    static PyObject* sq_concat(PyObject* self, PyObject* other) noexcept {
        return pyhost_list::concat<PyHostCollectionProtocol>(self, other);
    }
    static PyObject* copy(PyObject* self, PyObject*) noexcept { return sq_repeat(self, 1); }
    static Py_ssize_t length_of(PyObject* self) noexcept { return sq_length(self); }
};

template <class Ops>
struct PyHostListProtocol {
    using Collection = PyHostCollectionProtocol<Ops>;
    using Items = typename PyHostItemsOf<Ops>::type;
    template <class F>
    static auto net_call(typename Items::In* arg, F&& call) noexcept -> decltype(call()) {
        return pyhost_items_net_call<Items>(arg, call);
    }

    static void* handle(PyObject* self) noexcept { return PyHost_HandleOf(self); }

    // ----- reading

    static PyObject* sq_item(PyObject* self, Py_ssize_t i) noexcept {
        if (!pyhost_list::fits_int32(i)) {
            pyhost_list::raise_index_range(i);
            return nullptr;
        }
        typename Items::Out item{};
        int status = Ops::get_item(handle(self), static_cast<int>(i), &item);
        if (PyErr_Occurred() != nullptr) {
            Items::drop(item);
            return nullptr;
        }
        if (status == 0) return Items::to_python(item, "SqGetItem");
        Items::drop(item);
        if (status == 2)
            pyhost_list::raise_index_error("list index out of range");
        else
            PyHost_EnsureError("SqGetItem");
        return nullptr;
    }

    // An index already known to be in range.
    static PyObject* sq_item_nocheck(PyObject* self, Py_ssize_t i) noexcept {
        typename Items::Out item = Ops::get_item_nocheck(handle(self), static_cast<int>(i));
        if (PyErr_Occurred() != nullptr) {
            Items::drop(item);
            return nullptr;
        }
        return Items::to_python(item, "SqGetItemNoCheck");
    }

    // The key's __index__ (a bound's, for a slice) may run Python code that changes the list, so
    // the length is read after it, as the interpreter's own list does: a slice then never misses
    // items nor reaches past the end.
    static PyObject* mp_subscript(PyObject* self, PyObject* key) noexcept {
        if (PyIndex_Check(key)) {
            Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
            if (i == -1 && PyErr_Occurred() != nullptr) return nullptr;
            Py_ssize_t length = Collection::sq_length(self);
            if (length < 0) return nullptr;
            if (i < 0) i += length;
            return sq_item(self, i);
        }
        if (!PySlice_Check(key)) {
            // The length is still read, so that a list that cannot tell it fails as before.
            if (Collection::sq_length(self) >= 0) pyhost_list::raise_bad_key(key);
            return nullptr;
        }
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        Py_ssize_t length = Collection::sq_length(self);
        if (length < 0) return nullptr;
        Py_ssize_t n = PySlice_AdjustIndices(length, &start, &stop, step);
        if (n <= 0) return PyList_New(0);
        PyObject* list = PyList_New(n);
        if (list == nullptr) return nullptr;
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* item = sq_item_nocheck(self, start + k * step);
            if (item == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, k, item);
        }
        return list;
    }

    // ----- assigning and deleting

    static int sq_ssitem(PyObject* self, Py_ssize_t i, PyObject* value) noexcept {
        if constexpr (!Ops::kResizable) {
            if (value == nullptr) {
                pyhost_list::raise_value_error(pyhost_list::kNoRemoving);
                return -1;
            }
        }
        if (!pyhost_list::fits_int32(i)) {
            pyhost_list::raise_index_range(i);
            return -1;
        }
        int status = -1;
        if (value == nullptr) {
            if constexpr (Ops::kResizable) status = Ops::remove_at(handle(self), static_cast<int>(i));
        } else {
            typename Items::In arg{};
            if (!Items::to_net(value, &arg)) return -1;
            status = net_call(&arg, [&]() noexcept { return Ops::set_item(handle(self), static_cast<int>(i), &arg); });
        }
        if (PyErr_Occurred() != nullptr) return -1;
        if (status == 0) return 0;
        if (status == 2)
            pyhost_list::raise_index_error("list index out of range");
        else
            PyHost_EnsureError(value == nullptr ? "RemoveAt" : "SqSetItem");
        return -1;
    }

    static int set_nocheck(PyObject* self, Py_ssize_t i, PyObject* value) noexcept {
        typename Items::In arg{};
        if (!Items::to_net(value, &arg)) return -1;
        int status = net_call(&arg, [&]() noexcept { return Ops::set_item_nocheck(handle(self), static_cast<int>(i), &arg); });
        return pyhost_list::net_failed(status, pyhost_list::set_item_nocheck_entry<Ops>()) ? -1 : 0;
    }

    // The length is read after the key's __index__ has run, as in mp_subscript.
    static int mp_ssubscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
        if (PyIndex_Check(key)) {
            Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
            if (i == -1 && PyErr_Occurred() != nullptr) return -1;
            Py_ssize_t length = Collection::sq_length(self);
            if (length < 0) return -1;
            if (i < 0) i += length;
            return sq_ssitem(self, i, value);
        }
        if (!PySlice_Check(key)) {
            if (Collection::sq_length(self) >= 0) pyhost_list::raise_bad_key(key);
            return -1;
        }
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return -1;
        if (value == nullptr) {
            Py_ssize_t n = measure_slice(self, &start, &stop, &step);
            return n < 0 ? -1 : delete_slice(self, start, n, step);
        }
        return assign_slice(self, start, stop, step, value);
    }

    // The length the bounds apply to, read now; the slice's size, or -1 with an error set.
    static Py_ssize_t measure_slice(PyObject* self, Py_ssize_t* start, Py_ssize_t* stop, Py_ssize_t* step) noexcept {
        Py_ssize_t length = Collection::sq_length(self);
        if (length < 0) return -1;
        Py_ssize_t n = PySlice_AdjustIndices(length, start, stop, *step);
        // A step beyond 32 bits reaches at most one item; its sign is all that matters then.
        if (!pyhost_list::fits_int32(*step)) *step = *step > 0 ? 1 : -1;
        return n;
    }

    static int delete_slice(PyObject* self, Py_ssize_t start, Py_ssize_t n, Py_ssize_t step) noexcept {
        if constexpr (!Ops::kResizable) {
            pyhost_list::raise_value_error(pyhost_list::kNoRemoving);
            return -1;
        } else {
            // Removal runs from the highest index down, so that no removal moves the next one.
            if (step > 0) {
                start += (n - 1) * step;
                step = -step;
            }
            if constexpr (Ops::kRangeFromLowest) {
                if (step == -1) start = start - n + 1;
            }
            if (start < 0) start = 0;
            int status = Ops::mp_remove_items(handle(self), static_cast<int>(start), static_cast<int>(n),
                                              static_cast<int>(step));
            return pyhost_list::net_failed(status, "MpRemoveItems") ? -1 : 0;
        }
    }

    // The bounds are not yet applied to the list: a sequence's own __len__ and __getitem__ run
    // first, and may change the list, as a bound's __index__ may.
    static int assign_slice(PyObject* self, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step, PyObject* value) noexcept {
        PyObject* items;
        if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
            items = pyhost_list::snapshot_items(value);
        } else if (!PySequence_Check(value) || !pyhost_list::has_sequence_length(value)) {
            if (Collection::sq_length(self) >= 0) pyhost_list::raise_type_error("must assign iterable to extended slice");
            return -1;
        } else {
            VariantArg source;
            if (pyhost_list::as_net_object(value, &source))
                return assign_net_items(self, start, stop, step, value, &source);
            items = pyhost_list::sequence_items(value);
        }
        if (items == nullptr) return -1;
        int done = assign_items(self, start, stop, step, items);
        Py_DECREF(items);
        return done;
    }

    // From a list or tuple of items the call owns, which converting an item cannot change. The list
    // is measured once they are taken.
    static int assign_items(PyObject* self, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step, PyObject* items) noexcept {
        Py_ssize_t n = measure_slice(self, &start, &stop, &step);
        if (n < 0) return -1;
        Py_ssize_t size = PySequence_Fast_GET_SIZE(items);
        if (size != n) {
            pyhost_list::raise_size_mismatch(size, n);
            return -1;
        }
        for (Py_ssize_t k = 0; k < n; ++k)
            if (set_nocheck(self, start + k * step, PySequence_Fast_GET_ITEM(items, k)) < 0) return -1;
        return 0;
    }

    // From a .NET object, offered to .NET whole first; its length and items are .NET's to tell.
    static int assign_net_items(PyObject* self, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step, PyObject* value,
                                VariantArg* source) noexcept {
        Py_ssize_t n = measure_slice(self, &start, &stop, &step);
        if (n < 0) return -1;
        Py_ssize_t size = pyhost_list::checked_length(PySequence_Size(value));
        if (size < 0) return -1;
        if (size != n) {
            pyhost_list::raise_size_mismatch(size, n);
            return -1;
        }
        int done = Ops::mp_set_items(handle(self), source, static_cast<int>(start), static_cast<int>(n),
                                     static_cast<int>(step));
        if (PyErr_Occurred() != nullptr) return -1;
        if (done == 1) return 0;
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* item = PySequence_GetItem(value, k);
            if (item == nullptr) return -1;
            int stored = set_nocheck(self, start + k * step, item);
            Py_DECREF(item);
            if (stored < 0) return -1;
        }
        return 0;
    }

    // ----- repetition and concatenation over indexed items

    static Py_ssize_t length_of(PyObject* self) noexcept { return Collection::sq_length(self); }

    static int fill(PyObject* self, PyObject* list, Py_ssize_t length, Py_ssize_t copies) noexcept {
        for (Py_ssize_t k = 0; k < length; ++k) {
            PyObject* item = sq_item_nocheck(self, k);
            if (item == nullptr) return -1;
            pyhost_list::store_copies(list, k, length, copies, item);
            Py_DECREF(item);
        }
        return 0;
    }

    static PyObject* sq_repeat(PyObject* self, Py_ssize_t count) noexcept {
        return pyhost_list::repeat<PyHostListProtocol>(self, count);
    }
    static PyObject* sq_concat(PyObject* self, PyObject* other) noexcept {
        return pyhost_list::concat<PyHostListProtocol>(self, other);
    }
    static PyObject* copy(PyObject* self, PyObject*) noexcept { return sq_repeat(self, 1); }

    // ----- methods every list has
    // Their argument formats name no function: the interpreter's own argument errors speak of
    // "function" ("function takes exactly 2 arguments (1 given)").

    static PyObject* index(PyObject* self, PyObject* args) noexcept {
        typename Items::In arg{};
        Py_ssize_t start = 0, stop = 0;
        if (!PyArg_ParseTuple(args, "O&|nn", Items::to_net, &arg, &start, &stop))
            return nullptr;
        if (!pyhost_list::fits_int32(start)) {
            pyhost_list::raise_index_range(start);
            return nullptr;
        }
        if (!pyhost_list::fits_int32(stop)) {
            pyhost_list::raise_index_range(stop);
            return nullptr;
        }
        Py_ssize_t given = PyTuple_GET_SIZE(args);
        // The item is converted first, so that its error is the one a call with several wrong
        // arguments reports; but a bound's __index__ runs afterwards, and Python code there may have
        // released the handle the item's value borrows (a second __init__). The value is then taken
        // again.
        if constexpr (Items::kValueBorrows) {
            if (given > 1 && !pyhost_list::exact_ints(args, 1, given)) {
                if (!Items::to_net(PyTuple_GET_ITEM(args, 0), &arg)) return nullptr;
            }
        }
        int position = net_call(&arg, [&]() noexcept {
            return Ops::index_by(handle(self), given > 1, static_cast<int>(start), given > 2, static_cast<int>(stop),
                                 &arg);
        });
        if (PyErr_Occurred() != nullptr) return nullptr;
        if (position < 0) {
            pyhost_list::raise_value_error("value is not in list");
            return nullptr;
        }
        return PyLong_FromLong(position);
    }

    static PyObject* sort(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
        static const char* keywords[] = {"key", "reverse", nullptr};
        PyObject* key = nullptr;
        int reverse = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "|Op", const_cast<char**>(keywords), &key, &reverse))
            return nullptr;
        if (key != nullptr && key != Py_None) {
            pyhost_list::raise_value_error("custom sorting key is not supported");
            return nullptr;
        }
        return pyhost_list::none_unless_failed(Ops::sort(handle(self), reverse), "Sort");
    }

    static PyObject* reverse(PyObject* self, PyObject*) noexcept {
        return pyhost_list::none_unless_failed(Ops::reverse(handle(self)), "Reverse");
    }

    // ----- methods of lists that can grow and shrink

    static int append_item(PyObject* self, PyObject* item) noexcept {
        typename Items::In arg{};
        if (!Items::to_net(item, &arg)) return -1;
        net_call(&arg, [&]() noexcept {
            Ops::add(handle(self), &arg);
            return 0;
        });
        return PyErr_Occurred() != nullptr ? -1 : 0;
    }

    static PyObject* append(PyObject* self, PyObject* item) noexcept {
        if (append_item(self, item) < 0) return nullptr;
        Py_RETURN_NONE;
    }

    static PyObject* insert(PyObject* self, PyObject* args) noexcept {
        Py_ssize_t i;
        typename Items::In arg{};
        if (!PyArg_ParseTuple(args, "nO&", &i, Items::to_net, &arg)) return nullptr;
        if (!pyhost_list::fits_int32(i)) {
            pyhost_list::raise_index_range(i);
            return nullptr;
        }
        return pyhost_list::none_unless_failed(
            net_call(&arg, [&]() noexcept { return Ops::insert(handle(self), static_cast<int>(i), &arg); }), "Insert");
    }

    static PyObject* remove(PyObject* self, PyObject* item) noexcept {
        typename Items::In arg{};
        if (!Items::to_net(item, &arg)) return nullptr;
        int removed = net_call(&arg, [&]() noexcept { return Ops::remove(handle(self), &arg); });
        if (PyErr_Occurred() != nullptr) return nullptr;
        if (removed == 0) {
            pyhost_list::raise_value_error("list.remove(x): x not in list");
            return nullptr;
        }
        Py_RETURN_NONE;
    }

    static PyObject* pop(PyObject* self, PyObject* args) noexcept {
        Py_ssize_t given = PyTuple_GET_SIZE(args);
        if (fn_check_args_count_out_of_range(given, "pop", 0, 1)) return nullptr;
        Py_ssize_t index = 0;
        if (given == 1 && !fn_conv_py_optional_to_ssize_t(args, &index)) return nullptr;
        if (!pyhost_list::fits_int32(index)) {
            pyhost_list::raise_index_range(index);
            return nullptr;
        }
        typename Items::Out item{};
        int status = Ops::pop(handle(self), static_cast<int>(given), static_cast<int>(index), &item);
        if (PyErr_Occurred() != nullptr) {
            Items::drop(item);
            return nullptr;
        }
        if (status == 0) return Items::to_python(item, "Pop");
        Items::drop(item);
        if (status == 1)
            pyhost_list::raise_index_error("pop from empty list");
        else if (status == 2)
            pyhost_list::raise_index_error("pop index out of range");
        else
            PyHost_EnsureError("Pop");
        return nullptr;
    }

    static PyObject* clear(PyObject* self, PyObject*) noexcept {
        return pyhost_list::none_unless_failed(Ops::clear(handle(self)), "Clear");
    }

    // Announces `count` appends to a list that can make room for them.
    static bool reserve(PyObject* self, Py_ssize_t count) noexcept {
        if constexpr (Ops::kEnsureCapacity) {
            if (!pyhost_list::fits_int32(count)) {
                pyhost_list::raise_count_range(count);
                return false;
            }
            return !pyhost_list::net_failed(Ops::ensure_capacity(handle(self), static_cast<int>(count)),
                                            "EnsureCapacity");
        } else {
            return true;
        }
    }

    static PyObject* extend(PyObject* self, PyObject* other) noexcept {
        VariantArg source;
        if (pyhost_list::as_net_object(other, &source)) {
            // .NET may append a .NET sequence itself; any answer but 1 leaves the work here.
            int done = Ops::inplace_concat(handle(self), &source);
            if (PyErr_Occurred() != nullptr) return nullptr;
            if (done == 1) Py_RETURN_NONE;
        }
        if (PyList_CheckExact(other) || PyTuple_CheckExact(other)) {
            // Every item the operand holds now is appended, whatever converting one of them does.
            PyObject* items = pyhost_list::snapshot_items(other);
            if (items == nullptr) return nullptr;
            Py_ssize_t size = PySequence_Fast_GET_SIZE(items);
            bool appended = reserve(self, size);
            for (Py_ssize_t i = 0; appended && i < size; ++i)
                appended = append_item(self, PySequence_Fast_GET_ITEM(items, i)) == 0;
            Py_DECREF(items);
            if (!appended) return nullptr;
            Py_RETURN_NONE;
        }
        if (PySequence_Check(other) && pyhost_list::has_sequence_length(other)) {
            Py_ssize_t size = PySequence_Size(other);
            if (size < 0) return pyhost_list::none_or_error();
            if (!reserve(self, size)) return nullptr;
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject* item = PySequence_GetItem(other, i);
                if (item == nullptr) return nullptr;
                int appended = append_item(self, item);
                Py_DECREF(item);
                if (appended < 0) return nullptr;
            }
            Py_RETURN_NONE;
        }
        if (Py_TYPE(other)->tp_iter != nullptr || PySequence_Check(other)) {
            PyObject* it = PyObject_GetIter(other);
            if (it == nullptr) {
                if (PyErr_Occurred() == nullptr) pyhost_list::raise_value_error(pyhost_list::kNotIterable);
                return nullptr;
            }
            while (PyObject* item = PyIter_Next(it)) {
                int appended = append_item(self, item);
                Py_DECREF(item);
                if (appended < 0) break;
            }
            Py_DECREF(it);
            return pyhost_list::none_or_error();
        }
        pyhost_list::raise_value_error(pyhost_list::kNotIterableOrSequence);
        return nullptr;
    }

    static PyObject* sq_inplace_concat(PyObject* self, PyObject* other) noexcept {
        PyObject* done = extend(self, other);
        if (done == nullptr) return nullptr;
        Py_DECREF(done);
        return Py_NewRef(self);
    }

    static PyObject* sq_inplace_repeat(PyObject* self, Py_ssize_t count) noexcept {
        if (!pyhost_list::fits_int32(count)) {
            pyhost_list::raise_count_range(count);
            return nullptr;
        }
        if (pyhost_list::net_failed(Ops::inplace_repeat(handle(self), static_cast<int>(count)), "SqInplaceRepeat"))
            return nullptr;
        return Py_NewRef(self);
    }
};
