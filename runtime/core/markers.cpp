// Setting the marker entries of a binding type's own dictionary, and reading what was written
// there from the module's own record of it.
#include "runtime/core/markers.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "runtime/base/errors.h"
#include "runtime/base/identifiers.h"

namespace {

// Stores `value` under `key` in the type's own dictionary; false with the error pending.
bool set_marker(PyTypeObject* type, PyObject* key, PyObject* value) noexcept {
    PyObject* dict = type->tp_dict;
    if (dict == nullptr || key == nullptr) {
        PyErr_BadInternalCall();
        return false;
    }
    if (PyDict_SetItem(dict, key, value) < 0) return false;
    // The attribute cache may hold an earlier lookup of this name.
    PyType_Modified(type);
    return true;
}

// What this module wrote on a type as it made it: the host marker (None for a reference type,
// Ellipsis for a value type), the interface sets and the external ancestor. Python code can
// write any of these entries elsewhere or change them: as an attribute of a mutable type, or
// straight into any type's dictionary, which the garbage collector's referents reach, and the
// sets there are ordinary mutable sets. Only what was written here, as the type was made, is
// known to describe a type whose instances own a .NET handle, and what was written then is the
// answer: the dictionary entries are only for Python code to see. An open-addressed table,
// written and read with the interpreter lock held; each type in it, and each type it names, is
// kept alive, so that its address never comes back as another type's.
struct MarkedType {
    PyTypeObject* type;
    PyObject* marker;        // the host marker; null while none was written
    PyTypeObject* ancestor;  // the external ancestor; null while none was written
    // The interface sets: where their members start in g_members, and how many there are (none
    // while a set was not written).
    uint32_t additional_at;
    uint32_t additional_count;
    uint32_t implicit_at;
    uint32_t implicit_count;
};

// The members of every interface set written, one run after another, each holding a reference.
// One array for all, grown by doubling: the module writes a set for most of its types as it
// starts, and an allocation for each would cost more than the writing. A set written again is
// a new run; the old one stays, unread (only the module's own start-up writes sets).
struct InterfaceMembers {
    PyTypeObject** items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

InterfaceMembers g_members;

struct MarkedTypes {
    MarkedType* slots = nullptr;
    size_t mask = 0;  // capacity - 1; the capacity is a power of two, at least twice the count
    size_t count = 0;
};

MarkedTypes g_marked;

// The last type found with nothing written: the same foreign type offered again and again (a
// float where a class is expected, in each overload of a group) is answered without a probe.
// Cleared whenever a type gets an entry (after the lookup that found it absent); a type with an
// entry is never freed, so no freed address can stand here for it. Written under the main
// interpreter only: an interpreter with a lock of its own may probe beside it (its types, none of
// which this module made, are never in the table, which the main interpreter writes only as it
// makes types), and remembers nothing.
std::atomic<const PyTypeObject*> g_last_unmarked{nullptr};

[[gnu::cold, gnu::noinline]] void remember_unmarked(const PyTypeObject* type) noexcept {
    if (!compat::other_interpreter()) g_last_unmarked.store(type, std::memory_order_relaxed);
}

inline size_t slot_of(const PyTypeObject* type, size_t mask) noexcept {
    auto bits = reinterpret_cast<uintptr_t>(type);
    return static_cast<size_t>((bits >> 4) ^ (bits >> 12)) & mask;
}

// What `read` answers from the entry written for the type; an empty answer (null, false) when
// nothing was written. One probe, with the answer read in place.
template <class Read>
inline auto read_written(const PyTypeObject* type, Read read) noexcept -> decltype(read(*g_marked.slots)) {
    if (type == g_last_unmarked.load(std::memory_order_relaxed) || g_marked.slots == nullptr) return {};
    for (size_t i = slot_of(type, g_marked.mask);; i = (i + 1) & g_marked.mask) {
        const MarkedType& entry = g_marked.slots[i];
        if (entry.type == type) return read(entry);
        if (entry.type == nullptr) {
            remember_unmarked(type);
            return {};
        }
    }
}

// The host marker written for the type, null when none was.
inline PyObject* marker_written(const PyTypeObject* type) noexcept {
    return read_written(type, [](const MarkedType& entry) noexcept { return entry.marker; });
}

MarkedType* place_of(MarkedType* slots, size_t mask, const PyTypeObject* type) noexcept {
    size_t i = slot_of(type, mask);
    while (slots[i].type != nullptr && slots[i].type != type) i = (i + 1) & mask;
    return &slots[i];
}

// The type's entry, made (empty) when it has none; null with MemoryError pending. The pointer
// holds until the next entry is made.
MarkedType* entry_to_write(PyTypeObject* type) noexcept {
    auto found = read_written(type, [](const MarkedType& entry) noexcept { return &entry; });
    if (found != nullptr) return const_cast<MarkedType*>(found);
    g_last_unmarked.store(nullptr, std::memory_order_relaxed);  // the lookup above may have remembered this very type
    if (2 * (g_marked.count + 1) > g_marked.mask + 1 || g_marked.slots == nullptr) {
        size_t capacity = g_marked.slots == nullptr ? 1024 : 2 * (g_marked.mask + 1);
        auto* grown = static_cast<MarkedType*>(PyMem_RawCalloc(capacity, sizeof(MarkedType)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        for (size_t i = 0; g_marked.slots != nullptr && i <= g_marked.mask; ++i)
            if (g_marked.slots[i].type != nullptr)
                *place_of(grown, capacity - 1, g_marked.slots[i].type) = g_marked.slots[i];
        PyMem_RawFree(g_marked.slots);
        g_marked.slots = grown;
        g_marked.mask = capacity - 1;
    }
    MarkedType* entry = place_of(g_marked.slots, g_marked.mask, type);
    Py_INCREF(type);
    *entry = {type, nullptr, nullptr, 0, 0, 0, 0};
    ++g_marked.count;
    return entry;
}

// Records the host marker written for the type (marked again, the new kind holds); false with
// MemoryError pending.
bool remember_marked(PyTypeObject* type, PyObject* marker) noexcept {
    MarkedType* entry = entry_to_write(type);
    if (entry == nullptr) return false;
    entry->marker = marker;
    return true;
}

// Room for n more members; false with MemoryError pending.
bool reserve_members(int n) noexcept {
    const uint64_t needed = static_cast<uint64_t>(g_members.count) + static_cast<uint64_t>(n);
    if (needed <= g_members.capacity) return true;
    uint64_t capacity = g_members.capacity == 0 ? 512 : 2 * static_cast<uint64_t>(g_members.capacity);
    while (capacity < needed) capacity *= 2;
    void* grown = capacity > UINT32_MAX ? nullptr : PyMem_RawRealloc(g_members.items, capacity * sizeof(PyTypeObject*));
    if (grown == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    g_members.items = static_cast<PyTypeObject**>(grown);
    g_members.capacity = static_cast<uint32_t>(capacity);
    return true;
}

// Records the additional (else the implicit) interface set written for the type; written again, the new members
// hold. False with the error pending.
bool remember_interfaces(PyTypeObject* type, bool additional, int n, PyTypeObject* const* types) noexcept {
    MarkedType* entry = entry_to_write(type);
    if (entry == nullptr) return false;
    uint32_t& at = additional ? entry->additional_at : entry->implicit_at;
    uint32_t& count = additional ? entry->additional_count : entry->implicit_count;
    if (n == 0) {
        count = 0;
        return true;
    }
    // The module writes both sets of a type with the same members: the second names the first's run.
    const uint32_t other_at = additional ? entry->implicit_at : entry->additional_at;
    const uint32_t other_count = additional ? entry->implicit_count : entry->additional_count;
    if (other_count == static_cast<uint32_t>(n) && std::equal(types, types + n, g_members.items + other_at)) {
        at = other_at;
        count = other_count;
        return true;
    }
    if (!reserve_members(n)) return false;
    const uint32_t start = g_members.count;
    for (int i = 0; i < n; ++i)
        g_members.items[start + i] = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(types[i])));
    g_members.count += static_cast<uint32_t>(n);
    at = start;
    count = static_cast<uint32_t>(n);
    return true;
}

// Whether the interface set written for the type names the interface.
inline bool interfaces_written_contain(const PyTypeObject* type, bool additional,
                                       const PyTypeObject* interface_type) noexcept {
    return read_written(type, [=](const MarkedType& entry) noexcept {
        const uint32_t at = additional ? entry.additional_at : entry.implicit_at;
        const uint32_t count = additional ? entry.additional_count : entry.implicit_count;
        for (uint32_t k = 0; k < count; ++k)
            if (g_members.items[at + k] == interface_type) return true;
        return false;
    });
}

// Which of the two interface sets the module keeps a key names. A key equal to one of them names
// the same dictionary entry, interned or not, and so the same set.
enum class InterfacesKey { other, additional, implicit };

InterfacesKey interfaces_key_of(PyObject* key) noexcept {
    if (key == PyWrpIdMarkattr_AdditionalInterfaces) return InterfacesKey::additional;
    if (key == PyWrpIdMarkattr_ImplicitInterfaces) return InterfacesKey::implicit;
    if (key == nullptr || !PyUnicode_Check(key)) return InterfacesKey::other;
    if (PyUnicode_Compare(key, PyWrpIdMarkattr_AdditionalInterfaces) == 0) return InterfacesKey::additional;
    if (PyUnicode_Compare(key, PyWrpIdMarkattr_ImplicitInterfaces) == 0) return InterfacesKey::implicit;
    return InterfacesKey::other;
}

// Writes a new set of the types under the key in the dictionary. Under one of the two interface
// keys its members are recorded as the answer, and the set is for Python code to read; under any
// other key the set itself is the answer (see dictionary_set_contains).
bool set_ifcs_marker(PyTypeObject* type, PyObject* key, int n, PyTypeObject* const* types) noexcept {
    if (key == nullptr || n < 0) {
        PyErr_BadInternalCall();
        return false;
    }
    PyObject* set = PySet_New(nullptr);
    if (set == nullptr) return false;
    for (int i = 0; i < n; ++i) {
        if (PySet_Add(set, reinterpret_cast<PyObject*>(types[i])) < 0) {
            Py_DECREF(set);
            return false;
        }
    }
    bool ok = set_marker(type, key, set);
    Py_DECREF(set);
    if (!ok) return false;
    const InterfacesKey which = interfaces_key_of(key);
    return which == InterfacesKey::other ||
           remember_interfaces(type, which == InterfacesKey::additional, n, types);
}

bool set_ifcs_marker_v(PyTypeObject* type, PyObject* key, int n, va_list args) noexcept {
    if (n < 0) {
        PyErr_BadInternalCall();
        return false;
    }
    // The module's own sets are small: on the stack, unless one is not. Zeroed, as a call with no
    // types passes the array on unwritten.
    PyTypeObject* local[8] = {};
    auto* types = n <= 8 ? local : static_cast<PyTypeObject**>(PyMem_Malloc(static_cast<size_t>(n) * sizeof(PyTypeObject*)));
    if (types == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    for (int i = 0; i < n; ++i) types[i] = va_arg(args, PyTypeObject*);
    bool ok = set_ifcs_marker(type, key, n, types);
    if (types != local) PyMem_Free(types);
    return ok;
}

// Whether the set under the key in the type's own dictionary (a set or a set subclass) holds the
// interface type, for a key the module keeps no record of. Never raises, and leaves an error
// that was pending as it was.
bool dictionary_set_contains(PyTypeObject* type, PyObject* key, PyTypeObject* interface_type) noexcept {
    PyObject* dict = type->tp_dict;
    if (dict == nullptr || key == nullptr || interface_type == nullptr) return false;
    PyObject *pending_type, *pending_value, *pending_traceback;
    PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
    bool found = false;
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value != nullptr && PySet_Check(value)) {
        // Held: the membership test may run Python code (a member's __eq__) that replaces the entry.
        Py_INCREF(value);
        found = PySet_Contains(value, reinterpret_cast<PyObject*>(interface_type)) == 1;
        Py_DECREF(value);
    }
    PyErr_Clear();
    PyErr_Restore(pending_type, pending_value, pending_traceback);
    return found;
}

// Writes the host marker and records it as this module's.
bool set_host_marker(PyTypeObject* type, PyObject* marker) noexcept {
    return set_marker(type, PyWrpIdMarkattr_BrivexClrHost, marker) && remember_marked(type, marker);
}

// The host marker this module wrote on the object's type, borrowed; null when it wrote none.
PyObject* find_host_marker(PyObject* obj) noexcept {
    return marker_written(Py_TYPE(obj));
}

}  // namespace

extern "C" {

bool fn_set_obj_type_host_markattr(PyTypeObject* type) {
    return set_host_marker(type, Py_None);
}

bool fn_set_stc_type_host_markattr(PyTypeObject* type) {
    return set_host_marker(type, Py_Ellipsis);
}

// The host marker readers honour the marker only on a type this module marked (above), never
// where Python code put it: what such an object holds where a wrapper keeps its handle is no
// .NET handle.
bool fn_is_refobj_has_host_markattr(PyObject* obj) {
    return find_host_marker(obj) == Py_None;
}

bool fn_is_instance_has_host_markattr(PyObject* obj, int* kind) {
    PyObject* value = find_host_marker(obj);
    if (value == Py_None) {
        *kind = 0;
        return true;
    }
    if (value == Py_Ellipsis) {
        *kind = 1;
        return true;
    }
    return false;
}

bool fn_set_castable_type_markattr(PyTypeObject* type, PyObject* value) {
    return set_marker(type, PyWrpIdMarkattr_BrivexClrCastableObj, value);
}

bool fn_set_additional_ifcs_markattr(PyTypeObject* type, int n, ...) {
    va_list args;
    va_start(args, n);
    bool ok = set_ifcs_marker_v(type, PyWrpIdMarkattr_AdditionalInterfaces, n, args);
    va_end(args);
    return ok;
}

bool fn_set_implicit_ifcs_markattr(PyTypeObject* type, int n, ...) {
    va_list args;
    va_start(args, n);
    bool ok = set_ifcs_marker_v(type, PyWrpIdMarkattr_ImplicitInterfaces, n, args);
    va_end(args);
    return ok;
}

bool fn_set_any_ifcs_markattr(PyTypeObject* type, PyObject* key, int n, PyTypeObject** types) {
    return set_ifcs_marker(type, key, n, types);
}

// The interface readers answer from the sets recorded above, never from the dictionary's.
bool fn_contains_additional_ifc_markattr(PyObject* obj, PyTypeObject* interface_type) {
    return interfaces_written_contain(Py_TYPE(obj), true, interface_type);
}

bool fn_contains_implicit_ifc_markattr(PyTypeObject* type, PyTypeObject* interface_type) {
    return interfaces_written_contain(type, false, interface_type);
}

// Under one of the two interface keys, as its reader above; under any other key, from the set the
// dictionary holds now.
bool fn_contains_any_ifc_markattr(PyTypeObject* type, PyObject* key, PyTypeObject* interface_type) {
    switch (interfaces_key_of(key)) {
    case InterfacesKey::additional: return interfaces_written_contain(type, true, interface_type);
    case InterfacesKey::implicit: return interfaces_written_contain(type, false, interface_type);
    case InterfacesKey::other: break;
    }
    return dictionary_set_contains(type, key, interface_type);
}

bool fn_set_external_ancestor_markattr(PyTypeObject* type, PyTypeObject* ancestor) {
    if (!set_marker(type, PyWrpIdMarkattr_ExternalAncestor, reinterpret_cast<PyObject*>(ancestor))) return false;
    MarkedType* entry = entry_to_write(type);
    if (entry == nullptr) return false;
    PyTypeObject* replaced = entry->ancestor;
    entry->ancestor = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(ancestor)));
    Py_XDECREF(reinterpret_cast<PyObject*>(replaced));
    return true;
}

bool fn_has_external_ancestor_markattr(PyObject* obj, PyTypeObject* ancestor) {
    return ancestor != nullptr &&
           read_written(Py_TYPE(obj), [=](const MarkedType& entry) noexcept { return entry.ancestor == ancestor; });
}

}  // extern "C"

bool PySh_MarkBindingType(PyTypeObject* type, int interface_count, PyTypeObject* const* interfaces) {
    if (interface_count > 0) {
        PyTypeObject** members = const_cast<PyTypeObject**>(interfaces);
        if (!fn_set_any_ifcs_markattr(type, PyWrpIdMarkattr_AdditionalInterfaces, interface_count, members)) {
            PyShlErr_TypeInitializationInternalError(-1017, type->tp_name);
            return false;
        }
        if (!fn_set_any_ifcs_markattr(type, PyWrpIdMarkattr_ImplicitInterfaces, interface_count, members)) {
            PyShlErr_TypeInitializationInternalError(-1018, type->tp_name);
            return false;
        }
    }
    if (!fn_set_obj_type_host_markattr(type)) {
        PyShlErr_TypeInitializationInternalError(-1016, type->tp_name);
        return false;
    }
    if (!fn_set_castable_type_markattr(type, Py_None)) {
        PyShlErr_TypeInitializationInternalError(-1021, type->tp_name);
        return false;
    }
    return true;
}
