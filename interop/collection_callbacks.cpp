// Callbacks through which .NET walks and edits Python iterators, lists and sequences handed to it unchanged.
#include "interop/collection_callbacks.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// Items handed to .NET, kept alive while .NET may still use them
//
// A variant may point into the item it describes (the item itself, or the handle it owns), and
// .NET reads it after the callback returned. A list or tuple item is more: .NET walks it through
// further callbacks, during which Python code (a property of one of its items, say) may drop the
// last other reference to it. So every container handed out, and every item nothing else owns
// any more, is held by this thread until .NET is done with it. An item something else still owns
// needs no hold, nor does one whose value .NET received as a copy (a number).
//
// .NET walks nested values depth first: the walk of an item handed out by a callback runs in
// frames below that callback's, and is over once .NET calls back again from the same frame or
// from one above it (the next item of the same list, or of a list further out). A hold therefore
// records the frame of the callback that made it, and each callback first releases the holds
// made at its own depth or below. The last holds of a walk go when the call into .NET that
// started it is over: its argument record (PyHostCallArg) lies in a frame above every callback
// the call caused, and releases the holds below it as it goes out of scope, on the calling
// thread. Python code that runs in a callback and calls into .NET again works in frames below
// that callback, so its own release never reaches the holds of the walk around it.
//
// Between item callbacks .NET also reads the values handed out, through the read callbacks
// (static_callbacks.cpp). A reader that runs Python code (a tzinfo's utcoffset, a UUID's
// bytes_le, an __index__) counts as inside an item callback while it does: its frame lies below
// the walk around it, so a release that this code gives a chance to run lets go only of walks
// that are over. The reader releases nothing itself, as the item it reads may be held at its
// own depth. The same holds for every other callback .NET may call between handing out an item
// and reading it that runs Python code: searching or editing a list (__eq__, a finalizer of an
// item it drops), the clearing of a failed callback's error, and an item callback's own release
// of earlier holds (a finalizer).
//
// A walk that no call of this module started (another module's call into .NET) leaves its last
// holds to later callbacks on the thread; the main thread also releases them through a pending
// call once Python code runs outside every item callback and reader, and any thread at the
// latest as its thread state is cleared, while it still holds the interpreter lock. The pending
// call may run inside a callback or reader instead (Python code that one runs, here or on another
// thread), where it can let go only of what lies below it: the end of the next callback or reader
// then asks for it again, so that the walk's last holds are not left behind.
//
// The containers held are also the walks in progress: their count is the depth of the nesting,
// refused with RecursionError beyond the interpreter's recursion limit, and a walk is stopped the
// same way before it could exhaust this thread's stack.

struct Hold {
    const void* frame;
    PyObject* object;
    bool container;
};

struct Holds {
    std::vector<Hold> entries;
    Py_ssize_t containers = 0;
    bool watched = false;               // released with the thread state
    const char* stack_floor = nullptr;  // lowest usable address of this thread's stack; null: unknown
    bool stack_known = false;
};

Holds& holds() noexcept {
    static thread_local Holds instance;
    return instance;
}

// Releases, last first, the holds made in frames below `limit`. One at a time: releasing may run
// Python code that hands out and holds further items (below this frame, so released here too).
void release_below(Holds& h, const char* limit) noexcept {
    while (!h.entries.empty() && static_cast<const char*>(h.entries.back().frame) < limit) {
        Hold last = h.entries.back();
        h.entries.pop_back();
        --pyhost_items_held;
        if (last.container) --h.containers;
        Py_DECREF(last.object);
    }
}

// The holds made at the depth of `frame` or below.
void release_at_or_below(Holds& h, const void* frame) noexcept {
    release_below(h, static_cast<const char*>(frame) + 1);
}

// Item callbacks and readers running, on all threads together: when one runs on another thread,
// the pending release below takes this thread for inside one too, and releases less.
int callbacks_active = 0;

// The interpreter runs pending calls on its main thread only, so the release below lets go of the
// main thread's holds, and one queued serves every thread that asks for it.
const Holds* main_thread_holds = nullptr;  // known once the release first ran
bool release_queued = false;
// The last release ran inside a callback or reader and left holds behind it: the end of the next
// one, on any thread, queues it again.
bool release_deferred = false;

int release_pending_holds(void*) noexcept {
    Holds& h = holds();
    main_thread_holds = &h;
    release_queued = false;
    release_deferred = false;
    if (callbacks_active > 0) {
        // Inside a callback only what lies at its depth or below is over.
        release_below(h, static_cast<const char*>(__builtin_frame_address(0)));
        if (!h.entries.empty()) release_deferred = true;
    } else {
        release_below(h, reinterpret_cast<const char*>(UINTPTR_MAX));
    }
    return 0;
}

void queue_release() noexcept {
    if (release_queued) return;
    if (Py_AddPendingCall(release_pending_holds, nullptr) == 0) release_queued = true;
}

constexpr char kThreadHolds[] = "brivex.diagram.held_items";

void release_at_thread_end(PyObject* capsule) noexcept {
    auto* h = static_cast<Holds*>(PyCapsule_GetPointer(capsule, kThreadHolds));
    if (h != nullptr) release_below(*h, reinterpret_cast<const char*>(UINTPTR_MAX));
}

// Once per thread, on its first hold: the thread state's dictionary takes a capsule whose release
// gives back what the thread still holds. Without one the holds simply stay until a later walk.
[[gnu::cold, gnu::noinline]] void watch_thread_end(Holds& h) noexcept {
    h.watched = true;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject* dict = PyThreadState_GetDict()) {
        if (PyObject* capsule = PyCapsule_New(&h, kThreadHolds, release_at_thread_end)) {
            PyDict_SetItemString(dict, kThreadHolds, capsule);
            Py_DECREF(capsule);
        }
    }
    PyErr_Restore(type, value, traceback);
}

// Opened first by every callback that reads or hands out items: releases what walks that are
// over held, and on leaving makes sure that what is held now is released in the end.
class ItemCallback {
public:
    explicit ItemCallback(const void* frame) noexcept { PyHost_BeginItemCallback(frame); }
    ~ItemCallback() { PyHost_EndItemCallback(); }
    ItemCallback(const ItemCallback&) = delete;
    ItemCallback& operator=(const ItemCallback&) = delete;
};

[[gnu::cold, gnu::noinline]] bool raise_too_deep() noexcept {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while handing a nested sequence to .NET");
    return false;
}

// Room for one more level of nesting below `frame`: within the recursion limit, and far enough
// from the end of the thread's stack for .NET's walk and the Python code it may run.
bool room_for_nesting(Holds& h, const void* frame) noexcept {
    if (h.containers >= Py_GetRecursionLimit()) return raise_too_deep();
    if (!h.stack_known) {
        h.stack_known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr)
                h.stack_floor = static_cast<const char*>(low) + std::min<size_t>(size / 4, 512 * 1024);
            pthread_attr_destroy(&attr);
        }
    }
    if (h.stack_floor != nullptr && static_cast<const char*>(frame) < h.stack_floor) return raise_too_deep();
    return true;
}

// Holds `item`, whose reference the caller hands over; false (the reference dropped) when no
// room was left for it.
bool hold(Holds& h, PyObject* item, const void* frame, bool container) noexcept {
    if (container && !room_for_nesting(h, frame)) {
        Py_DECREF(item);
        return false;
    }
    try {
        h.entries.push_back({frame, item, container});
    } catch (...) {
        Py_DECREF(item);
        PyErr_NoMemory();
        return false;
    }
    ++pyhost_items_held;
    if (container) ++h.containers;
    if (!h.watched) watch_thread_end(h);
    return true;
}

// Takes over the reference to `item` that the caller owns, once its variant is filled: keeps it
// while .NET may use it, or drops it when something else keeps it alive. False (the reference
// dropped) with RecursionError when the item is a container nested too deeply.
bool keep_for_net(PyObject* item, const VariantArg& variant, const void* frame) noexcept {
    const bool container = variant.kind == 15 || variant.kind == 16;  // a list or a tuple, walked by .NET
    if (!container && Py_REFCNT(item) > 1) [[likely]] {
        Py_DECREF(item);
        return true;
    }
    return hold(holds(), item, frame, container);
}

// Converts an item the caller owns into the variant .NET reads, and keeps it as above. 0, or -1
// with the error pending (the reference dropped in every case).
int hand_out(PyObject* item, VariantArg* out, const void* frame) noexcept {
    if (!fn_conv_py_variant_to_clr_variant(item, out)) {
        Py_DECREF(item);
        return -1;
    }
    return keep_for_net(item, *out, frame) ? 0 : -1;
}

}  // namespace

Py_ssize_t pyhost_items_held = 0;

// Counted as inside before it releases: a release may run a finalizer, whose Python code must find
// the walk around this callback still in progress.
void PyHost_BeginItemCallback(const void* frame) noexcept {
    ++callbacks_active;
    if (pyhost_items_held != 0) release_at_or_below(holds(), frame);
}

void PyHost_EndItemCallback() noexcept {
    --callbacks_active;
    if (pyhost_items_held != 0) {
        // What this thread holds now is the release's business only on the thread that runs it.
        const Holds& h = holds();
        if (release_deferred || (!h.entries.empty() && (main_thread_holds == nullptr || main_thread_holds == &h)))
            queue_release();
    }
}

void PyHost_BeginValueRead() noexcept {
    ++callbacks_active;
}

void PyHost_EndValueRead() noexcept {
    --callbacks_active;
    if (release_deferred) [[unlikely]] queue_release();
}

bool PyHost_KeepItemForNet(PyObject* item, const void* frame) noexcept {
    Holds& h = holds();
    release_at_or_below(h, frame);          // the holds of this callback's earlier calls are over
    return hold(h, item, frame, false);     // an element value, never walked
}

void PyHost_ReleaseItemsHeldBelow(const void* frame) noexcept {
    release_below(holds(), static_cast<const char*>(frame));
}

extern "C" {

// ---------------------------------------------------------------------------------------------
// Iterator

// .NET owns the item from now on; a container is also held, which makes it count towards the
// depth of the nesting like one read out of a list.
int fn_clbk_iter_next(PyObject* iterator, PyObject** out_item, VariantArg* out) noexcept {
    const void* frame = __builtin_frame_address(0);
    ItemCallback scope(frame);
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr) return PyErr_Occurred() != nullptr ? 2 : 1;
    if (!fn_conv_py_variant_to_clr_variant(item, out)) {
        Py_DECREF(item);
        return 2;
    }
    if ((out->kind == 15 || out->kind == 16) && !keep_for_net(Py_NewRef(item), *out, frame)) {
        Py_DECREF(item);
        return 2;
    }
    *out_item = item;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Untyped collection

int fn_clbk_ucol_list_length(PyObject* list) noexcept {
    ItemCallback scope(__builtin_frame_address(0));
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
    ItemCallback scope(__builtin_frame_address(0));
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
    ItemCallback scope(frame);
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
    items[index] = value;
}

// ---------------------------------------------------------------------------------------------
// Object sequence

int fn_clbk_oseq_get_item(PyObject* seq, int index, VariantArg* out) noexcept {
    const void* frame = __builtin_frame_address(0);
    ItemCallback scope(frame);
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
