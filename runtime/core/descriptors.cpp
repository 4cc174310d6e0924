// Descriptor types for static members and type-level operations, and the method objects they hand out.
#include "runtime/core/descriptors.h"

#include <cstdint>
#include <cstring>

namespace {

// Builds the descriptors a bound class holds for its static values and methods, plus the callable
// method objects they hand out. Each constructor near the end takes a strong reference to the
// owner class and keeps a borrowed pointer to a definition record. Attribute access then enters a
// tp_descr_get slot, which either runs a getter at once or returns a method object.
// PyShCMethod_New picks a call function from the definition's flags and from whether self is
// bound, and tp_call simply jumps through that stored pointer. A type object has to be readied
// before instances of it are used.
struct PyShCMethodObject;
using CMethodCall = PyObject* (*)(PyShCMethodObject* self, PyObject* args, PyObject* kwargs) noexcept;

// A read-only class-level value computed by a getter that needs no instance.
struct PyShFieldDescrObject {
    PyObject_HEAD
    PyTypeObject* owner;
    // Borrowed: nothing here copies or frees it, so the record must outlive the descriptor. Only
    // its name, get, doc and closure are read; a setter placed in it is not consulted.
    PyGetSetDef* def;
};

// A class-level callable on the class, an instance method on instances.
struct PyShMixMethodDescrObject {
    PyObject_HEAD
    PyTypeObject* owner;
    // Owned method object built once with the descriptor, so every class-level access returns the
    // same object.
    PyObject* class_method;
    // Borrowed record for instance access. It also supplies the name in repr and errors and the
    // __doc__ text, even when the descriptor is reached through the class.
    PyMethodDef* instance_def;
};

// Holds no method object: each access makes a fresh one, bound to the instance or, through the
// class, unbound.
struct PyShInstanceMethodDescrObject {
    PyObject_HEAD
    PyTypeObject* owner;
    PyMethodDef* def;
};

// Needs no per-access allocation, because the result does not depend on the instance or class it
// was reached through.
struct PyShStaticMethodDescrObject {
    PyObject_HEAD
    PyTypeObject* owner;
    PyMethodDef* def;
    // Owned, with a null self; created by PyShDescr_NewStaticMethod before the descriptor itself.
    PyObject* method;
};

// The callable result of attribute access. Its def is borrowed, while self and owner are strong
// references that the traverse slot reports to the garbage collector.
struct PyShCMethodObject {
    PyObject_HEAD
    PyMethodDef* def;
    // Null both for a static method and for an instance method fetched from the class; the call
    // field is what tells these two apart.
    PyObject* self;
    // Head of the weak reference list, managed by the interpreter through tp_weaklistoffset. It
    // must start as null.
    PyObject* weakreflist;
    // Class that the first argument of an unbound call is checked against, and the name repr shows
    // when self is null.
    PyTypeObject* owner;
    // Chosen once by choose_call, so flags and binding are not examined again for this choice on
    // each call.
    CMethodCall call;
};

// ---------------------------------------------------------------------------------------------
// Error texts, kept off the call and access paths.

[[gnu::cold, gnu::noinline]] PyObject* fail_takes_no_arguments(const PyMethodDef* def, Py_ssize_t n) noexcept {
    // Like the other fail_ helpers, sets the exception and returns null, so a caller can fail with
    // a single return statement. The precision in the format caps a long name at 200 characters.
    PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", def->ml_name, n);
    return nullptr;
}

// The count n excludes self, so unbound callers subtract one before passing it.
[[gnu::cold, gnu::noinline]] PyObject* fail_takes_one_argument(const PyMethodDef* def, Py_ssize_t n) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", def->ml_name, n);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* fail_no_keywords(const PyMethodDef* def) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def->ml_name);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* fail_needs_self(const PyMethodDef* def) noexcept {
    PyErr_Format(PyExc_TypeError, "unbound method %.200s() needs a 'self' argument", def->ml_name);
    return nullptr;
}

// Names the type of obj, not its value: an int given to a method of class C is reported as an
// 'int' object.
[[gnu::cold, gnu::noinline]] PyObject* fail_does_not_apply(const char* name, PyTypeObject* owner, PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%.100s' objects doesn't apply to a '%.100s' object",
                 name, owner->tp_name, Py_TYPE(obj)->tp_name);
    return nullptr;
}

// Reports the type of the rejected argument, so __get__(None, 5) says it needs a type, not 'int'.
[[gnu::cold, gnu::noinline]] PyObject* fail_needs_type(const char* name, PyObject* type) noexcept {
    // Only reachable with both arguments null, which the interpreter never passes; name None then.
    const char* type_name = type ? Py_TYPE(type)->tp_name : Py_TYPE(Py_None)->tp_name;
    PyErr_Format(PyExc_TypeError, "descriptor '%s' needs a type, not '%s', as arg 2", name, type_name);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Shared helpers.

inline bool has_keywords(PyObject* kwargs) noexcept {
    // An empty dict counts as no keywords, so f(**{}) is accepted by functions that refuse them.
    return kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0;
}

// A direct __get__(instance) passes no type; the instance's own type stands in for it.
inline PyObject* class_argument(PyObject* obj, PyObject* type) noexcept {
    // With both arguments null the result stays null, which is_type then rejects.
    if (type == nullptr && obj != nullptr) return reinterpret_cast<PyObject*>(Py_TYPE(obj));
    return type;
}

// The null test must come first because PyType_Check reads the object. Classes with a custom
// metaclass pass too, as they are instances of a subclass of type.
inline bool is_type(PyObject* type) noexcept { return type != nullptr && PyType_Check(type); }

PyObject* doc_or_none(const char* doc) noexcept {
    // A missing and an empty text both give None. Otherwise the whole text is returned as it is,
    // with no signature line split off.
    if (doc != nullptr && doc[0] != '\0') return PyUnicode_FromString(doc);
    Py_RETURN_NONE;
}

// The argument-tuple form: a definition that parses keywords gets them; one that does not
// is called with the two parameters its signature has, and refuses keywords.
inline PyObject* call_with_args(PyMethodDef* def, PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    // The double cast goes through a plain function pointer because ml_meth is declared with two
    // parameters while this function takes three. kwargs is passed on unchanged and may be null.
    if (def->ml_flags & METH_KEYWORDS) {
        auto fn = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth));
        return fn(self, args, kwargs);
    }
    if (has_keywords(kwargs)) return fail_no_keywords(def);
    return def->ml_meth(self, args);
}

Py_hash_t hash_pointer(std::uintptr_t value) noexcept {
    // Rotates right by four bits, since aligned addresses have equal low bits that would crowd
    // hash tables. With 64-bit pointers 0x1230 becomes 0x123, and the bits shifted out reappear at
    // the top instead of being lost.
    value = (value >> 4) | (value << (8 * sizeof(value) - 4));
    Py_hash_t hash = static_cast<Py_hash_t>(value);
    // A hash of -1 signals an error in the C API, so it is mapped to -2.
    return hash == -1 ? -2 : hash;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Method object call functions. "linked" ones call with the stored self (null for a static
// method); "unbound" ones take self from the first positional argument.

static PyObject* wrpPye_tpsb_cmethod_tp_call_no_args_linked(PyShCMethodObject* m, PyObject* args, PyObject* kwargs) noexcept {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    // The count is checked before keywords, so a call with both mistakes reports the positional
    // one.
    if (n != 0) return fail_takes_no_arguments(m->def, n);
    if (has_keywords(kwargs)) return fail_no_keywords(m->def);
    // The METH_NOARGS convention still has a second parameter, which is always null.
    return m->def->ml_meth(m->self, nullptr);
}

static PyObject* wrpPye_tpsb_cmethod_tp_call_o_arg_linked(PyShCMethodObject* m, PyObject* args, PyObject* kwargs) noexcept {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n != 1) return fail_takes_one_argument(m->def, n);
    if (has_keywords(kwargs)) return fail_no_keywords(m->def);
    // The argument is borrowed from the tuple, which the caller keeps alive during the call.
    return m->def->ml_meth(m->self, PyTuple_GET_ITEM(args, 0));
}

static PyObject* wrpPye_tpsb_cmethod_tp_call_with_args_linked(PyShCMethodObject* m, PyObject* args, PyObject* kwargs) noexcept {
    return call_with_args(m->def, m->self, args, kwargs);
}

// Null when the call may go on with the first argument as self; the failure otherwise.
static inline bool unbound_self_ok(PyShCMethodObject* m, PyObject* args) noexcept {
    // Has to run before anything reads item 0, as an empty tuple has none. A false return means
    // the TypeError is already set, so callers just return null.
    if (PyTuple_GET_SIZE(args) < 1) {
        fail_needs_self(m->def);
        return false;
    }
    PyObject* first = PyTuple_GET_ITEM(args, 0);
    // Instances of subclasses of owner pass. This check is what lets the C function treat self as
    // having the owner's layout, since here self comes straight from the caller.
    if (!PyObject_TypeCheck(first, m->owner)) {
        fail_does_not_apply(m->def->ml_name, m->owner, first);
        return false;
    }
    return true;
}

static PyObject* wrpPye_tpsb_cmethod_tp_call_no_args_unbound(PyShCMethodObject* m, PyObject* args, PyObject* kwargs) noexcept {
    if (!unbound_self_ok(m, args)) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    // Self takes one position, so it is left out of the reported count: C.f(c, 1) has n = 2 and
    // says 1 given.
    if (n >= 2) return fail_takes_no_arguments(m->def, n - 1);
    if (has_keywords(kwargs)) return fail_no_keywords(m->def);
    return m->def->ml_meth(PyTuple_GET_ITEM(args, 0), nullptr);
}

static PyObject* wrpPye_tpsb_cmethod_tp_call_o_arg_unbound(PyShCMethodObject* m, PyObject* args, PyObject* kwargs) noexcept {
    if (!unbound_self_ok(m, args)) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    // Two items are needed, self and the argument. C.f(c) has n = 1 and reports 0 given; C.f(c, 1,
    // 2) has n = 3 and reports 2.
    if (n != 2) return fail_takes_one_argument(m->def, n - 1);
    if (has_keywords(kwargs)) return fail_no_keywords(m->def);
    return m->def->ml_meth(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1));
}

static PyObject* wrpPye_tpsb_cmethod_tp_call_with_args_unbound(PyShCMethodObject* m, PyObject* args, PyObject* kwargs) noexcept {
    if (!unbound_self_ok(m, args)) return nullptr;
    // Drops self so the C function sees the same tuple as in a bound call: (c, 1, 2) becomes (1,
    // 2). The slice is a new reference, released after the call whether or not it succeeded.
    PyObject* rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    if (rest == nullptr) return nullptr;
    PyObject* result = call_with_args(m->def, PyTuple_GET_ITEM(args, 0), rest, kwargs);
    Py_DECREF(rest);
    return result;
}

// METH_NOARGS and METH_O are tested first; any other flags get the argument-tuple form, where
// call_with_args looks at METH_KEYWORDS. A definition must therefore use one of these conventions,
// as METH_FASTCALL has no branch and its function would be called with the wrong signature.
static CMethodCall choose_call(const PyMethodDef* def, bool linked) noexcept {
    if (def->ml_flags & METH_NOARGS)
        return linked ? wrpPye_tpsb_cmethod_tp_call_no_args_linked : wrpPye_tpsb_cmethod_tp_call_no_args_unbound;
    if (def->ml_flags & METH_O)
        return linked ? wrpPye_tpsb_cmethod_tp_call_o_arg_linked : wrpPye_tpsb_cmethod_tp_call_o_arg_unbound;
    return linked ? wrpPye_tpsb_cmethod_tp_call_with_args_linked : wrpPye_tpsb_cmethod_tp_call_with_args_unbound;
}

// ---------------------------------------------------------------------------------------------
// _MethodObjectType slots.

static void wrpPye_tpsb_cmethod_tp_dealloc(PyObject* op) noexcept {
    auto* m = reinterpret_cast<PyShCMethodObject*>(op);
    // Untracking comes first, so a collection started by the releases below cannot traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(op);
    // Weak references are cleared while the fields are still intact, because their callbacks can
    // run Python code.
    if (m->weakreflist != nullptr) PyObject_ClearWeakRefs(op);
    Py_XDECREF(m->self);
    Py_XDECREF(reinterpret_cast<PyObject*>(m->owner));
    // Pairs with PyObject_GC_New. The type is static, so no reference to it is dropped, and def is
    // borrowed, so it is left alone.
    PyObject_GC_Del(op);
}

static PyObject* wrpPye_tpsb_cmethod_tp_repr(PyObject* op) noexcept {
    auto* m = reinterpret_cast<PyShCMethodObject*>(op);
    // Static and unbound methods both have a null self and so print the owner's name instead of an
    // object and address.
    if (m->self != nullptr)
        return PyUnicode_FromFormat("<extension method %s of %s object at %p>", m->def->ml_name,
                                    Py_TYPE(m->self)->tp_name, static_cast<void*>(m->self));
    return PyUnicode_FromFormat("<extension method %s of %s objects>", m->def->ml_name, m->owner->tp_name);
}

static int wrpPye_tpsb_cmethod_tp_traverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* m = reinterpret_cast<PyShCMethodObject*>(op);
    // Must report each strong reference the object holds, or cycles through a bound instance could
    // not be found. def is not a Python object and is left out.
    Py_VISIT(reinterpret_cast<PyObject*>(m->owner));
    Py_VISIT(m->self);
    return 0;
}

// Mixes the same two values that tp_richcompare compares, so equal methods hash equally. A null
// self contributes 0, leaving just the function's hash.
static Py_hash_t wrpPye_tpsb_cmethod_tp_hash(PyObject* op) noexcept {
    auto* m = reinterpret_cast<PyShCMethodObject*>(op);
    Py_hash_t x = hash_pointer(reinterpret_cast<std::uintptr_t>(m->self));
    Py_hash_t y = hash_pointer(reinterpret_cast<std::uintptr_t>(m->def->ml_meth));
    Py_hash_t h = x ^ y;
    // The XOR can give -1 even when neither part is -1, so the reserved value has to be replaced
    // again here.
    return h == -1 ? -2 : h;
}

static PyObject* wrpPye_tpsb_cmethod_tp_call(PyObject* op, PyObject* args, PyObject* kwargs) noexcept {
    auto* m = reinterpret_cast<PyShCMethodObject*>(op);
    return m->call(m, args, kwargs);
}

static PyObject* wrpPye_tpsb_cmethod_tp_richcompare(PyObject* a, PyObject* b, int op) noexcept {
    // Other operators and foreign types get NotImplemented, which lets Python try the other
    // operand or fall back to identity for == and !=.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != &_MethodObjectType || Py_TYPE(b) != &_MethodObjectType)
        Py_RETURN_NOTIMPLEMENTED;
    auto* x = reinterpret_cast<PyShCMethodObject*>(a);
    auto* y = reinterpret_cast<PyShCMethodObject*>(b);
    // Self is compared by identity, not with ==, so methods of two distinct but equal objects
    // differ. Two separate accesses of c.f still compare equal, although each made a new method
    // object.
    bool equal = x->self == y->self && x->def->ml_meth == y->def->ml_meth;
    // One expression serves both operators: for != on unequal methods, false == false gives True.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

static PyObject* wrpPye_bltp_cmethod_doc(PyObject* op, void*) noexcept {
    return doc_or_none(reinterpret_cast<PyShCMethodObject*>(op)->def->ml_doc);
}

// ---------------------------------------------------------------------------------------------
// _FieldDescrType slots.

static void wrpPye_tpsb_field_descr_tp_dealloc(PyObject* op) noexcept {
    auto* d = reinterpret_cast<PyShFieldDescrObject*>(op);
    PyObject_GC_UnTrack(op);
    // Only the owner was counted by the constructor; def was borrowed and must not be released.
    Py_XDECREF(reinterpret_cast<PyObject*>(d->owner));
    PyObject_GC_Del(op);
}

static PyObject* wrpPye_tpsb_field_descr_tp_repr(PyObject* op) noexcept {
    auto* d = reinterpret_cast<PyShFieldDescrObject*>(op);
    return PyUnicode_FromFormat("<attribute '%s' of '%s' objects>", d->def->name, d->owner->tp_name);
}

static int wrpPye_tpsb_field_descr_tp_traverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<PyObject*>(reinterpret_cast<PyShFieldDescrObject*>(op)->owner));
    return 0;
}

static PyObject* wrpPye_tpsb_field_descr_tp_descr_get(PyObject* op, PyObject* obj, PyObject* type) noexcept {
    auto* d = reinterpret_cast<PyShFieldDescrObject*>(op);
    // Substitutes the instance's class before the check, so both C.x and c.x reach the getter.
    type = class_argument(obj, type);
    if (!is_type(type)) return fail_needs_type(d->def->name, type);
    // The getter gets a null self and must not use it. It runs on each access with no caching, and
    // a null result passes through with the getter's own exception.
    return d->def->get(nullptr, d->def->closure);
}

static PyObject* wrpPye_bltp_field_descr_doc(PyObject* op, void*) noexcept {
    return doc_or_none(reinterpret_cast<PyShFieldDescrObject*>(op)->def->doc);
}

// ---------------------------------------------------------------------------------------------
// _MixMethodDescrType slots.

static void wrpPye_tpsb_mixed_method_descr_tp_dealloc(PyObject* op) noexcept {
    auto* d = reinterpret_cast<PyShMixMethodDescrObject*>(op);
    PyObject_GC_UnTrack(op);
    // Gives back the reference that PyShDescr_NewMixedMethod moved into the descriptor.
    Py_XDECREF(d->class_method);
    Py_XDECREF(reinterpret_cast<PyObject*>(d->owner));
    PyObject_GC_Del(op);
}

static PyObject* wrpPye_tpsb_mixed_method_descr_tp_repr(PyObject* op) noexcept {
    auto* d = reinterpret_cast<PyShMixMethodDescrObject*>(op);
    return PyUnicode_FromFormat("<method '%s' of '%s' objects>", d->instance_def->ml_name, d->owner->tp_name);
}

static int wrpPye_tpsb_mixed_method_descr_tp_traverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* d = reinterpret_cast<PyShMixMethodDescrObject*>(op);
    Py_VISIT(reinterpret_cast<PyObject*>(d->owner));
    Py_VISIT(d->class_method);
    return 0;
}

static PyObject* wrpPye_tpsb_mixed_method_descr_tp_descr_get(PyObject* op, PyObject* obj, PyObject* type) noexcept {
    auto* d = reinterpret_cast<PyShMixMethodDescrObject*>(op);
    // A null obj means access through the class. The type argument is validated but does not
    // affect which method is returned.
    if (obj == nullptr) {
        if (!is_type(type)) return fail_needs_type(d->instance_def->ml_name, type);
        return Py_NewRef(d->class_method);
    }
    // On instances the type argument is ignored; obj itself must be an instance of owner or of a
    // subclass, because it becomes the self of an unchecked bound call.
    if (!PyObject_TypeCheck(obj, d->owner)) return fail_does_not_apply(d->instance_def->ml_name, d->owner, obj);
    return PyShCMethod_New(d->owner, d->instance_def, obj);
}

static PyObject* wrpPye_bltp_mixed_method_descr_doc(PyObject* op, void*) noexcept {
    return doc_or_none(reinterpret_cast<PyShMixMethodDescrObject*>(op)->instance_def->ml_doc);
}

// ---------------------------------------------------------------------------------------------
// _InstanceMethodDescrType slots.

static void wrpPye_tpsb_instance_method_descr_tp_dealloc(PyObject* op) noexcept {
    auto* d = reinterpret_cast<PyShInstanceMethodDescrObject*>(op);
    PyObject_GC_UnTrack(op);
    Py_XDECREF(reinterpret_cast<PyObject*>(d->owner));
    PyObject_GC_Del(op);
}

static PyObject* wrpPye_tpsb_instance_method_descr_tp_repr(PyObject* op) noexcept {
    auto* d = reinterpret_cast<PyShInstanceMethodDescrObject*>(op);
    return PyUnicode_FromFormat("<method '%s' of '%s' objects>", d->def->ml_name, d->owner->tp_name);
}

static int wrpPye_tpsb_instance_method_descr_tp_traverse(PyObject* op, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<PyObject*>(reinterpret_cast<PyShInstanceMethodDescrObject*>(op)->owner));
    return 0;
}

// Through the class this yields a method that expects self as first argument, through an instance
// one already bound, so C.f(c) and c.f() reach the same C function.
static PyObject* wrpPye_tpsb_instance_method_descr_tp_descr_get(PyObject* op, PyObject* obj, PyObject* type) noexcept {
    auto* d = reinterpret_cast<PyShInstanceMethodDescrObject*>(op);
    if (obj == nullptr) {
        if (!is_type(type)) return fail_needs_type(d->def->ml_name, type);
        // Uses the defining owner, not the type passed in: D.f inherited from C accepts any C
        // instance, not just a D.
        return PyShCMethod_New(d->owner, d->def, nullptr);
    }
    // Checked here because the linked call functions do not look at self again.
    if (!PyObject_TypeCheck(obj, d->owner)) return fail_does_not_apply(d->def->ml_name, d->owner, obj);
    return PyShCMethod_New(d->owner, d->def, obj);
}

static PyObject* wrpPye_bltp_instance_method_descr_doc(PyObject* op, void*) noexcept {
    return doc_or_none(reinterpret_cast<PyShInstanceMethodDescrObject*>(op)->def->ml_doc);
}

// ---------------------------------------------------------------------------------------------
// _StaticMethodDescrType slots.

static void wrpPye_tpsb_static_method_descr_tp_dealloc(PyObject* op) noexcept {
    auto* d = reinterpret_cast<PyShStaticMethodDescrObject*>(op);
    PyObject_GC_UnTrack(op);
    Py_XDECREF(d->method);
    Py_XDECREF(reinterpret_cast<PyObject*>(d->owner));
    PyObject_GC_Del(op);
}

static PyObject* wrpPye_tpsb_static_method_descr_tp_repr(PyObject* op) noexcept {
    auto* d = reinterpret_cast<PyShStaticMethodDescrObject*>(op);
    return PyUnicode_FromFormat("<method '%s' of '%s' objects>", d->def->ml_name, d->owner->tp_name);
}

static int wrpPye_tpsb_static_method_descr_tp_traverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* d = reinterpret_cast<PyShStaticMethodDescrObject*>(op);
    Py_VISIT(reinterpret_cast<PyObject*>(d->owner));
    Py_VISIT(d->method);
    return 0;
}

// Ignores which instance or class was used beyond checking that there is one, and returns a new
// reference to the shared method, so C.f is C.f holds.
static PyObject* wrpPye_tpsb_static_method_descr_tp_descr_get(PyObject* op, PyObject* obj, PyObject* type) noexcept {
    auto* d = reinterpret_cast<PyShStaticMethodDescrObject*>(op);
    type = class_argument(obj, type);
    if (!is_type(type)) return fail_needs_type(d->def->ml_name, type);
    return Py_NewRef(d->method);
}

static PyObject* wrpPye_bltp_static_method_descr_doc(PyObject* op, void*) noexcept {
    return doc_or_none(reinterpret_cast<PyShStaticMethodDescrObject*>(op)->def->ml_doc);
}

// ---------------------------------------------------------------------------------------------
// Type objects.

static PyGetSetDef field_descr_getset[] = {
    {"__doc__", wrpPye_bltp_field_descr_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// As in the other tables here, the null setter makes __doc__ read-only, and the all-null entry
// ends the table.
static PyGetSetDef mixed_method_descr_getset[] = {
    {"__doc__", wrpPye_bltp_mixed_method_descr_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
static PyGetSetDef instance_method_descr_getset[] = {
    {"__doc__", wrpPye_bltp_instance_method_descr_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
static PyGetSetDef static_method_descr_getset[] = {
    {"__doc__", wrpPye_bltp_static_method_descr_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
static PyGetSetDef cmethod_getset[] = {
    {"__doc__", wrpPye_bltp_cmethod_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

extern "C" {

// Has tp_descr_get but no tp_descr_set, so this is a non-data descriptor: an entry of the same
// name in an instance's own __dict__ takes precedence over it. This holds for the other descriptor
// types below as well.
PyTypeObject _FieldDescrType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._FieldDescrType",
    .tp_basicsize = sizeof(PyShFieldDescrObject),
    .tp_dealloc = wrpPye_tpsb_field_descr_tp_dealloc,
    .tp_repr = wrpPye_tpsb_field_descr_tp_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = wrpPye_tpsb_field_descr_tp_traverse,
    .tp_getset = field_descr_getset,
    .tp_descr_get = wrpPye_tpsb_field_descr_tp_descr_get,
};

PyTypeObject _MixMethodDescrType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._MixMethodDescrType",
    .tp_basicsize = sizeof(PyShMixMethodDescrObject),
    .tp_dealloc = wrpPye_tpsb_mixed_method_descr_tp_dealloc,
    .tp_repr = wrpPye_tpsb_mixed_method_descr_tp_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = wrpPye_tpsb_mixed_method_descr_tp_traverse,
    .tp_getset = mixed_method_descr_getset,
    .tp_descr_get = wrpPye_tpsb_mixed_method_descr_tp_descr_get,
};

// Like its neighbours, lacks Py_TPFLAGS_BASETYPE, so Python code cannot subclass it, and sets no
// tp_new, which a static type derived directly from object does not inherit. Instances come from
// the C constructors.
PyTypeObject _InstanceMethodDescrType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._InstanceMethodDescrType",
    .tp_basicsize = sizeof(PyShInstanceMethodDescrObject),
    .tp_dealloc = wrpPye_tpsb_instance_method_descr_tp_dealloc,
    .tp_repr = wrpPye_tpsb_instance_method_descr_tp_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = wrpPye_tpsb_instance_method_descr_tp_traverse,
    .tp_getset = instance_method_descr_getset,
    .tp_descr_get = wrpPye_tpsb_instance_method_descr_tp_descr_get,
};

PyTypeObject _StaticMethodDescrType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._StaticMethodDescrType",
    .tp_basicsize = sizeof(PyShStaticMethodDescrObject),
    .tp_dealloc = wrpPye_tpsb_static_method_descr_tp_dealloc,
    .tp_repr = wrpPye_tpsb_static_method_descr_tp_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = wrpPye_tpsb_static_method_descr_tp_traverse,
    .tp_getset = static_method_descr_getset,
    .tp_descr_get = wrpPye_tpsb_static_method_descr_tp_descr_get,
};

// Hash and comparison are set together, as they must agree for methods to work as dict keys. There
// is no tp_descr_get, so a method object stored in a class is returned as it is and never rebinds.
PyTypeObject _MethodObjectType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "brivex.diagram._MethodObjectType",
    .tp_basicsize = sizeof(PyShCMethodObject),
    .tp_dealloc = wrpPye_tpsb_cmethod_tp_dealloc,
    .tp_repr = wrpPye_tpsb_cmethod_tp_repr,
    .tp_hash = wrpPye_tpsb_cmethod_tp_hash,
    .tp_call = wrpPye_tpsb_cmethod_tp_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = wrpPye_tpsb_cmethod_tp_traverse,
    .tp_richcompare = wrpPye_tpsb_cmethod_tp_richcompare,
    .tp_weaklistoffset = offsetof(PyShCMethodObject, weakreflist),
    .tp_getset = cmethod_getset,
};

// ---------------------------------------------------------------------------------------------
// Constructors.

PyObject* PyShCMethod_New(PyTypeObject* owner, PyMethodDef* def, PyObject* self) {
    // PyObject_GC_New does not clear the fields after the header, so each one has to be assigned
    // before the object is tracked.
    auto* m = PyObject_GC_New(PyShCMethodObject, &_MethodObjectType);
    if (m == nullptr) return nullptr;
    m->def = def;
    m->self = Py_XNewRef(self);
    m->weakreflist = nullptr;
    // A null owner is tolerated here but not by repr without a self or by an unbound call, both of
    // which read it.
    m->owner = reinterpret_cast<PyTypeObject*>(Py_XNewRef(reinterpret_cast<PyObject*>(owner)));
    // A null self alone means unbound; METH_STATIC turns that into a linked call in which the C
    // function receives null. Without the flag, the first argument would be consumed as self.
    m->call = choose_call(def, self != nullptr || (def->ml_flags & METH_STATIC) != 0);
    // Tracking is the last step: from here the collector may call the traverse slot, which reads
    // owner and self.
    PyObject_GC_Track(m);
    return reinterpret_cast<PyObject*>(m);
}

PyObject* PyShDescr_NewStaticField(PyTypeObject* owner, PyGetSetDef* def) {
    auto* d = PyObject_GC_New(PyShFieldDescrObject, &_FieldDescrType);
    if (d == nullptr) return nullptr;
    d->owner = reinterpret_cast<PyTypeObject*>(Py_XNewRef(reinterpret_cast<PyObject*>(owner)));
    d->def = def;
    PyObject_GC_Track(d);
    return reinterpret_cast<PyObject*>(d);
}

// Only records the owner and definition; the method objects are made later by the descriptor's get
// slot.
PyObject* PyShDescr_NewInstanceMethod(PyTypeObject* owner, PyMethodDef* def) {
    auto* d = PyObject_GC_New(PyShInstanceMethodDescrObject, &_InstanceMethodDescrType);
    if (d == nullptr) return nullptr;
    d->owner = reinterpret_cast<PyTypeObject*>(Py_XNewRef(reinterpret_cast<PyObject*>(owner)));
    d->def = def;
    PyObject_GC_Track(d);
    return reinterpret_cast<PyObject*>(d);
}

PyObject* PyShDescr_NewStaticMethod(PyTypeObject* owner, PyMethodDef* def) {
    // def needs METH_STATIC in its flags, since with a null self that is what selects the linked
    // call. The method is made first, so the descriptor never exists without one.
    PyObject* method = PyShCMethod_New(owner, def, nullptr);
    if (method == nullptr) return nullptr;
    auto* d = PyObject_GC_New(PyShStaticMethodDescrObject, &_StaticMethodDescrType);
    if (d == nullptr) {
        // The descriptor has not taken the method over yet, so it must be released here or it
        // would leak.
        Py_DECREF(method);
        return nullptr;
    }
    d->owner = reinterpret_cast<PyTypeObject*>(Py_XNewRef(reinterpret_cast<PyObject*>(owner)));
    d->def = def;
    // Moves the reference in without another count; the deallocator releases it.
    d->method = method;
    PyObject_GC_Track(d);
    return reinterpret_cast<PyObject*>(d);
}

PyObject* PyShDescr_NewMixedMethod(PyTypeObject* owner, PyMethodDef* class_def, PyMethodDef* instance_def) {
    // class_def follows the static rule too: without METH_STATIC, calling through the class would
    // demand an instance of owner as first argument. instance_def is bound to a real object on
    // access and does not need the flag.
    PyObject* class_method = PyShCMethod_New(owner, class_def, nullptr);
    if (class_method == nullptr) return nullptr;
    auto* d = PyObject_GC_New(PyShMixMethodDescrObject, &_MixMethodDescrType);
    if (d == nullptr) {
        // As for static methods, a failed allocation leaves this function as the sole holder of
        // the method.
        Py_DECREF(class_method);
        return nullptr;
    }
    d->owner = reinterpret_cast<PyTypeObject*>(Py_XNewRef(reinterpret_cast<PyObject*>(owner)));
    d->class_method = class_method;
    d->instance_def = instance_def;
    PyObject_GC_Track(d);
    return reinterpret_cast<PyObject*>(d);
}

}  // extern "C"

// PyType_Ready fills in the metatype, base and inherited slots that the static initialisers leave
// empty. The first failure ends the sequence with -1 and the exception still set, so the caller
// should give up on initialisation.
int PyShDescr_ReadyPrivateTypes() {
    if (PyType_Ready(&_InstanceMethodDescrType) < 0) return -1;
    if (PyType_Ready(&_StaticMethodDescrType) < 0) return -1;
    if (PyType_Ready(&_MethodObjectType) < 0) return -1;
    return 0;
}
