// What every generated class binding shares: its table base, validity, converters, overload dispatch.
//
// A class binding is described to these templates by a kind struct:
//     using Table = PyHost_cs_<H>_<Class>;           // derives from PyClassTable
//     static Table* table() noexcept;
//     static PyTypeObject* type() noexcept;
//     static bool invalidate() noexcept;              // true: not valid, TypeError set
//     static constexpr const char* name = "<Class>";
#pragma once
#include "interop/host_table.h"
#include "interop/wrapper_pattern.h"
#include "runtime/core/clr_object.h"
#include "runtime/marshal/refusals.h"

// The type-level entry points that close every class table, bound in this order after the
// class's own entry points.
class PyClassTable : public PyHostTable {
public:
    int (*btp_TypeOf)(void** out) = nullptr;
    int (*btp_CastTo)(VariantArg const* obj, void** out) = nullptr;
    int (*btp_ReInterpretObj)(void* handle, void** out) = nullptr;
    int (*btp_CastAs)(void* handle, void** out) = nullptr;
    int (*btp_IsAssignable)(void* handle) = nullptr;
};

// The type-level entry points that close an interface's table: no reinterpretation, and the
// object to cast or test is passed as a variant (it may be a value type implementing it).
class PyInterfaceClassTable : public PyHostTable {
public:
    int (*btp_TypeOf)(void** out) = nullptr;
    int (*btp_CastTo)(VariantArg const* obj, void** out) = nullptr;
    int (*btp_CastAs)(VariantArg const* obj, void** out) = nullptr;
    int (*btp_IsAssignable)(VariantArg const* obj) = nullptr;
};

inline void* PySh_HandleOf(PyObject* self) noexcept {
    return reinterpret_cast<PyClrObject*>(self)->handle;
}

// Stores the handle a constructor returned; a handle held from an earlier __init__ is released.
void PySh_StoreHandle(PyObject* self, void* handle) noexcept;

// Releases a handle a call returned together with a pending error.
inline void PySh_DropOnError(void* handle) noexcept {
    if (handle != nullptr) PyHost_ReleaseHandle(handle);
}

// Property deletion is refused: TypeError; -1.
[[gnu::cold]] int PySh_RefuseDelete(const char* name) noexcept;

// ---------------------------------------------------------------------------------------------
// Fast argument matching. Methods, method groups and constructors are entered by vectorcall
// (positional arguments as an array, keyword names as a tuple). The fast path matches the
// arguments to a parameter list and converts them; whenever that fails, the call is handed to the
// parse with PyArg_ParseTupleAndKeywords, which words every parse error exactly as it always has.

// The parameters from the first keyword on: each found among kwnames (by pointer, else by value
// for a plain str); the count was checked by the caller.
bool PySh_MatchKeywords(PyObject* const* names, PyObject* const* kwvalues, PyObject* kwnames,
                        PyObject** values) noexcept;

// The same by the keywords' text, for a list whose names could not be made.
bool PySh_MatchKeywordTexts(const char* const* texts, PyObject* const* kwvalues, PyObject* kwnames,
                            PyObject** values) noexcept;

// The keywords of one parameter list, interned on first use so that a keyword call of compiled
// code (whose names are interned too) matches them by pointer. A list is a constant made when
// the module loads (no guard on the way to it); its names are made the first time a call names a
// keyword.
template <int N>
class PyShKeywords {
public:
    template <class... Names>
    constexpr explicit PyShKeywords(Names... names) noexcept : texts_{names..., nullptr} {
        static_assert(sizeof...(Names) == N, "one keyword per parameter");
    }
    // Fills `values` with one argument per parameter, in parameter order; false when the
    // arguments do not match the list (a count that differs, a keyword it does not have, a name
    // that is no plain str): the parse then words the error. `interned`, when given, remembers
    // across the lists of one call whether every keyword given is an interned str (-1: not known
    // yet), which decides whether a name not found by pointer is missing.
    __attribute__((always_inline)) bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                              PyObject** values, signed char* interned = nullptr) const noexcept {
        Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nargs + nkw != N) return false;
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
        if (nkw == 0) return true;
        if (__builtin_expect(names_[0] == nullptr, 0) && !intern())
            return PySh_MatchKeywordTexts(texts_ + nargs, args + nargs, kwnames, values + nargs);
        // Compiled code names keywords by interned strings: the same objects, in any order.
        PyObject* const* given = &PyTuple_GET_ITEM(kwnames, 0);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* name = names_[nargs + i];
            Py_ssize_t j = 0;
            while (j < nkw && given[j] != name) ++j;
            if (j == nkw) {
                // Not among the names given, unless one of them is a str made at run time.
                signed char all_interned = interned != nullptr ? *interned : -1;
                if (all_interned < 0) {
                    all_interned = 1;
                    for (j = 0; j < nkw; ++j) {
                        if (!PyUnicode_CheckExact(given[j]) || !PyUnicode_CHECK_INTERNED(given[j])) {
                            all_interned = 0;
                            break;
                        }
                    }
                    if (interned != nullptr) *interned = all_interned;
                }
                if (!all_interned) return PySh_MatchKeywords(names_ + nargs, args + nargs, kwnames, values + nargs);
                return false;
            }
            values[nargs + i] = args[nargs + j];
        }
        return true;
    }
    // The names as PyArg_ParseTupleAndKeywords takes them, closed by a null.
    const char* const* texts() const noexcept {
        return texts_;
    }

private:
    // Makes the names; false when one cannot be made (out of memory): the names are then
    // compared as text, and made again on the next keyword call. They are published together,
    // the first one last, so that a list is either whole or not made (interning may collect,
    // and a collection may let another thread match the same list meanwhile).
    [[gnu::cold, gnu::noinline]] bool intern() const noexcept {
        PyObject* made[N];
        for (int i = 0; i < N; ++i) {
            made[i] = PyUnicode_InternFromString(texts_[i]);
            if (made[i] == nullptr) {
                PyErr_Clear();
                for (int j = 0; j < i; ++j) Py_DECREF(made[j]);
                return false;
            }
        }
        if (names_[0] != nullptr) {
            for (int i = 0; i < N; ++i) Py_DECREF(made[i]);
            return true;
        }
        for (int i = N - 1; i >= 0; --i) names_[i] = made[i];
        return true;
    }

    const char* texts_[N + 1];
    mutable PyObject* names_[N] = {};
};

// A parameter list without parameters: nothing given.
inline bool PySh_MatchNothing(Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return nargs == 0 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0);
}

// Runs a method's tuple-and-dictionary form with the vectorcall's arguments: the parse then
// raises the error the arguments call for.
PyObject* PySh_CallParsing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyCFunctionWithKeywords parsing) noexcept;
// The same for a constructor's tp_init.
int PySh_InitParsing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     initproc parsing) noexcept;

// A converter refused an argument the parameter list matched: its error is the call's, as the
// parse would pass it through. A converter that refused without an error is left to the parse.
inline PyObject* PySh_Refused(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              PyCFunctionWithKeywords parsing) noexcept {
    if (PyErr_Occurred() != nullptr) return nullptr;
    return PySh_CallParsing(self, args, nargs, kwnames, parsing);
}
inline int PySh_InitRefused(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            initproc parsing) noexcept {
    if (PyErr_Occurred() != nullptr) return -1;
    return PySh_InitParsing(self, args, nargs, kwnames, parsing);
}

// A converter that has no quiet form of its own, made quiet: 1 converted, 0 not (error cleared).
template <auto Convert, class T>
int PySh_Quietly(PyObject* obj, T* out) noexcept {
    if (Convert(obj, out)) return 1;
    PyErr_Clear();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Overload dispatch

// What an overload answers when its arguments did not parse (the parse error is pending).
extern PyObject* const PySh_NotParsed;
// What an overload's reporting form answers when the arguments do not match its parameters (no
// error pending): the parse words that error.
extern PyObject* const PySh_NotMatched;
using PyShOverloadFn = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwds) noexcept;
// Constructors: 0 constructed, -1 failed, 1 did not parse (error pending).
using PyShInitFn = int (*)(PyObject* self, PyObject* args, PyObject* kwds) noexcept;
using PyShFastInitFn = int (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
// tp_init of several constructors: `quiet` first tries, in order and quietly, the overloads that
// can take as many arguments as were given, with the arguments as a vectorcall gives them (1
// when none takes them, with no error pending), as the group's vectorcall does. When none takes
// them, the overloads are parsed in order; the first that parses is the call. When none parses:
// TypeError whose single argument is the list of the overloads' messages, in overload order.
int PySh_InitOverloads(PyObject* self, PyObject* args, PyObject* kwds, PyShFastInitFn quiet,
                       const PyShInitFn* overloads, int count) noexcept;

// tp_init of one constructor with parameters, given keywords: `parse` parses a copy of its own.
// PyArg_ParseTupleAndKeywords lends each converter a value borrowed from the dictionary, and
// Python code a converter runs (a tzinfo's utcoffset, a type test) may empty the caller's
// dictionary (on 3.8 `T(**d)` passes `d` itself), which may have been the last owner of values
// already converted or lent on to .NET; or it would leave the parse missing the keywords it had
// not reached yet. The copy is kept out of the collector's sight, so that no Python code can find
// it (gc.get_referrers) and empty it in turn. The dictionary this module makes for its own parses
// (from a vectorcall's keywords) is kept out of sight the same way.
int PySh_InitOwningKeywords(PyObject* self, PyObject* args, PyObject* kwds, PyShInitFn parse) noexcept;

// The vectorcall forms. A group's vectorcall function first tries, in order and inline, the
// overloads that can take as many arguments as were given, with quiet converters: a refusal
// leaves no error and makes no exception. Only when none takes the arguments are the overloads
// tried again, each with its `report` form (the converters' own errors, in parameter order, as
// the parse would pass them on; PySh_NotMatched, constructors 2, when the arguments do not match
// the parameters, and then the `parsing` form words the error), for the list of every overload's
// message (or the outcome of one that takes them after all).
using PyShFastOverloadFn = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) noexcept;
struct PyShOverloads {
    const PyShFastOverloadFn* report;
    const PyShOverloadFn* parsing;
    int count;
};
struct PyShInitOverloads {
    const PyShFastInitFn* report;
    const PyShInitFn* parsing;
    int count;
};
PyObject* PySh_ReportOverloads(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               const PyShOverloads& overloads) noexcept;
int PySh_ReportInitOverloads(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             const PyShInitOverloads& overloads) noexcept;

// One parameter's converter in an overload's reporting form. For an object that the converter
// refuses at once (`at_once`, refusals.h), the calling thread's capture is armed around its
// refusal (made by `Refuse`, which may skip the tests `at_once` just made), so that the refusal is
// taken as text; any other object is converted as ever.
template <auto Convert, bool (*at_once)(PyObject*) noexcept, auto Refuse = Convert, class T>
int PySh_ReportConverting(PyObject* obj, T* out) noexcept {
    if (!at_once(obj)) return Convert(obj, out);
    PyShRefusalCapture* capture = PySh_ArmRefusalCapture();
    int converted = Refuse(obj, out);
    PySh_DisarmRefusalCapture(capture);
    return converted;
}

// The number of arguments a vectorcall gives, positional and by keyword.
inline Py_ssize_t PySh_GivenCount(Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
}

// Calling a type whose tp_vectorcall is not its own (should an interpreter ever pass it on to a
// subtype) goes the interpreter's usual way, through tp_new and tp_init.
PyObject* PySh_ConstructByType(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

template <class K>
PyObject* PySh_Construct(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                         PyShFastInitFn init) noexcept {
    if (type != reinterpret_cast<PyObject*>(K::type()))
        return PySh_ConstructByType(type, args, PyVectorcall_NARGS(nargsf), kwnames);
    PyObject* self = PyHost_TpNew<K>(K::type(), nullptr, nullptr);
    if (self == nullptr) return nullptr;
    if (init(self, args, PyVectorcall_NARGS(nargsf), kwnames) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// ---------------------------------------------------------------------------------------------
// Static fields: one _FieldDescrType descriptor per row in the type's dict (-1020 on failure).
int PySh_InitStaticFields(PyTypeObject* type, PyGetSetDef* rows) noexcept;

// ---------------------------------------------------------------------------------------------
// Converter from Python: None, the class or a subclass, or a .NET object .NET finds assignable.
[[gnu::cold]] int PySh_RaiseCantBuildClass(const char* name, PyObject* obj) noexcept;

template <class K>
int PySh_ConvertClass(PyObject* obj, void** out) noexcept {
    if (obj == Py_None) {
        *out = nullptr;
        return 1;
    }
    if (PyObject_TypeCheck(obj, K::type())) {
        *out = PySh_HandleOf(obj);
        return 1;
    }
    void* handle = nullptr;
    if (fn_conv_py_obj_to_clr_refobj_not_null_handle(obj, &handle)) {
        if (K::invalidate()) return 0;
        int assignable = K::table()->btp_IsAssignable(handle);
        if (assignable != 0 && PyErr_Occurred() == nullptr) {
            *out = handle;
            return 1;
        }
        PyErr_Clear();  // .NET's refusal is worded as the converter's own
    }
    return PySh_RaiseCantBuildClass(K::name, obj);
}

// An object of one of the interpreter's own value types (str, int, float, bytes), exactly: it is
// neither a bound object nor a .NET object (those types carry no marker, and never can).
inline bool PySh_IsPlainValue(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBytes_Type ||
           type == &PyBool_Type;
}

// The objects the class converters refuse at once (refusals.h): the interpreter's own value
// types, whose dictionaries hold only str keys and no host marker, so no call into .NET is made.
inline bool PySh_RefusedAtOnceAsClass(PyObject* obj) noexcept {
    return PySh_IsPlainValue(obj);
}

// The quiet form: 1 converted, 0 refused with no error pending.
template <class K>
int PySh_FitClass(PyObject* obj, void** out) noexcept {
    if (obj == Py_None) {
        *out = nullptr;
        return 1;
    }
    if (PySh_IsPlainValue(obj)) return 0;
    if (PyObject_TypeCheck(obj, K::type())) {
        *out = PySh_HandleOf(obj);
        return 1;
    }
    void* handle = nullptr;
    if (!fn_conv_py_obj_to_clr_refobj_not_null_handle(obj, &handle)) return 0;
    if (K::invalidate()) {
        PyErr_Clear();
        return 0;
    }
    int assignable = K::table()->btp_IsAssignable(handle);
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return 0;
    }
    if (assignable == 0) return 0;
    *out = handle;
    return 1;
}

// Type-level operations of a class: those of the base-class wrappers, with _cast_as on a handle.
template <class K>
struct PyShClassTypeLevel : PyHostClassTypeLevel<K> {
    static PyObject* cast_as(PyObject*, PyObject* obj) noexcept {
        return pyhost_detail::cast_as_handle<K>(obj);
    }
};

// ---------------------------------------------------------------------------------------------
// A collection's own item access (sq_item only): the index as the interpreter passes it, unchanged,
// to `get`, which answers 0 with the item, 2 when the index is out of range, anything else with
// .NET's error set.
using PyShItemGetter = int (*)(void* self, int index, void** item);
PyObject* PySh_IndexerItem(PyObject* self, Py_ssize_t i, PyShItemGetter get,
                           PyObject* (*wrap)(void* handle) noexcept) noexcept;

// ---------------------------------------------------------------------------------------------
// Interfaces. Only .NET objects implement them: None, the interface's own objects, objects whose
// type lists the interface among its additional interfaces, or a .NET object .NET finds
// assignable. A Python object that merely has the interface's methods is refused.
template <class K>
int PySh_ConvertInterfaceClass(PyObject* obj, VariantArg* out) noexcept {
    switch (PyHost_ConvertInterface<K>(obj, out)) {
    case PyHostConv::accepted:
        return 1;
    case PyHostConv::failed:
        return 0;
    default:
        return PySh_RaiseCantBuildClass(K::name, obj);
    }
}

// Type-level operations of an interface: casts and assignability on a variant; reinterpretation
// is always refused.
template <class K>
using PyShInterfaceTypeLevel = PyHostInterfaceTypeLevel<K>;
