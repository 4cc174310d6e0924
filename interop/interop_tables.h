// Delegate tables of the common wrapper types: the SiApi entry points of the interop assembly they bind by name.
#pragma once
#include "interop/host_table.h"

// Each table is one per process, built (bound) on the first get_instance(). Accessors call the
// delegate with their own arguments and return its result unchanged.

class PyHost_ph_Disposable : public PyHostInterfaceTable {
public:
    // The result is never null but may be a table that is not valid. The accessors call their slot
    // without testing it, so validity has to be established first, through report() or a
    // PyHostState built from it.
    static PyHost_ph_Disposable* get_instance() noexcept;

private:
    // Private, so get_instance() is the only way to build the table and the entry points are not
    // bound a second time.
    PyHost_ph_Disposable() noexcept;
};

// A one-method table: advancing and fetching the item are a single call, so there is no separate
// read of the current element.
class PyHost_ph_Iter : public PyHostInterfaceTable {
public:
    static PyHost_ph_Iter* get_instance() noexcept;
    // 0 item delivered (a new reference in *out), 1 end of the sequence, other values failure.
    int move_next(void* h, void** out) const noexcept { return move_next_(h, out); }

private:
    PyHost_ph_Iter() noexcept;
    // Null until the constructor has bound it, and still null afterwards if the binding stopped at
    // or before "MoveNext".
    int (*move_next_)(void*, void**) = nullptr;
};

// Serves _IterableWrapper, whose tp_iter calls get_enumerator for each new iteration.
class PyHost_ph_Iterable : public PyHostInterfaceTable {
public:
    static PyHost_ph_Iterable* get_instance() noexcept;
    // On success the enumerator's handle is written to *out and the caller must wrap or release
    // it. The caller in wrpPye_bltp_iterable_iter treats a negative status, or a pending Python
    // error, as failure.
    int get_enumerator(void* h, PyObjectOutArg* out) const noexcept { return get_enumerator_(h, out); }

private:
    PyHost_ph_Iterable() noexcept;
    int (*get_enumerator_)(void*, PyObjectOutArg*) = nullptr;
    void* (*create_instance_from_py_iterable_)(void*) = nullptr;  // bound, not called from Python
};

// Length, membership and counting only; item access and changes to the contents are in
// PyHost_ph_IList.
class PyHost_ph_ICol : public PyHostInterfaceTable {
public:
    static PyHost_ph_ICol* get_instance() noexcept;
    // The accessor is noexcept, so a C++ exception leaving the delegate would end the process.
    // Failures have to come back through the result or as a pending Python error.
    int sq_length(void* h) const noexcept { return sq_length_(h); }
    int sq_contains(void* h, VariantArg* value) const noexcept { return sq_contains_(h, value); }
    int count_of(void* h, VariantArg* value) const noexcept { return count_of_(h, value); }

private:
    PyHost_ph_ICol() noexcept;
    int (*sq_length_)(void*) = nullptr;
    int (*sq_contains_)(void*, VariantArg*) = nullptr;
    int (*count_of_)(void*, VariantArg*) = nullptr;
    // The two factories have no accessor, yet they are bound with the rest, so a missing one makes
    // the whole table not valid.
    void* (*create_instance_from_py_list_)(void*) = nullptr;
    void* (*create_instance_from_py_iterable_)(void*) = nullptr;
};

// Statuses of the item entry points: 0 done, 2 index out of range, others failure (error set).
class PyHost_ph_IList : public PyHostInterfaceTable {
public:
    static PyHost_ph_IList* get_instance() noexcept;
    // The item comes back through *out, leaving the result free for the status.
    int sq_getitem(void* h, int i, void** out) const noexcept { return sq_getitem_(h, i, out); }
    // Returns the item pointer itself instead of a status, so the 0 and 2 codes do not apply and
    // an index out of range cannot be told apart here.
    void* sq_getitem_nocheck(void* h, int i) const noexcept { return sq_getitem_nocheck_(h, i); }
    int sq_setitem(void* h, int i, VariantArg* v) const noexcept { return sq_setitem_(h, i, v); }
    int sq_setitem_nocheck(void* h, int i, VariantArg* v) const noexcept { return sq_setitem_nocheck_(h, i, v); }
    int add(void* h, VariantArg* v) const noexcept { return add_(h, v); }
    int insert(void* h, int i, VariantArg* v) const noexcept { return insert_(h, i, v); }
    int remove(void* h, VariantArg* v) const noexcept { return remove_(h, v); }
    int remove_at(void* h, int i) const noexcept { return remove_at_(h, i); }
    // has_index says whether i counts. A separate flag is needed because no int can stand for
    // "absent": in Python -1 is an ordinary index, the last item.
    int pop(void* h, int has_index, int i, void** out) const noexcept { return pop_(h, has_index, i, out); }
    int clear(void* h) const noexcept { return clear_(h); }
    int sq_inplaceconcat(void* h, VariantArg* other) const noexcept { return sq_inplaceconcat_(h, other); }
    int sq_inplacerepeat(void* h, int count) const noexcept { return sq_inplacerepeat_(h, count); }
    // The slice travels as start, count and step, not start, stop and step. For example [1:8:3] on
    // ten items becomes start 1, count 3, step 3, which covers indexes 1, 4 and 7. Passing the
    // stop value 8 as count would ask for eight items.
    int mp_set_items(void* h, VariantArg* src, int start, int count, int step) const noexcept {
        return mp_set_items_(h, src, start, count, step);
    }
    // Takes the same start, count and step triple as mp_set_items, without a source of values.
    int mp_remove_items(void* h, int start, int count, int step) const noexcept {
        return mp_remove_items_(h, start, count, step);
    }
    int reverse(void* h) const noexcept { return reverse_(h); }
    // The parameter hides the method reverse() inside this body; it is a flag passed on to the
    // delegate, not a call.
    int sort(void* h, int reverse) const noexcept { return sort_(h, reverse); }
    // Each bound has its own flag, so start and stop can be given independently, as in Python's
    // list.index(value, start, stop). An omitted bound is marked by its flag, not by a special
    // number.
    int index_by(void* h, int has_start, int start, int has_stop, int stop, VariantArg* v) const noexcept {
        return index_by_(h, has_start, start, has_stop, stop, v);
    }
    int sq_contains(void* h, VariantArg* v) const noexcept { return sq_contains_(h, v); }
    int count_of(void* h, VariantArg* v) const noexcept { return count_of_(h, v); }

private:
    PyHost_ph_IList() noexcept;
    // These signatures must agree with the .NET entry points by hand. host_entry casts the address
    // of each slot to void**, so a wrong parameter list compiles and goes wrong only when the slot
    // is called. The declaration order does not affect binding, which follows the list in the
    // constructor.
    int (*sq_getitem_)(void*, int, void**) = nullptr;
    void* (*sq_getitem_nocheck_)(void*, int) = nullptr;
    int (*sq_setitem_)(void*, int, VariantArg*) = nullptr;
    int (*sq_setitem_nocheck_)(void*, int, VariantArg*) = nullptr;
    int (*add_)(void*, VariantArg*) = nullptr;
    int (*insert_)(void*, int, VariantArg*) = nullptr;
    int (*remove_)(void*, VariantArg*) = nullptr;
    int (*remove_at_)(void*, int) = nullptr;
    int (*pop_)(void*, int, int, void**) = nullptr;
    int (*clear_)(void*) = nullptr;
    int (*sq_inplaceconcat_)(void*, VariantArg*) = nullptr;
    int (*sq_inplacerepeat_)(void*, int) = nullptr;
    int (*mp_set_items_)(void*, VariantArg*, int, int, int) = nullptr;
    int (*mp_remove_items_)(void*, int, int, int) = nullptr;
    int (*reverse_)(void*) = nullptr;
    int (*sort_)(void*, int) = nullptr;
    int (*index_by_)(void*, int, int, int, int, VariantArg*) = nullptr;
    int (*sq_contains_)(void*, VariantArg*) = nullptr;
    int (*count_of_)(void*, VariantArg*) = nullptr;
    // No accessor reaches the two factories. They differ in the Python source named by their entry
    // points, a list or a sequence, and take and return bare pointers.
    void* (*create_instance_from_py_list_)(void*) = nullptr;
    void* (*create_instance_from_py_sequence_)(void*) = nullptr;
};

// The collection-base tables serve only the converters and the type-level operations.
class PyHost_ph_ColBase : public PyHostClassTable {
public:
    // Only the btp_ methods inherited from PyHostClassTable can be called on the result, since
    // this table adds no accessor.
    static PyHost_ph_ColBase* get_instance() noexcept;

private:
    PyHost_ph_ColBase() noexcept;
    void* (*create_instance_from_py_list_)(void*) = nullptr;
    void* (*create_instance_from_py_sequence_)(void*) = nullptr;
};

// Laid out like PyHost_ph_ColBase but kept as a class of its own, because one table holds the
// slots and the validity of exactly one .NET type.
class PyHost_ph_RoColBase : public PyHostClassTable {
public:
    static PyHost_ph_RoColBase* get_instance() noexcept;

private:
    PyHost_ph_RoColBase() noexcept;
    void* (*create_instance_from_py_list_)(void*) = nullptr;
    void* (*create_instance_from_py_sequence_)(void*) = nullptr;
};

// A .NET array of objects: fixed length, so no entry point adds or removes items.
class PyHost_ph_Array : public PyHostClassTable {
public:
    static PyHost_ph_Array* get_instance() noexcept;
    int sq_length(void* h) const noexcept { return sq_length_(h); }
    // The value is a mutable pointer here, while count_of and index_by take a const one. A caller
    // holding only a const VariantArg cannot pass it without a copy.
    int sq_contains(void* h, VariantArg* v) const noexcept { return sq_contains_(h, v); }
    int sq_item(void* h, int i, void** out) const noexcept { return sq_item_(h, i, out); }
    // As with the list table's unchecked read, the pointer is the whole result and no status comes
    // with it.
    void* sq_item_nocheck(void* h, int i) const noexcept { return sq_item_nocheck_(h, i); }
    int sq_ssitem(void* h, int i, VariantArg const* v) const noexcept { return sq_ssitem_(h, i, v); }
    int sq_ssitem_nocheck(void* h, int i, VariantArg const* v) const noexcept { return sq_ssitem_nocheck_(h, i, v); }
    // Despite the name, which in Python's type slots means reading obj[key], this one writes: it
    // is bound to "MpSetItems" and takes the source values in src. start, count and step have the
    // same meaning as in PyHost_ph_IList::mp_set_items.
    int mp_subscript(void* h, VariantArg* src, int start, int count, int step) const noexcept {
        return mp_subscript_(h, src, start, count, step);
    }
    int reverse(void* h) const noexcept { return reverse_(h); }
    int sort(void* h, int reverse) const noexcept { return sort_(h, reverse); }
    int index_by(void* h, int has_start, int start, int has_stop, int stop, VariantArg const* v) const noexcept {
        return index_by_(h, has_start, start, has_stop, stop, v);
    }
    int count_of(void* h, VariantArg const* v) const noexcept { return count_of_(h, v); }

private:
    PyHost_ph_Array() noexcept;
    // Slots follow the binding order of the constructor, which makes the two lists easy to
    // compare, though nothing enforces it.
    int (*sq_length_)(void*) = nullptr;
    int (*sq_contains_)(void*, VariantArg*) = nullptr;
    int (*sq_item_)(void*, int, void**) = nullptr;
    void* (*sq_item_nocheck_)(void*, int) = nullptr;
    int (*sq_ssitem_)(void*, int, VariantArg const*) = nullptr;
    int (*sq_ssitem_nocheck_)(void*, int, VariantArg const*) = nullptr;
    int (*mp_subscript_)(void*, VariantArg*, int, int, int) = nullptr;
    int (*reverse_)(void*) = nullptr;
    int (*sort_)(void*, int) = nullptr;
    int (*index_by_)(void*, int, int, int, int, VariantArg const*) = nullptr;
    int (*count_of_)(void*, VariantArg const*) = nullptr;
    void* (*create_instance_from_py_list_)(void*) = nullptr;
    void* (*create_instance_from_py_sequence_)(void*) = nullptr;
};

// Repeats the accessors of PyHost_ph_Array with the same signatures and adds those for a list that
// can change length, such as add, insert, pop and mp_remove. Unlike PyHost_ph_IList it binds its
// own "SqLength".
class PyHost_ph_ArrList : public PyHostClassTable {
public:
    static PyHost_ph_ArrList* get_instance() noexcept;
    int sq_length(void* h) const noexcept { return sq_length_(h); }
    int add(void* h, VariantArg const* v) const noexcept { return add_(h, v); }
    int remove(void* h, VariantArg const* v) const noexcept { return remove_(h, v); }
    int clear(void* h) const noexcept { return clear_(h); }
    int sq_contains(void* h, VariantArg* v) const noexcept { return sq_contains_(h, v); }
    int sq_item(void* h, int i, void** out) const noexcept { return sq_item_(h, i, out); }
    void* sq_item_nocheck(void* h, int i) const noexcept { return sq_item_nocheck_(h, i); }
    int sq_ssitem(void* h, int i, VariantArg const* v) const noexcept { return sq_ssitem_(h, i, v); }
    int sq_ssitem_nocheck(void* h, int i, VariantArg const* v) const noexcept { return sq_ssitem_nocheck_(h, i, v); }
    int insert(void* h, int i, VariantArg const* v) const noexcept { return insert_(h, i, v); }
    int remove_at(void* h, int i) const noexcept { return remove_at_(h, i); }
    // The same has_index and i pair as in PyHost_ph_IList::pop, with the removed item delivered
    // through *out.
    int pop(void* h, int has_index, int i, void** out) const noexcept { return pop_(h, has_index, i, out); }
    int sq_inplace_concat(void* h, VariantArg* other) const noexcept { return sq_inplace_concat_(h, other); }
    int sq_inplace_repeat(void* h, int count) const noexcept { return sq_inplace_repeat_(h, count); }
    int mp_subscript(void* h, VariantArg* src, int start, int count, int step) const noexcept {
        return mp_subscript_(h, src, start, count, step);
    }
    // Bound to "MpRemoveItems". With start 0, count 2 and step 2 it names the items at indexes 0
    // and 2, not the range from 0 to 2.
    int mp_remove(void* h, int start, int count, int step) const noexcept { return mp_remove_(h, start, count, step); }
    int reverse(void* h) const noexcept { return reverse_(h); }
    int sort(void* h, int reverse) const noexcept { return sort_(h, reverse); }
    int index_by(void* h, int has_start, int start, int has_stop, int stop, VariantArg const* v) const noexcept {
        return index_by_(h, has_start, start, has_stop, stop, v);
    }
    int count_of(void* h, VariantArg const* v) const noexcept { return count_of_(h, v); }
    // Has no counterpart in the array table or in PyHost_ph_IList.
    int ensure_capacity(void* h, int count) const noexcept { return ensure_capacity_(h, count); }

private:
    PyHost_ph_ArrList() noexcept;
    int (*sq_length_)(void*) = nullptr;
    int (*add_)(void*, VariantArg const*) = nullptr;
    int (*remove_)(void*, VariantArg const*) = nullptr;
    int (*clear_)(void*) = nullptr;
    int (*sq_contains_)(void*, VariantArg*) = nullptr;
    int (*sq_item_)(void*, int, void**) = nullptr;
    void* (*sq_item_nocheck_)(void*, int) = nullptr;
    int (*sq_ssitem_)(void*, int, VariantArg const*) = nullptr;
    int (*sq_ssitem_nocheck_)(void*, int, VariantArg const*) = nullptr;
    int (*insert_)(void*, int, VariantArg const*) = nullptr;
    int (*remove_at_)(void*, int) = nullptr;
    int (*pop_)(void*, int, int, void**) = nullptr;
    int (*sq_inplace_concat_)(void*, VariantArg*) = nullptr;
    int (*sq_inplace_repeat_)(void*, int) = nullptr;
    // Filled from "MpSetItems"; the slot that removes a slice is mp_remove_ below.
    int (*mp_subscript_)(void*, VariantArg*, int, int, int) = nullptr;
    int (*mp_remove_)(void*, int, int, int) = nullptr;
    int (*reverse_)(void*) = nullptr;
    int (*sort_)(void*, int) = nullptr;
    int (*index_by_)(void*, int, int, int, int, VariantArg const*) = nullptr;
    int (*count_of_)(void*, VariantArg const*) = nullptr;
    int (*ensure_capacity_)(void*, int) = nullptr;
    void* (*create_instance_from_py_list_)(void*) = nullptr;
    void* (*create_instance_from_py_sequence_)(void*) = nullptr;
};
