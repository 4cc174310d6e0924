// Which Python type stands for a .NET run-time type: the name registry and its identifier caches.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/abi/records.h"
#include "runtime/compat.h"

// Process-wide. The name map is filled by the module builders during the import and read without
// a lock afterwards; each identifier cache has its own mutex, held for one find or insert only.
// Type pointers are borrowed: every registered type is a static type that lives with the module.
class PyWrpTypesMap {
public:
    static PyWrpTypesMap* get_instance() noexcept;

    // Registers (or replaces) the type under the .NET full type name. False with a MemoryError
    // pending when the map cannot grow.
    bool add(std::u16string const& name, PyTypeObject* type) noexcept;
    bool find(std::u16string const& name, PyTypeObject*& out) const noexcept;

    // The cache of found types, by .NET type identifier.
    void add(long id, PyTypeObject* type) noexcept;
    bool find(long id, PyTypeObject*& out) noexcept;

    // The cache of answers by type identifier, misses (null) included.
    void add_weak(long id, PyTypeObject* type) noexcept;
    bool find_weak(long id, PyTypeObject*& out) noexcept;

    // Room for `count` names and identifiers; the weak cache is left alone.
    void reserve(int count) noexcept;

    PyWrpTypesMap(const PyWrpTypesMap&) = delete;
    PyWrpTypesMap& operator=(const PyWrpTypesMap&) = delete;

private:
    PyWrpTypesMap();
    ~PyWrpTypesMap() = default;

    std::unordered_map<std::u16string, PyTypeObject*> names_;
    std::unordered_map<long, PyTypeObject*> ids_;
    std::unordered_map<long, PyTypeObject*> weak_ids_;
    std::mutex ids_mutex_;
    std::mutex weak_ids_mutex_;
};

extern "C" {

// The Python type registered for the handle's run-time .NET type, or null. A null with an error
// pending means .NET failed to name the type; a plain null means no binding is registered.
PyTypeObject* get_py_type_object_by_obj(void* handle, long type_id) noexcept;
// The same for a result record, with misses remembered per type identifier.
PyTypeObject* get_py_type_weak_object_by_arg(PyObjectOutArg const& arg) noexcept;

// Callbacks through which .NET asks for a handle to be wrapped in its registered type. Both take
// the handle over in every outcome.
PyObject* fn_write_py_tpo(void* handle, long type_id) noexcept;
int fn_try_write_py_tpo(void* handle, long type_id, PyObject** out) noexcept;

}  // extern "C"
