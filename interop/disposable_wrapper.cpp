// _IDisposableWrapper: a .NET IDisposable used from Python as a context manager.
#include "interop/interop_tables.h"
#include "interop/wrapper_pattern.h"
#include "interop/wrapper_types.h"
#include "runtime/core/exchange_host.h"

namespace {

// The dependency list is empty because this wrapper uses no other interface's table. The state is
// built once, on first use.
const PyHostState& disposable_state() noexcept {
    static const PyHostState state = PyHost_BuildState(&wrpPye_bltp_idisposable_is_not_valid, {});
    return state;
}

bool wrpPye_uafn_idisposable_invalidate() noexcept {
    return PyHost_Invalidate(disposable_state());
}

// Ties the disposable's table, type and invalidation together for the shared templates, which take
// this struct as their argument.
struct DisposableKind {
    static PyHost_ph_Disposable* table() noexcept { return PyHost_ph_Disposable::get_instance(); }
    static PyTypeObject* type() noexcept { return &wrpPye_tyds_IDisposableWrapper; }
    static bool invalidate() noexcept { return wrpPye_uafn_idisposable_invalidate(); }
};

using TypeLevel = PyHostInterfaceTypeLevel<DisposableKind>;
// Fills tp_new below; the constants after it must match the word idisposable given to the macro in
// the method table.
constexpr auto wrpPye_tpsb_idisposable_tp_new = &PyHost_TpNew<DisposableKind>;
constexpr auto wrpPye_bltp_idisposable_type_of = &TypeLevel::type_of;
constexpr auto wrpPye_bltp_idisposable_cast_to = &TypeLevel::cast_to;
constexpr auto wrpPye_bltp_idisposable_cast_from = &TypeLevel::cast_from;
constexpr auto wrpPygn_bltp_idisposable_is_assignable = &TypeLevel::is_assignable;
constexpr auto wrpPye_bltp_idisposable_reinterpret_obj = &TypeLevel::reinterpret_obj;
constexpr auto wrpPye_bltp_idisposable_cast_as = &TypeLevel::cast_as;

// The with statement calls __exit__ with three arguments, which METH_VARARGS delivers as one
// tuple; METH_NOARGS there would raise TypeError.
PyMethodDef wrpPygn_tymd_IDisposableWrapper[] = {
    {"__enter__", wrpPye_bltp_idisposable_enter, METH_NOARGS, nullptr},
    {"__exit__", wrpPye_bltp_idisposable_exit, METH_VARARGS, nullptr},
    PYHOST_GET_TYPE_METHOD,
    PYHOST_TYPE_LEVEL_METHODS(idisposable),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool wrpPye_bltp_idisposable_is_not_valid(std::string& message) noexcept {
    return PyHost_ph_Disposable::get_instance()->report(message);
}

extern "C" {

// Accepts no plain Python object, even one with its own __exit__: not_clr falls into the default
// case and raises.
int wrpPye_conv_py_to_clr_idisposable(PyObject* obj, VariantArg* out) noexcept {
    switch (PyHost_ConvertInterface<DisposableKind>(obj, out)) {
    case PyHostConv::accepted:
        return 1;
    case PyHostConv::failed:
        return 0;
    default:
        return PyHost_RaiseCantBuild("IDisposable", obj);
    }
}

// The caller owns the result, so self needs a new reference. The name after "as" is bound to this
// same wrapper.
PyObject* wrpPye_bltp_idisposable_enter(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(self);
}

// The exception of the with-block (the arguments) is left to propagate; Dispose's own is raised.
PyObject* wrpPye_bltp_idisposable_exit(PyObject* self, PyObject*) noexcept {
    // Nothing is returned to test, so a failure shows only as a pending Python exception. No flag
    // is kept here, so a second __exit__ calls dispose again.
    ObjectHost::get_instance()->dispose(PyHost_HandleOf(self));
    if (PyErr_Occurred() != nullptr) return nullptr;
    // None is false, which tells the with statement not to suppress the block's exception; a true
    // result would swallow it.
    Py_RETURN_NONE;
}

// Has no sequence, mapping or iteration slots: Python code uses it through its method table,
// comparison and hashing.
PyTypeObject wrpPye_tyds_IDisposableWrapper = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._morvik._interop._IDisposableWrapper",
    .tp_basicsize = sizeof(PyClrObject),
    .tp_dealloc = reinterpret_cast<destructor>(wrapClrObject_tp_dealloc),
    .tp_hash = reinterpret_cast<hashfunc>(wrapClrObject_hash),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = wrapClrObject_tp_richcompare,
    .tp_methods = wrpPygn_tymd_IDisposableWrapper,
    .tp_init = wrapClrObject_tp_init_fault,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = wrpPye_tpsb_idisposable_tp_new,
};

}  // extern "C"
