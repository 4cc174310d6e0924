// Argument-count checks and index converters used by the generated bindings.
#include "runtime/core/arg_helpers.h"

namespace {

[[gnu::cold, gnu::noinline]] void raise_args_count(Py_ssize_t given, const char* name, Py_ssize_t min,
                                                   Py_ssize_t max) noexcept {
    // Reports the limit that was broken: with min 1 and max 3, 0 given reads "at least 1 argument"
    // and 5 given "at most 3 arguments".
    Py_ssize_t bound = given < min ? min : max;
    PyErr_Format(PyExc_TypeError, "%.150s%s takes %s %zd argument%s (%zd given)", name != nullptr ? name : "function",
                 name != nullptr ? "()" : "",
                 min == max     ? "exactly"
                 : given < min ? "at least"
                               : "at most",
                 bound, bound == 1 ? "" : "s", given);
}

[[gnu::cold, gnu::noinline]] void raise_not_integer(PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "argument should be integer or None, not '%.200s'", Py_TYPE(obj)->tp_name);
}

}  // namespace

extern "C" {

// True means a TypeError is pending, the opposite sense to the converters below, which return 1 on
// success.
bool fn_check_args_count_out_of_range(Py_ssize_t given, const char* name, Py_ssize_t min, Py_ssize_t max) {
    if (min <= given && given <= max) return false;
    raise_args_count(given, name, min, max);
    return true;
}

int fn_conv_py_obj_to_ssize_t(PyObject* obj, Py_ssize_t* out) {
    // Anything with __index__ passes, bool included; a float has none and is refused, not
    // truncated.
    if (!PyIndex_Check(obj)) {
        raise_not_integer(obj);
        return 0;
    }
    Py_ssize_t value = PyNumber_AsSsize_t(obj, PyExc_OverflowError);
    // -1 is also a valid index, so only a pending exception marks failure; *out then stays
    // untouched.
    if (value == -1 && PyErr_Occurred()) return 0;
    *out = value;
    return 1;
}

int fn_conv_py_optional_to_ssize_t(PyObject* args, Py_ssize_t* out) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) {
        PyErr_BadInternalCall();
        return 0;
    }
    PyObject* item = PyTuple_GET_ITEM(args, 0);
    // None succeeds without writing *out, so the caller must store its default there beforehand.
    if (item == Py_None) return 1;
    return fn_conv_py_obj_to_ssize_t(item, out);
}

}  // extern "C"
