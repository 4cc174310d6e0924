// Marker entries in a binding type's own dictionary, by which the runtime recognises its types.
// The readers of the markers the module writes answer from what the setters wrote as the type was
// made (kept by the module), never from what the dictionary holds now: that is for Python code to
// read. An interface set under any other key is the caller's own, and is read from the dictionary.
#pragma once
#include "runtime/compat.h"

extern "C" {
bool fn_set_obj_type_host_markattr(PyTypeObject* type);
bool fn_set_stc_type_host_markattr(PyTypeObject* type);
bool fn_is_refobj_has_host_markattr(PyObject* obj);
bool fn_is_instance_has_host_markattr(PyObject* obj, int* kind);
bool fn_set_castable_type_markattr(PyTypeObject* type, PyObject* value);
bool fn_set_additional_ifcs_markattr(PyTypeObject* type, int n, ...);
bool fn_set_implicit_ifcs_markattr(PyTypeObject* type, int n, ...);
bool fn_set_any_ifcs_markattr(PyTypeObject* type, PyObject* key, int n, PyTypeObject** types);
bool fn_contains_additional_ifc_markattr(PyObject* obj, PyTypeObject* interface_type);
bool fn_contains_implicit_ifc_markattr(PyTypeObject* type, PyTypeObject* interface_type);
bool fn_contains_any_ifc_markattr(PyTypeObject* type, PyObject* key, PyTypeObject* interface_type);
bool fn_set_external_ancestor_markattr(PyTypeObject* type, PyTypeObject* ancestor);
bool fn_has_external_ancestor_markattr(PyObject* obj, PyTypeObject* ancestor);
}

// Writes the markers every binding type of a module builder carries, in their fixed order:
// both interface sets (when there are interfaces), the host marker and the castable marker.
// False with the builder's ImportError raised (-1017, -1018, -1016 or -1021).
bool PySh_MarkBindingType(PyTypeObject* type, int interface_count, PyTypeObject* const* interfaces);
