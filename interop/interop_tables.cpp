// Binding orders of the common wrapper types' delegate tables (the order decides which missing entry point is reported).
#include "interop/interop_tables.h"

namespace {
// Each of these strings goes to bind() as the .NET type whose static entry points the table looks
// up. The lookup is by text at run time, so a misspelt name still compiles and shows up only as a
// table that is not valid.
constexpr char kDisposable[] = "Brivex.Morvik.Interop.SiApiDisposable";
constexpr char kEnumerator[] = "Brivex.Morvik.Interop.SiApiEnumerator";
constexpr char kEnumerable[] = "Brivex.Morvik.Interop.SiApiEnumerable";
constexpr char kCollection[] = "Brivex.Morvik.Interop.SiApiCntCollection";
constexpr char kList[] = "Brivex.Morvik.Interop.SiApiCntList";
constexpr char kCollectionBase[] = "Brivex.Morvik.Interop.SiApiCollectionBase";
constexpr char kReadOnlyCollectionBase[] = "Brivex.Morvik.Interop.SiApiReadOnlyCollectionBase";
constexpr char kArray[] = "Brivex.Morvik.Interop.SiApiArray";
constexpr char kArrayList[] = "Brivex.Morvik.Interop.SiApiArrayList";
}  // namespace

// The function-local static is constructed on the first call, and C++ makes concurrent first
// callers wait for it, so the binding runs once. The pointer is never null, even when binding
// failed; the failure is recorded inside the table.
PyHost_ph_Disposable* PyHost_ph_Disposable::get_instance() noexcept {
    static PyHost_ph_Disposable instance;
    return &instance;
}

// Binding has to happen in the constructor body: the slots' nullptr initializers have run by then,
// so they cannot wipe a bound pointer. This table has no entry point of its own, so
// "btp_IsAssignable" is the first one that can be reported missing.
PyHost_ph_Disposable::PyHost_ph_Disposable() noexcept {
    bind_with_type_level(kDisposable, {});
}

PyHost_ph_Iter* PyHost_ph_Iter::get_instance() noexcept {
    static PyHost_ph_Iter instance;
    return &instance;
}

PyHost_ph_Iter::PyHost_ph_Iter() noexcept {
    bind_with_type_level(kEnumerator, {
        host_entry("MoveNext", move_next_),
    });
}

PyHost_ph_Iterable* PyHost_ph_Iterable::get_instance() noexcept {
    static PyHost_ph_Iterable instance;
    return &instance;
}

// A missing factory matters although nothing here calls it. If "CreateInstanceFromPyIterable"
// fails, get_enumerator_ is already bound, but the whole table is not valid and the four
// type-level slots stay null.
PyHost_ph_Iterable::PyHost_ph_Iterable() noexcept {
    bind_with_type_level(kEnumerable, {
        host_entry("GetEnumerator", get_enumerator_),
        host_entry("CreateInstanceFromPyIterable", create_instance_from_py_iterable_),
    });
}

PyHost_ph_ICol* PyHost_ph_ICol::get_instance() noexcept {
    static PyHost_ph_ICol instance;
    return &instance;
}

// host_entry erases the slot's function type, so the compiler cannot notice a name paired with the
// wrong slot. Keep each string beside the slot whose signature in the header fits that entry
// point.
PyHost_ph_ICol::PyHost_ph_ICol() noexcept {
    bind_with_type_level(kCollection, {
        host_entry("SqLength", sq_length_),
        host_entry("SqContains", sq_contains_),
        host_entry("CountOf", count_of_),
        host_entry("CreateInstanceFromPyList", create_instance_from_py_list_),
        host_entry("CreateInstanceFromPyIterable", create_instance_from_py_iterable_),
    });
}

PyHost_ph_IList* PyHost_ph_IList::get_instance() noexcept {
    static PyHost_ph_IList instance;
    return &instance;
}

// Twenty-one own entries come before the four type-level ones. If "Pop", the ninth, is missing,
// the eight before it are bound, while pop_ and the slots after it stay null, btp_CastTo's
// included. There is no "SqLength" here; the collection table PyHost_ph_ICol binds it.
PyHost_ph_IList::PyHost_ph_IList() noexcept {
    bind_with_type_level(kList, {
        host_entry("SqGetItem", sq_getitem_),
        host_entry("SqGetItemNoCheck", sq_getitem_nocheck_),
        host_entry("SqSetItem", sq_setitem_),
        host_entry("SqSetItemNoCheck", sq_setitem_nocheck_),
        host_entry("Add", add_),
        host_entry("Insert", insert_),
        host_entry("Remove", remove_),
        host_entry("RemoveAt", remove_at_),
        host_entry("Pop", pop_),
        host_entry("Clear", clear_),
        host_entry("SqInplaceConcat", sq_inplaceconcat_),
        host_entry("SqInplaceRepeat", sq_inplacerepeat_),
        host_entry("MpSetItems", mp_set_items_),
        host_entry("MpRemoveItems", mp_remove_items_),
        host_entry("Reverse", reverse_),
        host_entry("Sort", sort_),
        host_entry("IndexBy", index_by_),
        host_entry("SqContains", sq_contains_),
        host_entry("CountOf", count_of_),
        host_entry("CreateInstanceFromPyList", create_instance_from_py_list_),
        host_entry("CreateInstanceFromPySequence", create_instance_from_py_sequence_),
    });
}

// The base-class tables bind their two own entry points first, so "btp_IsAssignable" comes third
// although it fills their first slot.
PyHost_ph_ColBase* PyHost_ph_ColBase::get_instance() noexcept {
    static PyHost_ph_ColBase instance;
    return &instance;
}

// Two own factories and five type-level entries make seven bindings. A failure in either factory
// leaves the five type-level slots null as well.
PyHost_ph_ColBase::PyHost_ph_ColBase() noexcept {
    bind_with_type_level(kCollectionBase, {
        host_entry("CreateInstanceFromPyList", create_instance_from_py_list_),
        host_entry("CreateInstanceFromPySequence", create_instance_from_py_sequence_),
    });
}

PyHost_ph_RoColBase* PyHost_ph_RoColBase::get_instance() noexcept {
    static PyHost_ph_RoColBase instance;
    return &instance;
}

// Same entry names and order as PyHost_ph_ColBase, but looked up on another .NET type, so one of
// the two tables can be valid while the other is not.
PyHost_ph_RoColBase::PyHost_ph_RoColBase() noexcept {
    bind_with_type_level(kReadOnlyCollectionBase, {
        host_entry("CreateInstanceFromPyList", create_instance_from_py_list_),
        host_entry("CreateInstanceFromPySequence", create_instance_from_py_sequence_),
    });
}

PyHost_ph_Array* PyHost_ph_Array::get_instance() noexcept {
    static PyHost_ph_Array instance;
    return &instance;
}

// Some slots are named after Python's type slots rather than after the entry point: "SqGetItem"
// fills sq_item_, "SqSetItem" fills sq_ssitem_ and "MpSetItems" fills mp_subscript_. Match by the
// string when tracing a call into .NET.
PyHost_ph_Array::PyHost_ph_Array() noexcept {
    bind_with_type_level(kArray, {
        host_entry("SqLength", sq_length_),
        host_entry("SqContains", sq_contains_),
        host_entry("SqGetItem", sq_item_),
        host_entry("SqGetItemNoCheck", sq_item_nocheck_),
        host_entry("SqSetItem", sq_ssitem_),
        host_entry("SqSetItemNoChek", sq_ssitem_nocheck_),
        host_entry("MpSetItems", mp_subscript_),
        host_entry("Reverse", reverse_),
        host_entry("Sort", sort_),
        host_entry("IndexBy", index_by_),
        host_entry("CountOf", count_of_),
        host_entry("CreateInstanceFromPyList", create_instance_from_py_list_),
        host_entry("CreateInstanceFromPySequence", create_instance_from_py_sequence_),
    });
}

PyHost_ph_ArrList* PyHost_ph_ArrList::get_instance() noexcept {
    static PyHost_ph_ArrList instance;
    return &instance;
}

// Twenty-three own entries, then the five type-level ones. The order differs from both
// PyHost_ph_Array and PyHost_ph_IList, so when several entry points are missing the one reported
// can differ between these tables.
PyHost_ph_ArrList::PyHost_ph_ArrList() noexcept {
    bind_with_type_level(kArrayList, {
        host_entry("SqLength", sq_length_),
        host_entry("Add", add_),
        host_entry("Remove", remove_),
        host_entry("Clear", clear_),
        host_entry("SqContains", sq_contains_),
        host_entry("SqGetItem", sq_item_),
        host_entry("SqGetItemNoCheck", sq_item_nocheck_),
        host_entry("SqSetItem", sq_ssitem_),
        host_entry("SqSetItemNoChek", sq_ssitem_nocheck_),
        host_entry("Insert", insert_),
        host_entry("RemoveAt", remove_at_),
        host_entry("Pop", pop_),
        host_entry("SqInplaceConcat", sq_inplace_concat_),
        host_entry("SqInplaceRepeat", sq_inplace_repeat_),
        host_entry("MpSetItems", mp_subscript_),
        host_entry("MpRemoveItems", mp_remove_),
        host_entry("Reverse", reverse_),
        host_entry("Sort", sort_),
        host_entry("IndexBy", index_by_),
        host_entry("CountOf", count_of_),
        host_entry("EnsureCapacity", ensure_capacity_),
        host_entry("CreateInstanceFromPyList", create_instance_from_py_list_),
        host_entry("CreateInstanceFromPySequence", create_instance_from_py_sequence_),
    });
}
