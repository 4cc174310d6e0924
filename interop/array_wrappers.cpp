// _ArrayWrapper and _ArrListWrapper: a .NET object array and a .NET ArrayList as Python lists, over their own tables.
#include "interop/interop_tables.h"
#include "interop/list_protocol.h"
#include "interop/wrapper_types.h"

namespace {

// Every list operation of these types goes through their own table; only iteration uses
// another one, the enumerable table.
PyHostState wrpPye_aufn_array_create_aggregate_host_state() noexcept {
    // Builds the state from two checks passed as function pointers: the array's own table first,
    // then the enumerable table in the braced list, because tp_iter of the wrapper type is served
    // by that second table. A further table used by this type would need its check added to the
    // list.
    return PyHost_BuildState(&PyHost_TableIsNotValid<PyHost_ph_Array>, {&wrpPye_bltp_iterable_is_not_valid});
}

PyHostState wrpPye_uafn_arrlist_create_aggregate_host_state() noexcept {
    return PyHost_BuildState(&PyHost_TableIsNotValid<PyHost_ph_ArrList>, {&wrpPye_bltp_iterable_is_not_valid});
}

// The state is built on the first call, whether that comes from the invalidate function or from
// the is_not_valid report, and each later call returns the same object without running the builder
// again. C++ guarantees that a local static is initialised once, even when threads race to get
// here.
const PyHostState& array_state() noexcept {
    static const PyHostState state = wrpPye_aufn_array_create_aggregate_host_state();
    return state;
}

// Same build-once rule as array_state, but a separate object, so the two types can differ in
// whether they are usable.
const PyHostState& arrlist_state() noexcept {
    static const PyHostState state = wrpPye_uafn_arrlist_create_aggregate_host_state();
    return state;
}

// Reads the same cached state as wrpPye_bltp_array_is_not_valid, so both answer from one build.
// ArrayKind::invalidate forwards here, which is how the shared templates reach it.
bool wrpPye_uafn_array_invalidate() noexcept {
    return PyHost_Invalidate(array_state());
}

bool wrpPye_uafn_arrlist_invalidate() noexcept {
    return PyHost_Invalidate(arrlist_state());
}

// Compile-time description of the array type, passed as a template argument to the type-level
// methods, tp_new and the Python-to-.NET converter. Its three members have to describe the same
// .NET class; mixing in a member for the ArrayList would pair one type's objects with the other's
// table.
struct ArrayKind {
    static PyHost_ph_Array* table() noexcept { return PyHost_ph_Array::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_ArrayWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_array_invalidate(); }
};

struct ArrListKind {
    static PyHost_ph_ArrList* table() noexcept { return PyHost_ph_ArrList::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_ArrListWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_arrlist_invalidate(); }
};

// The entry points the array and the ArrayList tables share, under the same names.
template <class Table>
struct ArrayTableOps {
    // Fetches the table anew on each call instead of keeping a pointer. ArrayOps and ArrListOps
    // derive from a concrete instantiation, not a dependent one, so their own members can call t()
    // without qualification.
    static Table* t() noexcept { return Table::get_instance(); }
    static int length(void* h) noexcept { return t()->sq_length(h); }
    static int contains(void* h, VariantArg* v) noexcept { return t()->sq_contains(h, v); }
    static int count_of(void* h, VariantArg* v) noexcept { return t()->count_of(h, v); }
    static int get_item(void* h, int i, void** out) noexcept { return t()->sq_item(h, i, out); }
    // Hands the item back as the return value, where get_item uses an out parameter beside an int
    // status. A caller of this form therefore has no separate status to test.
    static void* get_item_nocheck(void* h, int i) noexcept { return t()->sq_item_nocheck(h, i); }
    static int set_item(void* h, int i, VariantArg* v) noexcept { return t()->sq_ssitem(h, i, v); }
    static int set_item_nocheck(void* h, int i, VariantArg* v) noexcept { return t()->sq_ssitem_nocheck(h, i, v); }
    static int mp_set_items(void* h, VariantArg* src, int start, int n, int step) noexcept {
        return t()->mp_subscript(h, src, start, n, step);
    }
    static int reverse(void* h) noexcept { return t()->reverse(h); }
    static int sort(void* h, int reverse) noexcept { return t()->sort(h, reverse); }
    // Each bound travels with its own flag because an int has no spare value for "not given": 0
    // and negative numbers are both legal bounds in Python's index(value, start, stop).
    static int index_by(void* h, int has_start, int start, int has_stop, int stop, VariantArg* v) noexcept {
        return t()->index_by(h, has_start, start, has_stop, stop, v);
    }
};

// An array's length is fixed: nothing adds or removes items.
struct ArrayOps : ArrayTableOps<PyHost_ph_Array> {
    // These constants let the protocol template choose its code at compile time. ArrayOps has no
    // add, insert, remove_at or similar member, so any Array function named below may mention one
    // only in a branch that is discarded when kResizable is false; otherwise the instantiation
    // does not compile.
    static constexpr bool kResizable = false;
    static constexpr bool kRangeFromLowest = false;
    static constexpr bool kEnsureCapacity = false;
};

// An ArrayList removes a contiguous range from its lowest index, and can make room before a
// known number of appends.
struct ArrListOps : ArrayTableOps<PyHost_ph_ArrList> {
    static constexpr bool kResizable = true;
    // For a slice such as [5:2:-1], which selects 5, 4 and 3, the lowest index is 3, and the same
    // items are the contiguous run 3, 4, 5.
    static constexpr bool kRangeFromLowest = true;
    static constexpr bool kEnsureCapacity = true;
    static int mp_remove_items(void* h, int start, int n, int step) noexcept { return t()->mp_remove(h, start, n, step); }
    static int remove_at(void* h, int i) noexcept { return t()->remove_at(h, i); }
    static int add(void* h, VariantArg* v) noexcept { return t()->add(h, v); }
    static int insert(void* h, int i, VariantArg* v) noexcept { return t()->insert(h, i, v); }
    static int remove(void* h, VariantArg* v) noexcept { return t()->remove(h, v); }
    // The has flag separates pop() from pop(i), as the flags of index_by do; i has a meaning only
    // when has is set. The removed item comes back through out.
    static int pop(void* h, int has, int i, void** out) noexcept { return t()->pop(h, has, i, out); }
    static int clear(void* h) noexcept { return t()->clear(h); }
    static int inplace_concat(void* h, VariantArg* other) noexcept { return t()->sq_inplace_concat(h, other); }
    static int inplace_repeat(void* h, int count) noexcept { return t()->sq_inplace_repeat(h, count); }
    static int ensure_capacity(void* h, int count) noexcept { return t()->ensure_capacity(h, count); }
};

using Array = PyHostListProtocol<ArrayOps>;
using ArrList = PyHostListProtocol<ArrListOps>;

// Taking the address of a template member instantiates it, so each alias also proves that the
// function compiles for ArrayOps. The two length aliases are not interchangeable: sq_length fills
// the C length slots, while length is the getter behind the Python attribute.
constexpr auto wrpPye_bltp_array_sq_length = &Array::Collection::sq_length;
constexpr auto wrpPye_bltp_array_length = &Array::Collection::length;
constexpr auto wrpPye_bltp_array_sq_item = &Array::sq_item;
constexpr auto wrpPye_bltp_array_mp_subscript = &Array::mp_subscript;
constexpr auto wrpPye_bltp_array_sq_ssitem = &Array::sq_ssitem;
constexpr auto wrpPye_bltp_array_mp_ssubscript = &Array::mp_ssubscript;
constexpr auto wrpPye_bltp_array_sq_concat = &Array::sq_concat;
constexpr auto wrpPye_bltp_array_sq_repeat = &Array::sq_repeat;
constexpr auto wrpPye_bltp_array_sq_contains = &Array::Collection::sq_contains;
constexpr auto wrpPye_bltp_array_index = &Array::index;
constexpr auto wrpPye_bltp_array_count = &Array::Collection::count;
constexpr auto wrpPye_bltp_array_contains = &Array::Collection::contains;
constexpr auto wrpPye_bltp_array_sort = &Array::sort;
constexpr auto wrpPye_bltp_array_reverse = &Array::reverse;
constexpr auto wrpPye_bltp_array_copy = &Array::copy;

constexpr auto wrpPye_bltp_arrlist_sq_length = &ArrList::Collection::sq_length;
constexpr auto wrpPye_bltp_arrlist_length = &ArrList::Collection::length;
constexpr auto wrpPye_bltp_arrlist_sq_item = &ArrList::sq_item;
constexpr auto wrpPye_bltp_arrlist_mp_subscript = &ArrList::mp_subscript;
constexpr auto wrpPye_bltp_arrlist_sq_ssitem = &ArrList::sq_ssitem;
constexpr auto wrpPye_bltp_arrlist_mp_ssubscript = &ArrList::mp_ssubscript;
constexpr auto wrpPye_bltp_arrlist_sq_concat = &ArrList::sq_concat;
constexpr auto wrpPye_bltp_arrlist_sq_repeat = &ArrList::sq_repeat;
constexpr auto wrpPye_bltp_arrlist_sq_contains = &ArrList::Collection::sq_contains;
constexpr auto wrpPye_bltp_arrlist_sq_inplace_concat = &ArrList::sq_inplace_concat;
constexpr auto wrpPye_bltp_arrlist_sq_inplace_repeat = &ArrList::sq_inplace_repeat;
constexpr auto wrpPye_bltp_arrlist_extend = &ArrList::extend;
constexpr auto wrpPye_bltp_arrlist_append = &ArrList::append;
constexpr auto wrpPye_bltp_arrlist_insert = &ArrList::insert;
constexpr auto wrpPye_bltp_arrlist_remove = &ArrList::remove;
constexpr auto wrpPye_bltp_arrlist_pop = &ArrList::pop;
constexpr auto wrpPye_bltp_arrlist_clear = &ArrList::clear;
constexpr auto wrpPye_bltp_arrlist_index = &ArrList::index;
constexpr auto wrpPye_bltp_arrlist_count = &ArrList::Collection::count;
constexpr auto wrpPye_bltp_arrlist_sort = &ArrList::sort;
constexpr auto wrpPye_bltp_arrlist_reverse = &ArrList::reverse;
constexpr auto wrpPye_bltp_arrlist_copy = &ArrList::copy;
constexpr auto wrpPye_bltp_arrlist_contains = &ArrList::Collection::contains;

using ArrayLevel = PyHostClassTypeLevel<ArrayKind>;
constexpr auto wrpPye_tpsb_array_tp_new = &PyHost_TpNew<ArrayKind>;
// The method table does not spell out these type-level names; it passes the bare word array to
// PYHOST_TYPE_LEVEL_METHODS. Keep the names and that argument in step when renaming.
constexpr auto wrpPye_bltp_array_type_of = &ArrayLevel::type_of;
constexpr auto wrpPye_bltp_array_cast_to = &ArrayLevel::cast_to;
constexpr auto wrpPye_bltp_array_cast_from = &ArrayLevel::cast_from;
constexpr auto wrpPygn_bltp_array_is_assignable = &ArrayLevel::is_assignable;
constexpr auto wrpPye_bltp_array_reinterpret_obj = &ArrayLevel::reinterpret_obj;
constexpr auto wrpPye_bltp_array_cast_as = &ArrayLevel::cast_as;

using ArrListLevel = PyHostClassTypeLevel<ArrListKind>;
constexpr auto wrpPye_tpsb_arrlist_tp_new = &PyHost_TpNew<ArrListKind>;
constexpr auto wrpPye_bltp_arrlist_type_of = &ArrListLevel::type_of;
constexpr auto wrpPye_bltp_arrlist_cast_to = &ArrListLevel::cast_to;
constexpr auto wrpPye_bltp_arrlist_cast_from = &ArrListLevel::cast_from;
constexpr auto wrpPygn_bltp_arrlist_is_assignable = &ArrListLevel::is_assignable;
constexpr auto wrpPye_bltp_arrlist_reinterpret_obj = &ArrListLevel::reinterpret_obj;
constexpr auto wrpPye_bltp_arrlist_cast_as = &ArrListLevel::cast_as;

// There are no in-place slots, so CPython falls back for a += b to sq_concat and for a *= n to
// sq_repeat, then rebinds a to the result. PySequence_GetItem adds the length to a negative index
// before calling sq_item: with four items, -1 arrives as 3, but -5 arrives as -1 and still has to
// be refused there.
PySequenceMethods wrpPye_tysd_ArrayWrapper = {
    .sq_length = wrpPye_bltp_array_sq_length,
    .sq_concat = wrpPye_bltp_array_sq_concat,
    .sq_repeat = wrpPye_bltp_array_sq_repeat,
    .sq_item = wrpPye_bltp_array_sq_item,
    .sq_ass_item = wrpPye_bltp_array_sq_ssitem,
    .sq_contains = wrpPye_bltp_array_sq_contains,
};

// Python's a[i] and a[i:j] prefer this table to the sequence slots, so mp_subscript receives the
// key as written, and a[-1] arrives as -1. A del statement also lands in mp_ass_subscript, with a
// null value, even though an array cannot shrink.
PyMappingMethods wrpPye_tygd_ArrayWrapper = {
    .mp_length = wrpPye_bltp_array_sq_length,
    .mp_subscript = wrpPye_bltp_array_mp_subscript,
    .mp_ass_subscript = wrpPye_bltp_array_mp_ssubscript,
};

// The METH_ flags must match each function's signature. Functions marked METH_O get their argument
// directly, while index takes a tuple because its bounds are optional. sort has a third parameter
// for keywords, hence the cast to PyCFunction; CPython calls it with three arguments because
// METH_KEYWORDS is set. The null entry ends the table.
PyMethodDef wrpPye_tymd_ArrayWrapper[] = {
    {"index", wrpPye_bltp_array_index, METH_VARARGS, nullptr},
    {"count", wrpPye_bltp_array_count, METH_O, nullptr},
    {"sort", reinterpret_cast<PyCFunction>(wrpPye_bltp_array_sort), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"reverse", wrpPye_bltp_array_reverse, METH_NOARGS, nullptr},
    {"copy", wrpPye_bltp_array_copy, METH_NOARGS, nullptr},
    {"contains", wrpPye_bltp_array_contains, METH_O, nullptr},
    PYHOST_GET_TYPE_METHOD,
    PYHOST_TYPE_LEVEL_METHODS(array),
    {nullptr, nullptr, 0, nullptr},
};

// The setter is null, so assigning to length raises AttributeError.
PyGetSetDef wrpPye_typd_ArrayWrapper[] = {
    {"length", wrpPye_bltp_array_length, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike the array, this type fills the in-place slots, so x += y and x *= n go to the ArrayList's
// own in-place operations. CPython binds x to whatever object the slot returns.
PySequenceMethods wrpPye_tysd_ArrListWrapper = {
    .sq_length = wrpPye_bltp_arrlist_sq_length,
    .sq_concat = wrpPye_bltp_arrlist_sq_concat,
    .sq_repeat = wrpPye_bltp_arrlist_sq_repeat,
    .sq_item = wrpPye_bltp_arrlist_sq_item,
    .sq_ass_item = wrpPye_bltp_arrlist_sq_ssitem,
    .sq_contains = wrpPye_bltp_arrlist_sq_contains,
    .sq_inplace_concat = wrpPye_bltp_arrlist_sq_inplace_concat,
    .sq_inplace_repeat = wrpPye_bltp_arrlist_sq_inplace_repeat,
};

// Deletion arrives at mp_ass_subscript as a null value: del x[1:3] on five items asks for items 1
// and 2 to go, leaving three.
PyMappingMethods wrpPye_tygd_ArrListWrapper = {
    .mp_length = wrpPye_bltp_arrlist_sq_length,
    .mp_subscript = wrpPye_bltp_arrlist_mp_subscript,
    .mp_ass_subscript = wrpPye_bltp_arrlist_mp_ssubscript,
};

// The methods that change the length appear only in this table, not in the array's. pop takes a
// tuple because its index is optional, and append and extend each take exactly one argument.
PyMethodDef wrpPye_tymd_ArrListWrapper[] = {
    {"extend", wrpPye_bltp_arrlist_extend, METH_O, nullptr},
    {"append", wrpPye_bltp_arrlist_append, METH_O, nullptr},
    {"insert", wrpPye_bltp_arrlist_insert, METH_VARARGS, nullptr},
    {"remove", wrpPye_bltp_arrlist_remove, METH_O, nullptr},
    {"pop", wrpPye_bltp_arrlist_pop, METH_VARARGS, nullptr},
    {"clear", wrpPye_bltp_arrlist_clear, METH_NOARGS, nullptr},
    {"index", wrpPye_bltp_arrlist_index, METH_VARARGS, nullptr},
    {"count", wrpPye_bltp_arrlist_count, METH_O, nullptr},
    {"sort", reinterpret_cast<PyCFunction>(wrpPye_bltp_arrlist_sort), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"reverse", wrpPye_bltp_arrlist_reverse, METH_NOARGS, nullptr},
    {"copy", wrpPye_bltp_arrlist_copy, METH_NOARGS, nullptr},
    {"contains", wrpPye_bltp_arrlist_contains, METH_O, nullptr},
    PYHOST_GET_TYPE_METHOD,
    PYHOST_TYPE_LEVEL_METHODS(arrlist),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef wrpPye_typd_ArrListWrapper[] = {
    {"length", wrpPye_bltp_arrlist_length, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Defined outside the unnamed namespace so that other source files can link to it. It reports the
// cached state through message and does not trigger a rebuild.
bool wrpPye_bltp_array_is_not_valid(std::string& message) noexcept {
    return PyHost_ReportState(array_state(), message);
}

bool wrpPye_bltp_arrlist_is_not_valid(std::string& message) noexcept {
    return PyHost_ReportState(arrlist_state(), message);
}

extern "C" {

// ArrayKind gives the shared converter the table and Python type to work with, and its int result
// is returned unchanged.
int wrpPye_conv_py_to_clr_array(PyObject* obj, VariantArg* out) noexcept {
    return PyHost_ConvertClassOrSequence<ArrayKind>(obj, out, "Array");
}

int wrpPye_conv_py_to_clr_arrlist(PyObject* obj, VariantArg* out) noexcept {
    return PyHost_ConvertClassOrSequence<ArrListKind>(obj, out, "ArrayList");
}

// Goes the other way, from a .NET handle to a Python object. The type passed here decides which
// table later operations on the object use, so the handle must really be an ArrayList; the
// function itself does not check.
PyObject* fn_clbk_olist_write_clr_arrlist(void* handle) noexcept {
    return fn_conv_clr_clsobj_to_py_clsobj(handle, &wrpPye_tyds_ArrListWrapper);
}

PyObject* fn_clbk_olist_write_clr_array(void* handle) noexcept {
    return fn_conv_clr_clsobj_to_py_clsobj(handle, &wrpPye_tyds_ArrayWrapper);
}

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass this type. tp_hash is set beside
// tp_richcompare because a type that defines only the comparison becomes unhashable. Without
// tp_iter, Python would iterate by calling sq_item with 0, 1, 2 and so on. Calling the type runs
// tp_new first, and tp_init only if the result is an instance of the type.
PyTypeObject wrpPye_tyds_ArrayWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._ArrayWrapper",
    .tp_basicsize = sizeof(PyClrObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_as_sequence = &wrpPye_tysd_ArrayWrapper,
    .tp_as_mapping = &wrpPye_tygd_ArrayWrapper,
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_iter = wrpPye_bltp_iterable_iter,
    .tp_methods = wrpPye_tymd_ArrayWrapper,
    .tp_getset = wrpPye_typd_ArrayWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = wrpPye_tpsb_array_tp_new,
};

// Same layout as the array wrapper, PyClrObject, which is why the dealloc, hash and comparison
// functions can be shared. What differs is the name, the method and slot tables, and tp_new; a
// change to a shared slot normally belongs in both definitions.
PyTypeObject wrpPye_tyds_ArrListWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._ArrListWrapper",
    .tp_basicsize = sizeof(PyClrObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_as_sequence = &wrpPye_tysd_ArrListWrapper,
    .tp_as_mapping = &wrpPye_tygd_ArrListWrapper,
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_iter = wrpPye_bltp_iterable_iter,
    .tp_methods = wrpPye_tymd_ArrListWrapper,
    .tp_getset = wrpPye_typd_ArrListWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = wrpPye_tpsb_arrlist_tp_new,
};

}  // extern "C"
