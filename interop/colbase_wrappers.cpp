// _ColBaseWrapper and _RoColBaseWrapper: .NET CollectionBase and ReadOnlyCollectionBase objects, with the list and collection protocol.
#include "interop/interop_tables.h"
#include "interop/wrapper_pattern.h"
#include "interop/wrapper_types.h"

namespace {

// The borrowed list and collection functions use the list, collection and enumerable tables;
// a clean state therefore guarantees every table an instance can reach.
PyHostState wrpPye_uafn_colbase_create_aggregate_host_state() noexcept {
    // The first argument checks this type's own table. The braced checks cover the borrowed
    // protocols, so lending the type another interface's methods or slots means adding that
    // interface's check here.
    return PyHost_BuildState(&PyHost_TableIsNotValid<PyHost_ph_ColBase>,
                             {&wrpPye_bltp_ilist_is_not_valid, &wrpPye_bltp_icollection_is_not_valid,
                              &wrpPye_bltp_iterable_is_not_valid});
}

// Leaves out the list check that the CollectionBase state has: this type takes its methods, slots
// and attribute from _IColWrapper and its iteration from the enumerable wrapper, and nothing from
// _IListWrapper.
PyHostState wrpPye_uafn_rocolbase_create_aggregate_host_state() noexcept {
    return PyHost_BuildState(&PyHost_TableIsNotValid<PyHost_ph_RoColBase>,
                             {&wrpPye_bltp_icollection_is_not_valid, &wrpPye_bltp_iterable_is_not_valid});
}

const PyHostState& colbase_state() noexcept {
    // A function-local static is built by the first call, once even when threads race for it. The
    // state is const, so later calls read what that first call found and the checks are not run
    // again.
    static const PyHostState state = wrpPye_uafn_colbase_create_aggregate_host_state();
    return state;
}

const PyHostState& rocolbase_state() noexcept {
    static const PyHostState state = wrpPye_uafn_rocolbase_create_aggregate_host_state();
    return state;
}

// Reached through ColBaseKind::invalidate. It reads the same cached state that
// wrpPye_bltp_colbase_is_not_valid reports, so the two cannot disagree about which tables were
// checked.
bool wrpPye_uafn_colbase_invalidate() noexcept {
    return PyHost_Invalidate(colbase_state());
}

bool wrpPye_uafn_rocolbase_invalidate() noexcept {
    return PyHost_Invalidate(rocolbase_state());
}

// Binds the shared templates (PyHost_TpNew, PyHostClassTypeLevel, PyHost_ConvertClassOrSequence)
// to one wrapper. The three members must all belong to the same .NET class: a mix-up of the two
// invalidate functions would still compile, as their signatures are equal.
struct ColBaseKind {
    // A function rather than a stored pointer, so get_instance runs when a template asks for the
    // table and not while the module's globals are being initialized.
    static PyHost_ph_ColBase* table() noexcept { return PyHost_ph_ColBase::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_ColBaseWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_colbase_invalidate(); }
};

// The read-only counterpart. Being a distinct type, it gives each template a separate
// instantiation with its own table, type object and state.
struct RoColBaseKind {
    static PyHost_ph_RoColBase* table() noexcept { return PyHost_ph_RoColBase::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_RoColBaseWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_rocolbase_invalidate(); }
};

using ColBaseLevel = PyHostClassTypeLevel<ColBaseKind>;
// Goes into the tp_new slot of the type object below, while the other constants of this group are
// type-level methods. PYHOST_TYPE_LEVEL_METHODS is handed only the word colbase, so keep that word
// in their names in step with its argument.
constexpr auto wrpPye_tpsb_colbase_tp_new = &PyHost_TpNew<ColBaseKind>;
constexpr auto wrpPye_bltp_colbase_type_of = &ColBaseLevel::type_of;
constexpr auto wrpPye_bltp_colbase_cast_to = &ColBaseLevel::cast_to;
constexpr auto wrpPye_bltp_colbase_cast_from = &ColBaseLevel::cast_from;
constexpr auto wrpPygn_bltp_colbase_is_assignable = &ColBaseLevel::is_assignable;
constexpr auto wrpPye_bltp_colbase_reinterpret_obj = &ColBaseLevel::reinterpret_obj;
constexpr auto wrpPye_bltp_colbase_cast_as = &ColBaseLevel::cast_as;

using RoColBaseLevel = PyHostClassTypeLevel<RoColBaseKind>;
constexpr auto wrpPye_tpsb_rocolbase_tp_new = &PyHost_TpNew<RoColBaseKind>;
constexpr auto wrpPye_bltp_rocolbase_type_of = &RoColBaseLevel::type_of;
constexpr auto wrpPye_bltp_rocolbase_cast_to = &RoColBaseLevel::cast_to;
constexpr auto wrpPye_bltp_rocolbase_cast_from = &RoColBaseLevel::cast_from;
constexpr auto wrpPygn_bltp_rocolbase_is_assignable = &RoColBaseLevel::is_assignable;
constexpr auto wrpPye_bltp_rocolbase_reinterpret_obj = &RoColBaseLevel::reinterpret_obj;
constexpr auto wrpPye_bltp_rocolbase_cast_as = &RoColBaseLevel::cast_as;

// The list methods of _IListWrapper, then its own type-level methods; its slots and attribute
// are _IListWrapper's own tables.
PyMethodDef wrpPye_tymd_ColBaseWrapper[] = {
    PYHOST_ILIST_METHODS,
    PYHOST_GET_TYPE_METHOD,
    PYHOST_TYPE_LEVEL_METHODS(colbase),
    {nullptr, nullptr, 0, nullptr},
};

// The three methods of _IColWrapper, then its own type-level methods; its slots and attribute
// are _IColWrapper's own tables.
PyMethodDef wrpPye_tymd_RoColBaseWrapper[] = {
    PYHOST_ICOL_METHODS,
    PYHOST_GET_TYPE_METHOD,
    PYHOST_TYPE_LEVEL_METHODS(rocolbase),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Has external linkage and the same form as the checks listed in the state builders above, so
// another wrapper's state can include this one in the same way.
bool wrpPye_bltp_colbase_is_not_valid(std::string& message) noexcept {
    return PyHost_ReportState(colbase_state(), message);
}

// Answers from the cached state and builds it if nothing has asked for it before.
bool wrpPye_bltp_rocolbase_is_not_valid(std::string& message) noexcept {
    return PyHost_ReportState(rocolbase_state(), message);
}

extern "C" {

// The class name is plain text that the compiler does not compare with the kind, so the two have
// to be changed together.
int wrpPye_conv_py_to_clr_colbase(PyObject* obj, VariantArg* out) noexcept {
    return PyHost_ConvertClassOrSequence<ColBaseKind>(obj, out, "CollectionBase");
}

int wrpPye_conv_py_to_clr_rocolbase(PyObject* obj, VariantArg* out) noexcept {
    return PyHost_ConvertClassOrSequence<RoColBaseKind>(obj, out, "ReadOnlyCollectionBase");
}

// Generated collection classes derive from this type in C; Python code cannot.
PyTypeObject wrpPye_tyds_ColBaseWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._ColBaseWrapper",
    .tp_basicsize = sizeof(PyClrObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_as_sequence = &wrpPye_tysd_IListWrapper,
    .tp_as_mapping = &wrpPye_tygd_IListWrapper,
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_iter = wrpPye_bltp_iterable_iter,
    .tp_methods = wrpPye_tymd_ColBaseWrapper,
    .tp_getset = wrpPye_typd_IListWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = wrpPye_tpsb_colbase_tp_new,
};

// Has no tp_as_mapping, unlike the type above, as it borrows only _IColWrapper's slots. tp_hash is
// set beside tp_richcompare because Python makes a type that defines comparison alone unhashable.
// Without Py_TPFLAGS_HAVE_GC the collector does not track instances, and without
// Py_TPFLAGS_BASETYPE a Python class statement cannot derive from the type.
PyTypeObject wrpPye_tyds_RoColBaseWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._RoColBaseWrapper",
    .tp_basicsize = sizeof(PyClrObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_as_sequence = &wrpPye_tysd_IColWrapper,
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_iter = wrpPye_bltp_iterable_iter,
    .tp_methods = wrpPye_tymd_RoColBaseWrapper,
    .tp_getset = wrpPye_typd_IColWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = wrpPye_tpsb_rocolbase_tp_new,
};

}  // extern "C"
