// The forms of a generated call, written once. Generated code describes each overload by a record
// (its argument locals, its keywords, its parameters' converters, and `call`, which hands the
// locals to .NET and turns the outcome into the result); these templates make from one record
// every form the dispatch needs: the parse that words errors, the vectorcall form, the reporting
// form and the quiet attempt inside a group. Property accessors and results share the epilogues
// below. Everything here is inlined into the generated function that names it, so a generated
// call costs what a hand-written one would.
//
// An overload record:
//     struct R {
//         double a0 = 0;                              // one local per parameter, in order
//         using Self = R;
//         using Params = PySh_Params<PySh_Param<&Self::a0, convert, fit, at_once, refuse, glance[, early]>, ...>;
//         static const PyShKeywords<N>& keywords() noexcept;   // only when it has parameters
//         PyObject* call(PyObject* self) noexcept;    // constructors: int, as tp_init answers
//     };
#pragma once
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include "families/class_family.h"
#include "interop/held_items.h"

#define PYSH_INLINE __attribute__((always_inline)) inline

// ---------------------------------------------------------------------------------------------
// Results: .NET has answered (its exception, if any, pending); the answer as a new reference.

// An object .NET made as a Python object itself; none (nullptr) is None.
PYSH_INLINE PyObject* PySh_ObjectResult(PyObject* r) noexcept {
    if (PyErr_Occurred() != nullptr) {
        Py_XDECREF(r);
        return nullptr;
    }
    if (r == nullptr) Py_RETURN_NONE;
    return r;
}

// A plain value: a number, a bool, a char, an enumeration's value.
template <auto ToPython, class T>
PYSH_INLINE PyObject* PySh_ValueResult(T r) noexcept {
    if (PyErr_Occurred() != nullptr) return nullptr;
    return ToPython(r);
}

// A handle of a .NET object, released when it comes with an error.
template <auto ToPython>
PYSH_INLINE PyObject* PySh_HandleResult(void* r) noexcept {
    if (PyErr_Occurred() != nullptr) {
        PySh_DropOnError(r);
        return nullptr;
    }
    return ToPython(r);
}

// A handle wrapped as exactly `Type`, whatever its run-time .NET type.
template <PyTypeObject* Type>
PyObject* PySh_ObjectOfType(void* handle) noexcept {
    return fn_conv_clr_clsobj_to_py_clsobj(handle, Type);
}

// What a constructor answers tp_init.
PYSH_INLINE int PySh_Constructed(PyObject* self, void* handle) noexcept {
    PySh_StoreHandle(self, handle);
    return PyErr_Occurred() != nullptr ? -1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Where a converter writes: the local, or the first byte of a local that is an array.
template <class T>
PYSH_INLINE T* PySh_Target(T& local) noexcept {
    return &local;
}
template <class T, std::size_t N>
PYSH_INLINE T* PySh_Target(T (&local)[N]) noexcept {
    return local;
}

// A property setter: deletion refused, `value` converted into `local` by `Convert`, then `set`
// hands it to .NET.
template <auto Convert, class T, class Set>
PYSH_INLINE int PySh_SetProperty(PyObject* value, const char* name, T& local, Set set) noexcept {
    if (value == nullptr) return PySh_RefuseDelete(name);
    if (!Convert(value, PySh_Target(local))) return -1;
    PyHost_CallNet<std::is_same_v<T, PyHostCallArg>>(&local, [&]() noexcept {
        set();
        return 0;
    });
    return PyErr_Occurred() != nullptr ? -1 : 0;
}

// Whether a member pointer names an argument record that may hand .NET a Python value to walk.
template <class M>
struct PySh_IsWalkArg : std::false_type {};
template <class O>
struct PySh_IsWalkArg<PyHostCallArg O::*> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// One parameter: the record's local it converts into, its converter, the quiet form (nullptr: the
// converter made quiet), the test of what the converter refuses at once and what then refuses it
// (refusals.h; nullptr: none, the converter), and whether the quiet form decides at a glance,
// from the object's type and value alone.
template <auto Member, auto Convert, auto Fit = nullptr, auto AtOnce = nullptr, auto Refuse = nullptr,
          bool AtAGlance = false, bool Early = false>
struct PySh_Param {
    static constexpr bool at_a_glance = AtAGlance;
    // Whether the local is an argument record that may hand .NET a Python value to walk.
    static constexpr bool walks = PySh_IsWalkArg<decltype(Member)>::value;
    static_assert(!Early || !std::is_same_v<decltype(AtOnce), std::nullptr_t>, "an early test needs a test");

    // Early: what the converter refuses at once is refused before any parameter's quiet form runs.
    static PYSH_INLINE bool refused_early(PyObject* obj) noexcept {
        if constexpr (Early)
            return AtOnce(obj);
        else
            return false;
    }

    template <class O>
    static PYSH_INLINE auto* target(O& o) noexcept {
        return PySh_Target(o.*Member);
    }
    static constexpr auto converter() noexcept {
        return Convert;
    }
    template <class O>
    static PYSH_INLINE int convert(PyObject* obj, O& o) noexcept {
        return Convert(obj, target(o));
    }
    template <class O>
    static PYSH_INLINE int fit(PyObject* obj, O& o) noexcept {
        if constexpr (std::is_same_v<decltype(Fit), std::nullptr_t>)
            return PySh_Quietly<Convert>(obj, target(o));
        else
            return Fit(obj, target(o));
    }
    // The converter in a reporting form: a refusal made at once is taken as text.
    template <class O>
    static PYSH_INLINE int report(PyObject* obj, O& o) noexcept {
        if constexpr (std::is_same_v<decltype(AtOnce), std::nullptr_t>)
            return Convert(obj, target(o));
        else if constexpr (std::is_same_v<decltype(Refuse), std::nullptr_t>)
            return PySh_ReportConverting<Convert, AtOnce>(obj, target(o));
        else
            return PySh_ReportConverting<Convert, AtOnce, Refuse>(obj, target(o));
    }
};

template <class... P>
struct PySh_Params {};

// "O&" once per parameter: the parse's format.
template <std::size_t N>
struct PySh_ConverterFormat {
    char text[2 * N + 1] = {};
    constexpr PySh_ConverterFormat() {
        for (std::size_t i = 0; i < N; ++i) {
            text[2 * i] = 'O';
            text[2 * i + 1] = '&';
        }
    }
};

// What the vectorcall form does when the arguments do not match the parameters, or a converter
// refused one. The one form of a method or constructor hands the call to its parse, which words
// the error (a converter's own error passes through); an overload's reporting form answers its
// group with a sentinel.
template <PyCFunctionWithKeywords Parsing>
struct PySh_ByParsing {
    static PyObject* mismatched(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        return PySh_CallParsing(self, args, nargs, kwnames, Parsing);
    }
    static PYSH_INLINE PyObject* refused(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) noexcept {
        return PySh_Refused(self, args, nargs, kwnames, Parsing);
    }
};
template <initproc Parsing>
struct PySh_InitByParsing {
    static int mismatched(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        return PySh_InitParsing(self, args, nargs, kwnames, Parsing);
    }
    static PYSH_INLINE int refused(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        return PySh_InitRefused(self, args, nargs, kwnames, Parsing);
    }
};
struct PySh_Reporting {
    static PYSH_INLINE PyObject* mismatched(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
        return PySh_NotMatched;
    }
    static PYSH_INLINE PyObject* refused(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
        return PySh_NotParsed;
    }
};
struct PySh_InitReporting {
    static PYSH_INLINE int mismatched(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
        return 2;
    }
    static PYSH_INLINE int refused(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
        return 1;
    }
};

// One call to a group, as its overloads are tried in turn.
struct PyShCall {
    PyObject* self;
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;
    Py_ssize_t given;              // arguments given, positional and by keyword
    signed char interned = -1;     // every keyword given is an interned str (-1: not known yet)

    PYSH_INLINE PyShCall(PyObject* self_, PyObject* const* args_, Py_ssize_t nargs_, PyObject* kwnames_) noexcept
        : self(self_), args(args_), nargs(nargs_), kwnames(kwnames_), given(PySh_GivenCount(nargs_, kwnames_)) {}
};

template <class O, class Params = typename O::Params>
struct PySh_Overload;

template <class O, class... P>
struct PySh_Overload<O, PySh_Params<P...>> {
    using Result = decltype(std::declval<O&>().call(nullptr));
    static constexpr std::size_t N = sizeof...(P);
    static constexpr bool kWalks = (P::walks || ... || false);

    // The call into .NET, under a frame of the module's own where none is current and an argument
    // may be walked (held_items.h).
    static PYSH_INLINE Result call(O& o, PyObject* self) noexcept {
        return PyHost_CallNet<kWalks>(&o, [&]() noexcept { return o.call(self); });
    }

    // The parse: PyArg_ParseTupleAndKeywords with the converters, so that every error reads as
    // the interpreter's own; `not_parsed` when it fails (its error pending). The keywords it is
    // given are its own (PySh_InitOwningKeywords).
    static Result parse(PyObject* self, PyObject* args, PyObject* kwds, Result not_parsed) noexcept {
        O o;
        if (!parse_into(o, args, kwds)) return not_parsed;
        return call(o, self);
    }

    // The vectorcall form: match, convert in parameter order (Reporting: the reporting
    // converters), call; `Fallback` answers a mismatch or a refusal.
    template <bool Reporting, class Fallback>
    static PYSH_INLINE Result vectorcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) noexcept {
        if constexpr (N == 0) {
            if (!PySh_MatchNothing(nargs, kwnames)) return Fallback::mismatched(self, args, nargs, kwnames);
            O o;
            return call(o, self);
        } else {
            PyObject* v[N];
            if (!O::keywords().match(args, nargs, kwnames, v)) return Fallback::mismatched(self, args, nargs, kwnames);
            O o;
            if (!convert_all<Reporting>(o, v, std::index_sequence_for<P...>{}))
                return Fallback::refused(self, args, nargs, kwnames);
            return call(o, self);
        }
    }

    // The reporting form, which a group asks for the overload's message when none took the
    // arguments: the converters' own errors, in parameter order; PySh_NotMatched (constructors 2)
    // when the arguments do not match the parameters, and the parse then words the error.
    static Result reporting(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        using Fallback = std::conditional_t<std::is_same_v<Result, int>, PySh_InitReporting, PySh_Reporting>;
        return vectorcall<true, Fallback>(self, args, nargs, kwnames);
    }

    // The quiet attempt inside a group: true, with the call's outcome in *result, when the
    // arguments match and the quiet converters take them; false with no error pending otherwise.
    static PYSH_INLINE bool attempt(PyShCall& c, Result* result) noexcept {
        if (c.given != static_cast<Py_ssize_t>(N)) return false;
        if constexpr (N == 0) {
            O o;
            *result = call(o, c.self);
            return true;
        } else {
            PyObject* v[N];
            if (!O::keywords().match(c.args, c.nargs, c.kwnames, v, &c.interned)) return false;
            O o;
            if (!fit_all(o, v, std::index_sequence_for<P...>{})) return false;
            *result = call(o, c.self);
            return true;
        }
    }

private:
    static bool parse_into(O& o, PyObject* args, PyObject* kwds) noexcept {
        static constexpr PySh_ConverterFormat<N> format;
        char** kw;
        if constexpr (N == 0) {
            static const char* const none[] = {nullptr};
            kw = const_cast<char**>(none);
        } else {
            kw = const_cast<char**>(O::keywords().texts());
        }
        // The converters and their targets, interleaved, as the parse takes them.
        return std::apply(
            [&](auto... pairs) { return PyArg_ParseTupleAndKeywords(args, kwds, format.text, kw, pairs...) != 0; },
            std::tuple_cat(std::make_tuple(P::converter(), P::target(o))...));
    }

    template <bool Reporting, std::size_t... I>
    static PYSH_INLINE bool convert_all(O& o, PyObject* const* v, std::index_sequence<I...>) noexcept {
        if constexpr (Reporting)
            return (P::report(v[I], o) && ...);
        else
            return (P::convert(v[I], o) && ...);
    }

    // Whether an overload fits does not depend on the order its arguments are tested in: the
    // parameters whose quiet form decides at a glance go first, so that a refused overload seldom
    // reaches a test that asks Python or .NET; before them, the tests of what an early parameter
    // refuses at once.
    template <std::size_t... I>
    static PYSH_INLINE bool fit_all(O& o, PyObject* const* v, std::index_sequence<I...>) noexcept {
        return (!P::refused_early(v[I]) && ...) && ((!P::at_a_glance || P::fit(v[I], o)) && ...) &&
               ((P::at_a_glance || P::fit(v[I], o)) && ...);
    }
};
