// Descriptor types for static members and type-level operations, and their method objects.
#pragma once
#include "runtime/compat.h"

extern "C" {
extern PyTypeObject _FieldDescrType;
extern PyTypeObject _MixMethodDescrType;
extern PyTypeObject _InstanceMethodDescrType;
extern PyTypeObject _StaticMethodDescrType;
extern PyTypeObject _MethodObjectType;

PyObject* PyShDescr_NewStaticField(PyTypeObject* owner, PyGetSetDef* def);
PyObject* PyShDescr_NewInstanceMethod(PyTypeObject* owner, PyMethodDef* def);
PyObject* PyShDescr_NewStaticMethod(PyTypeObject* owner, PyMethodDef* def);
PyObject* PyShDescr_NewMixedMethod(PyTypeObject* owner, PyMethodDef* class_def, PyMethodDef* instance_def);
PyObject* PyShCMethod_New(PyTypeObject* owner, PyMethodDef* def, PyObject* self);
}

// Readies the three descriptor-side types that belong to no module; 0 or -1 with an error.
int PyShDescr_ReadyPrivateTypes();
