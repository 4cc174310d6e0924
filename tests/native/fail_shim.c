/* Fails one C-API call of the interpreter, so that tests can reach the import's failure paths.
 *
 * Preloaded (LD_PRELOAD) into a fresh interpreter, it stands in front of PyModule_AddObject,
 * PyType_Ready and PyUnicode_InternFromString. BRIVEX_FAIL_CALL="<function>:<name>" names the
 * call to fail: PyModule_AddObject with that attribute name, PyType_Ready of the type with that
 * tp_name, or PyUnicode_InternFromString of that text. That call raises RuntimeError "injected
 * failure of <function>(<name>)" and answers -1 (null) without doing anything; every other call
 * goes to the interpreter. Built once, without the headers of any one
 * interpreter, so the same library serves every supported version. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void PyObject;

/* The head of a type object, as every supported release build lays it out: the variable-size
 * object header, then tp_name. */
struct type_head {
    long refcnt;
    void* type;
    long size;
    const char* tp_name;
};

/* True when the variable names this function and this name. */
static int chosen(const char* function, const char* name) {
    const char* wanted = getenv("BRIVEX_FAIL_CALL");
    size_t length = strlen(function);
    if (wanted == NULL || name == NULL) return 0;
    return strncmp(wanted, function, length) == 0 && wanted[length] == ':' && strcmp(wanted + length + 1, name) == 0;
}

static int fail(const char* function, const char* name) {
    void (*set_string)(PyObject*, const char*) = (void (*)(PyObject*, const char*))dlsym(RTLD_DEFAULT, "PyErr_SetString");
    PyObject** runtime_error = (PyObject**)dlsym(RTLD_DEFAULT, "PyExc_RuntimeError");
    char text[512];
    snprintf(text, sizeof text, "injected failure of %s(%s)", function, name);
    set_string(*runtime_error, text);
    return -1;
}

int PyModule_AddObject(PyObject* module, const char* name, PyObject* value) {
    static int (*next)(PyObject*, const char*, PyObject*);
    if (chosen("PyModule_AddObject", name)) return fail("PyModule_AddObject", name);
    if (next == NULL) next = (int (*)(PyObject*, const char*, PyObject*))dlsym(RTLD_NEXT, "PyModule_AddObject");
    return next(module, name, value);
}

int PyType_Ready(PyObject* type) {
    static int (*next)(PyObject*);
    const char* name = ((const struct type_head*)type)->tp_name;
    if (chosen("PyType_Ready", name)) return fail("PyType_Ready", name);
    if (next == NULL) next = (int (*)(PyObject*))dlsym(RTLD_NEXT, "PyType_Ready");
    return next(type);
}

PyObject* PyUnicode_InternFromString(const char* text) {
    static PyObject* (*next)(const char*);
    if (chosen("PyUnicode_InternFromString", text)) {
        fail("PyUnicode_InternFromString", text);
        return NULL;
    }
    if (next == NULL) next = (PyObject * (*)(const char*)) dlsym(RTLD_NEXT, "PyUnicode_InternFromString");
    return next(text);
}
