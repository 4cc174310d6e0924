// _IterWrapper and _IterableWrapper: a .NET enumerator as a Python iterator, a .NET enumerable as a Python iterable.
#include "interop/interop_tables.h"
#include "interop/wrapper_pattern.h"
#include "interop/wrapper_types.h"
#include "runtime/core/type_registry.h"

namespace {

// The state is computed on the first call and then kept for the life of the process, so a type
// found not valid stays so. Building it inside a function also delays the binding until the type
// is first used instead of running it while the library loads.
const PyHostState& iter_state() noexcept {
    static const PyHostState state = PyHost_BuildState(&wrpPye_bltp_iter_is_not_valid, {});
    return state;
}

const PyHostState& iterable_state() noexcept {
    static const PyHostState state = PyHost_BuildState(&wrpPye_bltp_iterable_is_not_valid, {});
    return state;
}

// Returns true with the TypeError already set, so a caller only has to return its own failure
// value.
bool wrpPye_uafn_iter_invalidate() noexcept {
    return PyHost_Invalidate(iter_state());
}

bool wrpPye_uafn_iterable_invalidate() noexcept {
    return PyHost_Invalidate(iterable_state());
}

// Compile-time description of one wrapper type. The shared templates PyHost_TpNew,
// PyHostInterfaceTypeLevel and PyHost_ConvertInterface reach the table, the Python type and the
// validity check through these three static functions.
struct IterKind {
    static PyHost_ph_Iter* table() noexcept { return PyHost_ph_Iter::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_IterWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_iter_invalidate(); }
};

struct IterableKind {
    static PyHost_ph_Iterable* table() noexcept { return PyHost_ph_Iterable::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_IterableWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_iterable_invalidate(); }
};

using IterLevel = PyHostInterfaceTypeLevel<IterKind>;
constexpr auto wrpPye_tpsb_iter_tp_new = &PyHost_TpNew<IterKind>;
// Nothing in this file refers to these six aliases by name, while PYHOST_TYPE_LEVEL_METHODS below
// receives only the word iter. Check that macro before renaming one.
constexpr auto wrpPye_bltp_iter_type_of = &IterLevel::type_of;
constexpr auto wrpPye_bltp_iter_cast_to = &IterLevel::cast_to;
constexpr auto wrpPye_bltp_iter_cast_from = &IterLevel::cast_from;
constexpr auto wrpPygn_bltp_iter_is_assignable = &IterLevel::is_assignable;
constexpr auto wrpPye_bltp_iter_reinterpret_obj = &IterLevel::reinterpret_obj;
constexpr auto wrpPye_bltp_iter_cast_as = &IterLevel::cast_as;

using IterableLevel = PyHostInterfaceTypeLevel<IterableKind>;
constexpr auto wrpPye_tpsb_iterable_tp_new = &PyHost_TpNew<IterableKind>;
constexpr auto wrpPye_bltp_iterable_type_of = &IterableLevel::type_of;
constexpr auto wrpPye_bltp_iterable_cast_to = &IterableLevel::cast_to;
constexpr auto wrpPye_bltp_iterable_cast_from = &IterableLevel::cast_from;
constexpr auto wrpPygn_bltp_iterable_is_assignable = &IterableLevel::is_assignable;
constexpr auto wrpPye_bltp_iterable_reinterpret_obj = &IterableLevel::reinterpret_obj;
constexpr auto wrpPye_bltp_iterable_cast_as = &IterableLevel::cast_as;

// An iterator must return itself from iter(), as a new reference. Looping over the same wrapper
// again therefore continues where it stopped.
PyObject* wrpPye_bltp_iter_iter(PyObject* self) noexcept {
    return Py_NewRef(self);
}

// The iteration state lives in .NET and advances only here.
PyObject* wrpPye_bltp_iter_iternext(PyObject* self) noexcept {
    // Starts as null so that the tests and the release below hold even if the call writes nothing.
    void* item = nullptr;
    int status = PyHost_ph_Iter::get_instance()->move_next(PyHost_HandleOf(self), &item);
    // The item is returned only when no error is pending, because CPython raises a SystemError for
    // a result returned together with an exception.
    if (status == 0 && item != nullptr && PyErr_Occurred() == nullptr) return static_cast<PyObject*>(item);
    // An item delivered alongside a failure is a reference nobody will receive, so it is dropped
    // here; Py_XDECREF accepts null.
    Py_XDECREF(static_cast<PyObject*>(item));
    // A pending error takes precedence over the status: status 1 with an exception set raises that
    // exception and does not end the loop quietly.
    if (PyErr_Occurred() != nullptr) return nullptr;
    // Only status 1 ends the iteration. Any other value, including 0 with a null item, is reported
    // as a failure of MoveNext.
    if (status == 1)
        PyErr_SetNone(PyExc_StopIteration);
    else
        PyHost_EnsureError("MoveNext");
    return nullptr;
}

PyMethodDef wrpPye_tymd_IterWrapper[] = {
    PYHOST_GET_TYPE_METHOD,
    PYHOST_TYPE_LEVEL_METHODS(iter),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef wrpPye_tymd_IterableWrapper[] = {
    PYHOST_GET_TYPE_METHOD,
    PYHOST_TYPE_LEVEL_METHODS(iterable),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Has external linkage, so other types can list it as a dependency in their own PyHost_BuildState.
// The first call also binds the table.
bool wrpPye_bltp_iter_is_not_valid(std::string& message) noexcept {
    return PyHost_ph_Iter::get_instance()->report(message);
}

bool wrpPye_bltp_iterable_is_not_valid(std::string& message) noexcept {
    return PyHost_ph_Iterable::get_instance()->report(message);
}

extern "C" {

// Each call asks .NET for a new enumerator. It is wrapped in the type registered for its run-time
// .NET type when that type implies _IterWrapper, else in _IterWrapper itself.
PyObject* wrpPye_bltp_iterable_iter(PyObject* self) noexcept {
    // The handle starts as null, so the error path never sees an uninitialized value.
    PyObjectOutArg out{nullptr, 0};
    int status = PyHost_ph_Iterable::get_instance()->get_enumerator(PyHost_HandleOf(self), &out);
    // Either sign of failure is enough: a negative status without an exception gets one here, and
    // a pending exception counts even if the status is not negative.
    if (status < 0 || PyErr_Occurred() != nullptr) {
        if (PyErr_Occurred() == nullptr) PyHost_EnsureError("GetEnumerator");
        PyHost_ReleaseHandle(out.handle);
        return nullptr;
    }
    if (out.handle == nullptr) Py_RETURN_NONE;
    PyTypeObject* type = get_py_type_weak_object_by_arg(out);
    // A null type has two meanings: with an exception pending the lookup failed, without one no
    // type is registered and the fallback below applies. No Python object owns the handle yet, so
    // the failure path must release it.
    if (type == nullptr && PyErr_Occurred() != nullptr) {
        PyHost_ReleaseHandle(out.handle);
        return nullptr;
    }
    // The fallback guarantees a type with tp_iternext, which CPython requires of whatever tp_iter
    // returns.
    if (type == nullptr || !fn_contains_implicit_ifc_markattr(type, &wrpPye_tyds_IterWrapper))
        type = &wrpPye_tyds_IterWrapper;
    return fn_py_clr_type_generic_new(out.handle, type);
}

// Follows the converter convention of PyArg_Parse's "O&": 1 for success, 0 for failure with an
// exception set.
int wrpPye_conv_py_to_clr_iter(PyObject* obj, VariantArg* out) noexcept {
    switch (PyHost_ConvertInterface<IterKind>(obj, out)) {
    case PyHostConv::accepted:
        return 1;
    case PyHostConv::failed:
        return 0;
    case PyHostConv::not_clr:
        // PyIter_Check wants a real iterator, one with __next__. iter([1, 2]) passes, while the
        // list [1, 2] itself falls through to the error. The object is stored without taking a
        // reference, so the caller must keep it alive while *out is in use.
        if (PyIter_Check(obj)) {
            *out = {2, obj};
            return 1;
        }
        [[fallthrough]];
    default:
        return PyHost_RaiseCantBuild("IEnumerator", obj);
    }
}

int wrpPye_conv_py_to_clr_iterable(PyObject* obj, VariantArg* out) noexcept {
    switch (PyHost_ConvertInterface<IterableKind>(obj, out)) {
    case PyHostConv::accepted:
        return 1;
    case PyHostConv::failed:
        return 0;
    case PyHostConv::not_clr:
        // The sequence test admits classes that define __getitem__ but not __iter__, which Python
        // can also iterate. A list or a str passes on tp_iter alone; an int fails both tests and
        // gets the error. As above, no reference is taken.
        if (Py_TYPE(obj)->tp_iter != nullptr || PySequence_Check(obj)) {
            *out = {2, obj};
            return 1;
        }
        [[fallthrough]];
    default:
        return PyHost_RaiseCantBuild("IEnumerable", obj);
    }
}

// The null type in the head is filled in by PyType_Ready, which the module builder calls before
// adding the type. Py_TPFLAGS_BASETYPE is not set, so Python code cannot subclass it. Hash and
// rich comparison are given together because CPython inherits them only as a pair.
PyTypeObject wrpPye_tyds_IterWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._IterWrapper",
    .tp_basicsize = sizeof(PyClrObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_iter = wrpPye_bltp_iter_iter,
    .tp_iternext = wrpPye_bltp_iter_iternext,
    .tp_methods = wrpPye_tymd_IterWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = wrpPye_tpsb_iter_tp_new,
};

// Has tp_iter but no tp_iternext, so next() refuses it and PyIter_Check is false. Each for loop
// goes through wrpPye_bltp_iterable_iter and gets a fresh enumerator.
PyTypeObject wrpPye_tyds_IterableWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._IterableWrapper",
    .tp_basicsize = sizeof(PyClrObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_iter = wrpPye_bltp_iterable_iter,
    .tp_methods = wrpPye_tymd_IterableWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = wrpPye_tpsb_iterable_tp_new,
};

}  // extern "C"
