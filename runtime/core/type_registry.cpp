// The registry of Python types by .NET type, its two identifier caches, and the wrapping callbacks.
#include "runtime/core/type_registry.h"

#include <memory>
#include <new>

#include "runtime/core/clr_object.h"
#include "runtime/core/exchange_host.h"

PyWrpTypesMap::PyWrpTypesMap() {
    names_.max_load_factor(1.0f);
    ids_.max_load_factor(1.0f);
    weak_ids_.max_load_factor(1.0f);
}

// Out of line, so that the product and the stand-in never share one instance by accident.
PyWrpTypesMap* PyWrpTypesMap::get_instance() noexcept {
    static PyWrpTypesMap instance;
    return &instance;
}

bool PyWrpTypesMap::add(std::u16string const& name, PyTypeObject* type) noexcept {
    try {
        names_.insert_or_assign(name, type);
        return true;
    } catch (...) {
        PyErr_NoMemory();
        return false;
    }
}

bool PyWrpTypesMap::find(std::u16string const& name, PyTypeObject*& out) const noexcept {
    auto it = names_.find(name);
    if (it == names_.end()) return false;
    out = it->second;
    return true;
}

// A cache that cannot grow just stays as it is: the next lookup asks .NET again.
void PyWrpTypesMap::add(long id, PyTypeObject* type) noexcept {
    std::lock_guard<std::mutex> lock(ids_mutex_);
    try {
        ids_.insert_or_assign(id, type);
    } catch (...) {
    }
}

bool PyWrpTypesMap::find(long id, PyTypeObject*& out) noexcept {
    std::lock_guard<std::mutex> lock(ids_mutex_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return false;
    out = it->second;
    return true;
}

void PyWrpTypesMap::add_weak(long id, PyTypeObject* type) noexcept {
    std::lock_guard<std::mutex> lock(weak_ids_mutex_);
    try {
        weak_ids_.insert_or_assign(id, type);
    } catch (...) {
    }
}

bool PyWrpTypesMap::find_weak(long id, PyTypeObject*& out) noexcept {
    std::lock_guard<std::mutex> lock(weak_ids_mutex_);
    auto it = weak_ids_.find(id);
    if (it == weak_ids_.end()) return false;
    out = it->second;
    return true;
}

namespace {

template <typename Map>
void reserve_map(Map& map, std::size_t count) {
    if (static_cast<double>(map.bucket_count()) * map.max_load_factor() < static_cast<double>(count))
        map.reserve(count);
}

}  // namespace

// Only a hint: when the room cannot be had, the maps grow on demand instead.
void PyWrpTypesMap::reserve(int count) noexcept {
    if (count <= 0) return;
    try {
        reserve_map(names_, static_cast<std::size_t>(count));
        std::lock_guard<std::mutex> lock(ids_mutex_);
        reserve_map(ids_, static_cast<std::size_t>(count));
    } catch (...) {
    }
}

namespace {

// Outcome of asking .NET for a handle's run-time type and looking its name up.
enum class NameLookup { found, unregistered, failed };

// The .NET call is made with no registry mutex held. `failed` leaves the .NET error pending.
NameLookup lookup_by_type_name(PyWrpTypesMap* map, void* handle, PyTypeObject*& out) noexcept {
    std::unique_ptr<std::u16string> name(static_cast<std::u16string*>(ExchangeHost::get_instance()->get_type_name(handle)));
    if (!name) return PyErr_Occurred() ? NameLookup::failed : NameLookup::unregistered;
    return map->find(*name, out) ? NameLookup::found : NameLookup::unregistered;
}

// Releases a handle that no Python object will own, keeping the error already pending (if any)
// as the one the caller reports.
void release_unwrapped(void* handle) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    ExchangeHost::get_instance()->free_instance(handle);
    PyErr_Restore(type, value, traceback);
}

[[gnu::cold, gnu::noinline]] void release_and_raise_unknown_wrapper(void* handle) noexcept {
    ExchangeHost::get_instance()->free_instance(handle);
    PyErr_SetString(PyExc_TypeError, "unknown wrapper type");
}

}  // namespace

extern "C" {

PyTypeObject* get_py_type_object_by_obj(void* handle, long type_id) noexcept {
    PyWrpTypesMap* map = PyWrpTypesMap::get_instance();
    PyTypeObject* type = nullptr;
    // Identifier 0 stands for "not known" (a caller that has only the handle): it is looked up
    // by name every time and never cached, or every such object would get the first one's type.
    if (type_id != 0 && map->find(type_id, type)) return type;
    // A miss is not remembered: the next lookup for this identifier asks .NET again.
    if (lookup_by_type_name(map, handle, type) != NameLookup::found) return nullptr;
    if (type_id != 0) map->add(type_id, type);
    return type;
}

PyTypeObject* get_py_type_weak_object_by_arg(PyObjectOutArg const& arg) noexcept {
    PyWrpTypesMap* map = PyWrpTypesMap::get_instance();
    PyTypeObject* type = nullptr;
    if (map->find_weak(arg.type_id, type)) return type;
    NameLookup found = lookup_by_type_name(map, arg.handle, type);
    if (found == NameLookup::failed) return nullptr;  // not an answer: never cached
    if (found == NameLookup::unregistered) type = nullptr;
    map->add_weak(arg.type_id, type);
    return type;
}

PyObject* fn_write_py_tpo(void* handle, long type_id) noexcept {
    PyTypeObject* type = get_py_type_object_by_obj(handle, type_id);
    if (type != nullptr) return fn_py_clr_type_generic_new(handle, type);
    if (PyErr_Occurred()) {
        release_unwrapped(handle);
        return nullptr;
    }
    release_and_raise_unknown_wrapper(handle);
    return nullptr;
}

int fn_try_write_py_tpo(void* handle, long type_id, PyObject** out) noexcept {
    PyTypeObject* type = get_py_type_object_by_obj(handle, type_id);
    if (type != nullptr) {
        PyObject* obj = fn_py_clr_type_generic_new(handle, type);
        *out = obj;
        return obj != nullptr ? 1 : -1;
    }
    if (PyErr_Occurred()) {
        release_unwrapped(handle);
        *out = nullptr;
        return -1;
    }
    // .NET takes another route for the value. A release that raised is reported as a failure,
    // never left pending behind a 0.
    ExchangeHost::get_instance()->free_instance(handle);
    if (PyErr_Occurred()) {
        *out = nullptr;
        return -1;
    }
    return 0;
}

}  // extern "C"
