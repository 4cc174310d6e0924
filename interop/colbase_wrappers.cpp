// _ColBaseWrapper and _RoColBaseWrapper: .NET CollectionBase and ReadOnlyCollectionBase objects, with the list and collection protocol.
#include "interop/interop_tables.h"
#include "interop/wrapper_pattern.h"
#include "interop/wrapper_types.h"

namespace {

// The borrowed list and collection functions use the list, collection and enumerable tables;
// a clean state therefore guarantees every table an instance can reach.
PyHostState wrpPye_uafn_colbase_create_aggregate_host_state() noexcept {
    return PyHost_BuildState(&PyHost_TableIsNotValid<PyHost_ph_ColBase>,
                             {&wrpPye_bltp_ilist_is_not_valid, &wrpPye_bltp_icollection_is_not_valid,
                              &wrpPye_bltp_iterable_is_not_valid});
}

PyHostState wrpPye_uafn_rocolbase_create_aggregate_host_state() noexcept {
    return PyHost_BuildState(&PyHost_TableIsNotValid<PyHost_ph_RoColBase>,
                             {&wrpPye_bltp_icollection_is_not_valid, &wrpPye_bltp_iterable_is_not_valid});
}

const PyHostState& colbase_state() noexcept {
    static const PyHostState state = wrpPye_uafn_colbase_create_aggregate_host_state();
    return state;
}

const PyHostState& rocolbase_state() noexcept {
    static const PyHostState state = wrpPye_uafn_rocolbase_create_aggregate_host_state();
    return state;
}

bool wrpPye_uafn_colbase_invalidate() noexcept {
    return PyHost_Invalidate(colbase_state());
}

bool wrpPye_uafn_rocolbase_invalidate() noexcept {
    return PyHost_Invalidate(rocolbase_state());
}

struct ColBaseKind {
    static PyHost_ph_ColBase* table() noexcept { return PyHost_ph_ColBase::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_ColBaseWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_colbase_invalidate(); }
};

struct RoColBaseKind {
    static PyHost_ph_RoColBase* table() noexcept { return PyHost_ph_RoColBase::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_RoColBaseWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_rocolbase_invalidate(); }
};

using ColBaseLevel = PyHostClassTypeLevel<ColBaseKind>;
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

// The slots, methods and attribute of _IListWrapper, then its own type-level methods.
PySequenceMethods wrpPye_tysd_ColBaseWrapper = {
    .sq_length = wrpPye_bltp_icol_sq_length,
    .sq_concat = wrpPye_bltp_ilist_sq_concat,
    .sq_repeat = wrpPye_bltp_ilist_sq_repeat,
    .sq_item = wrpPye_bltp_ilist_sq_item,
    .sq_ass_item = wrpPye_bltp_ilist_sq_ssitem,
    .sq_contains = wrpPye_bltp_ilist_sq_contains,
    .sq_inplace_concat = wrpPye_bltp_ilist_sq_inplace_concat,
    .sq_inplace_repeat = wrpPye_bltp_ilist_sq_inplace_repeat,
};

PyMappingMethods wrpPye_tygd_ColBaseWrapper = {
    .mp_length = wrpPye_bltp_icol_sq_length,
    .mp_subscript = wrpPye_bltp_ilist_mp_subscript,
    .mp_ass_subscript = wrpPye_bltp_ilist_mp_ssubscript,
};

PyMethodDef wrpPye_tymd_ColBaseWrapper[] = {
    {"append", wrpPye_bltp_ilist_append, METH_O, nullptr},
    {"insert", wrpPye_bltp_ilist_insert, METH_VARARGS, nullptr},
    {"extend", wrpPye_bltp_ilist_extend, METH_O, nullptr},
    {"remove", wrpPye_bltp_ilist_remove, METH_O, nullptr},
    {"pop", wrpPye_bltp_ilist_pop, METH_VARARGS, nullptr},
    {"clear", wrpPye_bltp_ilist_clear, METH_NOARGS, nullptr},
    {"index", wrpPye_bltp_ilist_index_by, METH_VARARGS, nullptr},
    {"count", wrpPye_bltp_ilist_count, METH_O, nullptr},
    {"contains", wrpPye_bltp_ilist_contains, METH_O, nullptr},
    {"sort", reinterpret_cast<PyCFunction>(wrpPye_bltp_ilist_sort), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"reverse", wrpPye_bltp_ilist_reverse, METH_NOARGS, nullptr},
    {"copy", wrpPye_bltp_ilist_copy, METH_NOARGS, nullptr},
    PYHOST_GET_TYPE_METHOD,
    PYHOST_TYPE_LEVEL_METHODS(colbase),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef wrpPye_typd_ColBaseWrapper[] = {
    {"length", wrpPye_bltp_icol_length, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots, first three methods and attribute of _IColWrapper, then its own type-level methods.
PySequenceMethods wrpPye_tysd_RoColBaseWrapper = {
    .sq_length = wrpPye_bltp_icol_sq_length,
    .sq_concat = wrpPye_bltp_icol_sq_concat,
    .sq_repeat = wrpPye_bltp_icol_sq_repeat,
    .sq_contains = wrpPye_bltp_icol_sq_contains,
};

PyMethodDef wrpPye_tymd_RoColBaseWrapper[] = {
    {"count", wrpPye_bltp_icol_count, METH_O, nullptr},
    {"copy", wrpPye_bltp_icol_copy, METH_NOARGS, nullptr},
    {"contains", wrpPye_bltp_icol_contains, METH_O, nullptr},
    PYHOST_GET_TYPE_METHOD,
    PYHOST_TYPE_LEVEL_METHODS(rocolbase),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef wrpPye_typd_RoColBaseWrapper[] = {
    {"length", wrpPye_bltp_icol_length, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// .NET reference objects only, and Python lists and sized sequences for .NET to read.
template <class Kind>
int convert_collection_base(PyObject* obj, VariantArg* out, const char* what) noexcept {
    switch (PyHost_ConvertClass<Kind>(obj, out)) {
    case PyHostConv::accepted:
        return 1;
    case PyHostConv::failed:
        return 0;
    case PyHostConv::not_clr:
        if (PyHost_AsListOrSequence(obj, out)) return 1;
        [[fallthrough]];
    default:
        return PyHost_RaiseCantBuild(what, obj);
    }
}

}  // namespace

bool wrpPye_bltp_colbase_is_not_valid(std::string& message) noexcept {
    return PyHost_ReportState(colbase_state(), message);
}

bool wrpPye_bltp_rocolbase_is_not_valid(std::string& message) noexcept {
    return PyHost_ReportState(rocolbase_state(), message);
}

extern "C" {

int wrpPye_conv_py_to_clr_colbase(PyObject* obj, VariantArg* out) noexcept {
    return convert_collection_base<ColBaseKind>(obj, out, "CollectionBase");
}

int wrpPye_conv_py_to_clr_rocolbase(PyObject* obj, VariantArg* out) noexcept {
    return convert_collection_base<RoColBaseKind>(obj, out, "ReadOnlyCollectionBase");
}

// Generated collection classes derive from this type in C; Python code cannot.
PyTypeObject wrpPye_tyds_ColBaseWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._ColBaseWrapper",
    .tp_basicsize = sizeof(PyClrObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_as_sequence = &wrpPye_tysd_ColBaseWrapper,
    .tp_as_mapping = &wrpPye_tygd_ColBaseWrapper,
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_iter = wrpPye_bltp_iterable_iter,
    .tp_methods = wrpPye_tymd_ColBaseWrapper,
    .tp_getset = wrpPye_typd_ColBaseWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = wrpPye_tpsb_colbase_tp_new,
};

PyTypeObject wrpPye_tyds_RoColBaseWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._RoColBaseWrapper",
    .tp_basicsize = sizeof(PyClrObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_as_sequence = &wrpPye_tysd_RoColBaseWrapper,
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_iter = wrpPye_bltp_iterable_iter,
    .tp_methods = wrpPye_tymd_RoColBaseWrapper,
    .tp_getset = wrpPye_typd_RoColBaseWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = wrpPye_tpsb_rocolbase_tp_new,
};

}  // extern "C"
