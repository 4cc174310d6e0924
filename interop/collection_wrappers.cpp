// _IColWrapper and _IListWrapper: a .NET ICollection as a read-only Python sequence, a .NET IList as a Python list.
#include "interop/interop_tables.h"
#include "interop/list_protocol.h"
#include "interop/wrapper_types.h"

namespace {

// The collection is not valid without its enumerable (its iteration); the list needs the
// collection too, whose "SqLength" gives its length.
const PyHostState& icol_state() noexcept {
    // Built on the first call and kept for the life of the process. A function-local static is
    // initialised once even if two threads arrive together, and it avoids depending on the order
    // in which other source files set up their globals.
    static const PyHostState state =
        PyHost_BuildState(&wrpPye_bltp_icollection_is_not_valid, {&wrpPye_bltp_iterable_is_not_valid});
    return state;
}

// The enumerable's check is listed beside the collection's because the list type uses both
// directly: its length goes through the collection table and its tp_iter is the enumerable's.
const PyHostState& ilist_state() noexcept {
    static const PyHostState state = PyHost_BuildState(
        &wrpPye_bltp_ilist_is_not_valid, {&wrpPye_bltp_icollection_is_not_valid, &wrpPye_bltp_iterable_is_not_valid});
    return state;
}

// Hands the cached state to the shared routine and returns its answer unchanged.
// IColKind::invalidate is the way the shared templates get here.
bool wrpPye_uafn_icol_invalidate() noexcept {
    return PyHost_Invalidate(icol_state());
}

bool wrpPye_uafn_ilist_invalidate() noexcept {
    return PyHost_Invalidate(ilist_state());
}

// Compile-time binding of the collection's entry-point table, Python type and invalidation, passed
// as a template argument to PyHost_TpNew, PyHostInterfaceTypeLevel and PyHost_ConvertInterface.
// The three members must name the same interface: type() and invalidate() have the same signatures
// in IListKind, so the compiler would not notice a mix-up.
struct IColKind {
    static PyHost_ph_ICol* table() noexcept { return PyHost_ph_ICol::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_IColWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_icol_invalidate(); }
};

struct IListKind {
    static PyHost_ph_IList* table() noexcept { return PyHost_ph_IList::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_IListWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_ilist_invalidate(); }
};

struct IColOps {
    static PyHost_ph_ICol* t() noexcept { return PyHost_ph_ICol::get_instance(); }
    static int length(void* h) noexcept { return t()->sq_length(h); }
    static int contains(void* h, VariantArg* v) noexcept { return t()->sq_contains(h, v); }
    static int count_of(void* h, VariantArg* v) noexcept { return t()->count_of(h, v); }
};

// The list has no length entry point of its own: "SqLength" of the collection table serves.
struct IListOps {
    // Goes with the add, insert, remove_at, pop and clear adapters below, which let the list
    // change its length.
    static constexpr bool kResizable = true;
    static constexpr bool kRangeFromLowest = false;
    static constexpr bool kEnsureCapacity = false;
    static constexpr const char kSetItemNoCheck[] = "SqSetItemNoCheck";  // as this table binds it
    static PyHost_ph_IList* t() noexcept { return PyHost_ph_IList::get_instance(); }
    // The list's handle goes to the collection's entry point as it is, which works because a .NET
    // IList is also an ICollection. This call is the reason ilist_state must name the collection's
    // check.
    static int length(void* h) noexcept { return PyHost_ph_ICol::get_instance()->sq_length(h); }
    static int contains(void* h, VariantArg* v) noexcept { return t()->sq_contains(h, v); }
    static int count_of(void* h, VariantArg* v) noexcept { return t()->count_of(h, v); }
    static int get_item(void* h, int i, void** out) noexcept { return t()->sq_getitem(h, i, out); }
    // The item comes back as the return value, with no separate status as in get_item.
    static void* get_item_nocheck(void* h, int i) noexcept { return t()->sq_getitem_nocheck(h, i); }
    static int set_item(void* h, int i, VariantArg* v) noexcept { return t()->sq_setitem(h, i, v); }
    static int set_item_nocheck(void* h, int i, VariantArg* v) noexcept { return t()->sq_setitem_nocheck(h, i, v); }
    // start, n and step are all plain ints, so the compiler would not catch two of them swapped;
    // keep the order the same here, in mp_remove_items and in the table's entry point.
    static int mp_set_items(void* h, VariantArg* src, int start, int n, int step) noexcept {
        return t()->mp_set_items(h, src, start, n, step);
    }
    static int mp_remove_items(void* h, int start, int n, int step) noexcept {
        return t()->mp_remove_items(h, start, n, step);
    }
    static int remove_at(void* h, int i) noexcept { return t()->remove_at(h, i); }
    static int add(void* h, VariantArg* v) noexcept { return t()->add(h, v); }
    static int insert(void* h, int i, VariantArg* v) noexcept { return t()->insert(h, i, v); }
    static int remove(void* h, VariantArg* v) noexcept { return t()->remove(h, v); }
    // The index travels with a flag because no int could stand for "not given": 0 and -1 are both
    // indexes a Python caller may pass.
    static int pop(void* h, int has, int i, void** out) noexcept { return t()->pop(h, has, i, out); }
    static int clear(void* h) noexcept { return t()->clear(h); }
    static int inplace_concat(void* h, VariantArg* other) noexcept { return t()->sq_inplaceconcat(h, other); }
    static int inplace_repeat(void* h, int count) noexcept { return t()->sq_inplacerepeat(h, count); }
    static int reverse(void* h) noexcept { return t()->reverse(h); }
    // Only the direction crosses to .NET; this entry point has no parameter for a key function.
    static int sort(void* h, int reverse) noexcept { return t()->sort(h, reverse); }
    // Each bound has its own flag, so that a start can be given without a stop, and a bound of 0
    // differs from an absent one.
    static int index_by(void* h, int has_start, int start, int has_stop, int stop, VariantArg* v) noexcept {
        return t()->index_by(h, has_start, start, has_stop, stop, v);
    }
};

using Col = PyHostCollectionProtocol<IColOps>;
using List = PyHostListProtocol<IListOps>;

using IColLevel = PyHostInterfaceTypeLevel<IColKind>;
// Used as tp_new of the collection type at the end. The constants after it serve the method table:
// PYHOST_TYPE_LEVEL_METHODS is given the bare word icol, which names nothing by itself, so the
// spelling of these names, uneven prefixes included, must stay in step with the macro.
constexpr auto wrpPye_tpsb_icol_tp_new = &PyHost_TpNew<IColKind>;
constexpr auto wrpPye_bltp_icol_type_of = &IColLevel::type_of;
constexpr auto wrpPye_bltp_icol_cast_to = &IColLevel::cast_to;
constexpr auto wrpPye_bltp_icol_cast_from = &IColLevel::cast_from;
constexpr auto wrpPygn_bltp_icol_is_assignable = &IColLevel::is_assignable;
constexpr auto wrpPye_bltp_icol_reinterpret_obj = &IColLevel::reinterpret_obj;
constexpr auto wrpPye_bltp_icol_cast_as = &IColLevel::cast_as;

using IListLevel = PyHostInterfaceTypeLevel<IListKind>;
// The same set for the list, instantiated with IListKind and matched by the word ilist in its
// method table.
constexpr auto wrpPye_tpsb_ilist_tp_new = &PyHost_TpNew<IListKind>;
constexpr auto wrpPye_bltp_ilist_type_of = &IListLevel::type_of;
constexpr auto wrpPye_bltp_ilist_cast_to = &IListLevel::cast_to;
constexpr auto wrpPye_bltp_ilist_cast_from = &IListLevel::cast_from;
constexpr auto wrpPygn_bltp_ilist_is_assignable = &IListLevel::is_assignable;
constexpr auto wrpPye_bltp_ilist_reinterpret_obj = &IListLevel::reinterpret_obj;
constexpr auto wrpPye_bltp_ilist_cast_as = &IListLevel::cast_as;

// The all-null entry must stay last, since the interpreter reads the table until it meets a null
// name. The table needs static storage because the method objects made from it keep pointing at
// its entries.
PyMethodDef wrpPye_tymd_IColWrapper[] = {
    PYHOST_ICOL_METHODS,
    PYHOST_GET_TYPE_METHOD,
    PYHOST_TYPE_LEVEL_METHODS(icol),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef wrpPye_tymd_IListWrapper[] = {
    PYHOST_ILIST_METHODS,
    PYHOST_GET_TYPE_METHOD,
    PYHOST_TYPE_LEVEL_METHODS(ilist),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Outside the unnamed namespace, unlike the helpers above, because it has a declaration other code
// can use. The states above hold its address, and each call asks the table again instead of
// keeping an earlier answer.
bool wrpPye_bltp_icollection_is_not_valid(std::string& message) noexcept {
    return PyHost_ph_ICol::get_instance()->report(message);
}

bool wrpPye_bltp_ilist_is_not_valid(std::string& message) noexcept {
    return PyHost_ph_IList::get_instance()->report(message);
}

extern "C" {

// Also fills the list's sq_length and mp_length. That works for a list wrapper because both types
// have the PyClrObject layout and the length comes from the collection table in either case.
Py_ssize_t wrpPye_bltp_icol_sq_length(PyObject* self) noexcept { return Col::sq_length(self); }
PyObject* wrpPye_bltp_icol_length(PyObject* self, void* closure) noexcept { return Col::length(self, closure); }
// Follows the slot's convention: 1 for found, 0 for not found, -1 with an exception set.
int wrpPye_bltp_icol_sq_contains(PyObject* self, PyObject* value) noexcept { return Col::sq_contains(self, value); }
PyObject* wrpPye_bltp_icol_sq_repeat(PyObject* self, Py_ssize_t count) noexcept { return Col::sq_repeat(self, count); }
PyObject* wrpPye_bltp_icol_sq_concat(PyObject* self, PyObject* other) noexcept { return Col::sq_concat(self, other); }
PyObject* wrpPye_bltp_icol_count(PyObject* self, PyObject* value) noexcept { return Col::count(self, value); }
PyObject* wrpPye_bltp_icol_copy(PyObject* self, PyObject* unused) noexcept { return Col::copy(self, unused); }
PyObject* wrpPye_bltp_icol_contains(PyObject* self, PyObject* value) noexcept { return Col::contains(self, value); }

// PySequence_GetItem adds the length to a negative index before it calls this slot: with 5 items,
// -1 arrives as 4, but -7 arrives as -2, so a negative index can still reach here.
PyObject* wrpPye_bltp_ilist_sq_item(PyObject* self, Py_ssize_t i) noexcept { return List::sq_item(self, i); }
// No slot below points at this one; the interpreter's own item access goes through sq_item and
// mp_subscript.
PyObject* wrpPye_bltp_ilist_sq_item_nocheck(PyObject* self, Py_ssize_t i) noexcept {
    return List::sq_item_nocheck(self, i);
}
// The interpreter uses this slot for deletion too, passing a null value. The result is 0, or -1
// with an exception set.
int wrpPye_bltp_ilist_sq_ssitem(PyObject* self, Py_ssize_t i, PyObject* value) noexcept {
    return List::sq_ssitem(self, i, value);
}
// Both w[2] and w[1:3] arrive here, with the key as written: unlike in sq_item, nothing has added
// the length to -1 beforehand.
PyObject* wrpPye_bltp_ilist_mp_subscript(PyObject* self, PyObject* key) noexcept {
    return List::mp_subscript(self, key);
}
// A null value means del w[key], as in sq_ssitem, and the key may be an index or a slice.
int wrpPye_bltp_ilist_mp_ssubscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
    return List::mp_ssubscript(self, key, value);
}
PyObject* wrpPye_bltp_ilist_sq_concat(PyObject* self, PyObject* other) noexcept { return List::sq_concat(self, other); }
PyObject* wrpPye_bltp_ilist_sq_repeat(PyObject* self, Py_ssize_t count) noexcept {
    return List::sq_repeat(self, count);
}
// Goes through List::Collection and not Col, because Col is bound to IColOps and would ask the
// collection table instead of the list's.
int wrpPye_bltp_ilist_sq_contains(PyObject* self, PyObject* value) noexcept {
    return List::Collection::sq_contains(self, value);
}
// The interpreter binds the returned object to the left-hand name of w += other, so the result
// matters even though the list is changed in place.
PyObject* wrpPye_bltp_ilist_sq_inplace_concat(PyObject* self, PyObject* other) noexcept {
    return List::sq_inplace_concat(self, other);
}
PyObject* wrpPye_bltp_ilist_sq_inplace_repeat(PyObject* self, Py_ssize_t count) noexcept {
    return List::sq_inplace_repeat(self, count);
}
PyObject* wrpPye_bltp_ilist_append(PyObject* self, PyObject* value) noexcept { return List::append(self, value); }
PyObject* wrpPye_bltp_ilist_insert(PyObject* self, PyObject* args) noexcept { return List::insert(self, args); }
PyObject* wrpPye_bltp_ilist_extend(PyObject* self, PyObject* other) noexcept { return List::extend(self, other); }
PyObject* wrpPye_bltp_ilist_remove(PyObject* self, PyObject* value) noexcept { return List::remove(self, value); }
PyObject* wrpPye_bltp_ilist_pop(PyObject* self, PyObject* args) noexcept { return List::pop(self, args); }
PyObject* wrpPye_bltp_ilist_clear(PyObject* self, PyObject* unused) noexcept { return List::clear(self, unused); }
PyObject* wrpPye_bltp_ilist_index_by(PyObject* self, PyObject* args) noexcept { return List::index(self, args); }
PyObject* wrpPye_bltp_ilist_count(PyObject* self, PyObject* value) noexcept {
    return List::Collection::count(self, value);
}
PyObject* wrpPye_bltp_ilist_contains(PyObject* self, PyObject* value) noexcept {
    return List::Collection::contains(self, value);
}
// kwds is null when the caller passes no keyword arguments.
PyObject* wrpPye_bltp_ilist_sort(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    return List::sort(self, args, kwds);
}
PyObject* wrpPye_bltp_ilist_reverse(PyObject* self, PyObject* unused) noexcept { return List::reverse(self, unused); }
PyObject* wrpPye_bltp_ilist_copy(PyObject* self, PyObject* unused) noexcept { return List::copy(self, unused); }

// The base-class wrappers point at these same slots and attribute tables.
PySequenceMethods wrpPye_tysd_IColWrapper = {
    .sq_length = wrpPye_bltp_icol_sq_length,
    .sq_concat = wrpPye_bltp_icol_sq_concat,
    .sq_repeat = wrpPye_bltp_icol_sq_repeat,
    .sq_contains = wrpPye_bltp_icol_sq_contains,
};

// The null setter makes the attribute read-only: assigning to it raises AttributeError.
PyGetSetDef wrpPye_typd_IColWrapper[] = {
    {"length", wrpPye_bltp_icol_length, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Filling sq_item is what makes PySequence_Check true for this type; the collection type leaves it
// null. The initialisers must follow the order in which the struct declares its fields.
PySequenceMethods wrpPye_tysd_IListWrapper = {
    .sq_length = wrpPye_bltp_icol_sq_length,
    .sq_concat = wrpPye_bltp_ilist_sq_concat,
    .sq_repeat = wrpPye_bltp_ilist_sq_repeat,
    .sq_item = wrpPye_bltp_ilist_sq_item,
    .sq_ass_item = wrpPye_bltp_ilist_sq_ssitem,
    .sq_contains = wrpPye_bltp_ilist_sq_contains,
    .sq_inplace_concat = wrpPye_bltp_ilist_sq_inplace_concat,
    .sq_inplace_repeat = wrpPye_bltp_ilist_sq_inplace_repeat,
};

// Subscripts in Python code try these slots before the sequence ones, and slices can only arrive
// here. The sequence slots remain for callers of PySequence_GetItem and PySequence_SetItem.
PyMappingMethods wrpPye_tygd_IListWrapper = {
    .mp_length = wrpPye_bltp_icol_sq_length,
    .mp_subscript = wrpPye_bltp_ilist_mp_subscript,
    .mp_ass_subscript = wrpPye_bltp_ilist_mp_ssubscript,
};

PyGetSetDef wrpPye_typd_IListWrapper[] = {
    {"length", wrpPye_bltp_icol_length, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Returns 1 with out filled, or 0. A wrapped .NET object is tried first, and only an object that
// is not one is considered as a Python collection.
int wrpPye_conv_py_to_clr_icollection(PyObject* obj, VariantArg* out) noexcept {
    switch (PyHost_ConvertInterface<IColKind>(obj, out)) {
    case PyHostConv::accepted:
        return 1;
    case PyHostConv::failed:
        return 0;
    case PyHostConv::not_clr:
        // A length and a way to iterate are both needed. A list passes; a generator has tp_iter
        // but no length and is refused; a class with only __len__ and __getitem__ has no tp_iter
        // but passes PySequence_Check. The variant is given obj itself with no Py_INCREF here, so
        // obj must outlive its use.
        if (PyShlObject_HasLength(obj) && (Py_TYPE(obj)->tp_iter != nullptr || PySequence_Check(obj))) {
            *out = {2, obj};
            return 1;
        }
        [[fallthrough]];
    default:
        return PyHost_RaiseCantBuild("List", obj);
    }
}

// Unlike the collection's converter, it leaves every outcome to the shared finishing routine,
// including what to do with plain Python objects.
int wrpPye_conv_py_to_clr_ilist(PyObject* obj, VariantArg* out) noexcept {
    return PyHost_FinishListOrSequence(PyHost_ConvertInterface<IListKind>(obj, out), obj, out, "List");
}

PyObject* fn_clbk_olist_write_clr_ilist(void* handle) noexcept {
    return fn_conv_clr_clsobj_to_py_clsobj(handle, &wrpPye_tyds_IListWrapper);
}

// The null type in the header is filled in by PyType_Ready, which must run before the type is
// used. tp_hash is set beside tp_richcompare because a type that defines comparison alone becomes
// unhashable. Without Py_TPFLAGS_BASETYPE, Python code cannot subclass it.
PyTypeObject wrpPye_tyds_IColWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._IColWrapper",
    .tp_basicsize = sizeof(PyClrObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_as_sequence = &wrpPye_tysd_IColWrapper,
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_iter = wrpPye_bltp_iterable_iter,
    .tp_methods = wrpPye_tymd_IColWrapper,
    .tp_getset = wrpPye_typd_IColWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = wrpPye_tpsb_icol_tp_new,
};

// Differs from the collection type in its mapping slots and in its own sequence, method and
// attribute tables; layout, deallocation, hashing, comparison and iteration are shared.
PyTypeObject wrpPye_tyds_IListWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._IListWrapper",
    .tp_basicsize = sizeof(PyClrObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_as_sequence = &wrpPye_tysd_IListWrapper,
    .tp_as_mapping = &wrpPye_tygd_IListWrapper,
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_iter = wrpPye_bltp_iterable_iter,
    .tp_methods = wrpPye_tymd_IListWrapper,
    .tp_getset = wrpPye_typd_IListWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = wrpPye_tpsb_ilist_tp_new,
};

}  // extern "C"
