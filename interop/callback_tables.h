// The tables of callbacks handed to .NET, each slot with its walk guard, and the one list of the slots that run without it.
#pragma once
#include <cstddef>

#include "interop/held_items.h"

// The tables handed to .NET: the nine sub-tables of the static table by their position, then the
// object-API table, the callbacks start-up registers one by one, and the generic table (a slot
// there is the position of an element's reader table).
enum PyHostTableId : int {
    kPyHostReadTable,
    kPyHostWriteTable,
    kPyHostBufferTable,
    kPyHostTypeObjectTable,
    kPyHostIteratorTable,
    kPyHostCollectionTable,
    kPyHostObjectListTable,
    kPyHostObjectSequenceTable,
    kPyHostRawIoTable,
    kPyHostObjectApiTable,
    kPyHostStartUpTable,
    kPyHostGenericTable,
};

// The callbacks start-up registers one by one (module/host_start.cpp), in this order.
enum PyHostStartUpSlot : int {
    kPyHostExceptionSlot,
    kPyHostCatchAndClearSlot,
    kPyHostU16BufferSlot,
    kPyHostStrSlot,
    kPyHostUnraisableStrSlot,
    kPyHostBytesSlot,
    kPyHostStartUpSlots,
};

struct PyHostUnguardedSlot {
    int table;
    int slot;
    const char* reason;
};

// Every callback .NET may call in the middle of a walk runs inside it (InsideWalk), as Python code
// it runs could otherwise let go of the list being walked: a subclass's method, a tzinfo's
// utcoffset, __index__, __eq__, a stream's methods, the import of a module a value needs first, a
// finalizer of what it drops, or (up to 3.11) a collection that allocating a tracked object starts.
// These slots alone run no Python code at all, and are handed to .NET as they are:
inline constexpr PyHostUnguardedSlot kPyHostUnguardedSlots[] = {
    {kPyHostReadTable, 0, "reads the characters of a str in place"},
    {kPyHostWriteTable, 1, "answers True or False"},
    {kPyHostWriteTable, 2, "makes an int, which the collector does not track"},
    {kPyHostWriteTable, 3, "makes an int, which the collector does not track"},
    {kPyHostWriteTable, 4, "makes an int, which the collector does not track"},
    {kPyHostWriteTable, 5, "makes an int, which the collector does not track"},
    {kPyHostWriteTable, 6, "makes a float, which the collector does not track"},
    {kPyHostWriteTable, 0, "wraps a .NET object in a type of the module's own, which the collector does not track"},
    {kPyHostTypeObjectTable, 0, "wraps a .NET object in a type of the module's own, which the collector does not track"},
    {kPyHostObjectListTable, 8, "wraps a .NET list in a type of the module's own, which the collector does not track"},
    {kPyHostObjectListTable, 9, "wraps a .NET list in a type of the module's own, which the collector does not track"},
    {kPyHostObjectListTable, 10, "wraps a .NET array in a type of the module's own, which the collector does not track"},
    {kPyHostBufferTable, 0, "answers a size"},
    {kPyHostBufferTable, 1, "zeroes a buffer record"},
    {kPyHostCollectionTable, 1, "reads the size of a list"},
    {kPyHostObjectListTable, 7, "stores an item into the array of a list being made"},
    {kPyHostObjectApiTable, 0, "answers None"},
    {kPyHostObjectApiTable, 1, "takes a reference"},
    {kPyHostStartUpTable, kPyHostU16BufferSlot, "copies UTF-16 text into a buffer of its own"},
    // A failure of these only sets its error: up to 3.11 the error object is made later, when it
    // is read; from 3.12 on, a collection an allocation calls for runs later, in the interpreter's
    // loop.
    {kPyHostStartUpTable, kPyHostStrSlot, "makes a str, which the collector does not track"},
    {kPyHostStartUpTable, kPyHostBytesSlot, "makes a bytearray, which the collector does not track"},
    {kPyHostWriteTable, 13, "makes a str of one code unit, which the collector does not track"},
};

// How a slot is guarded.
enum class PyHostGuard : unsigned char {
    none,           // on the list above
    walk,           // inside an InsideWalk
    unless_plain,   // inside an InsideWalk, but for an object of exactly the type read directly
    item_callback,  // the callback opens its own guard, an InsideItemCallback
};

template <auto F>
struct PyHostGuarded {
    static constexpr PyHostGuard guard = PyHostGuard::walk;
    static constexpr auto function = inside_walk<F>;
};

template <auto F, PyTypeObject* Plain>
struct PyHostGuardedUnless {
    static constexpr PyHostGuard guard = PyHostGuard::unless_plain;
    static constexpr auto function = inside_walk_unless<F, Plain>;
};

template <auto F>
struct PyHostGuardsItself {
    static constexpr PyHostGuard guard = PyHostGuard::item_callback;
    static constexpr auto function = F;
};

template <auto F>
struct PyHostUnguarded {
    static constexpr PyHostGuard guard = PyHostGuard::none;
    static constexpr auto function = F;
};

namespace pyhost_tables {

// Not constexpr: reached while a table is checked, they stop the build with the table and slot.
void unguarded_slot_is_not_on_the_list(int table, int slot);
void guarded_slot_is_on_the_list(int table, int slot);
void listed_slot_is_not_in_its_table(int table, int slot);

// The slots `first` to `first + count - 1` of `table` are unguarded exactly where the list says.
consteval bool guards_agree(int table, int first, const PyHostGuard* guards, int count) {
    for (int i = 0; i < count; ++i) {
        bool listed = false;
        for (const PyHostUnguardedSlot& u : kPyHostUnguardedSlots)
            listed = listed || (u.table == table && u.slot == first + i);
        if (guards[i] == PyHostGuard::none && !listed) unguarded_slot_is_not_on_the_list(table, first + i);
        if (guards[i] != PyHostGuard::none && listed) guarded_slot_is_on_the_list(table, first + i);
    }
    if (table != kPyHostGenericTable) {
        for (const PyHostUnguardedSlot& u : kPyHostUnguardedSlots)
            if (u.table == table && (u.slot < 0 || u.slot >= count)) listed_slot_is_not_in_its_table(table, u.slot);
    }
    return true;
}

}  // namespace pyhost_tables

// A table handed to .NET: `Slots` are its entries in order (PyHostGuarded, PyHostGuardedUnless,
// PyHostGuardsItself or PyHostUnguarded), `Size` the number of places .NET knows, `First` the slot
// number of the first entry. A slot that is neither guarded nor on the list stops the build.
template <int Table, int Size, int First, class... Slots>
struct PyHostCallbacks {
    static_assert(sizeof...(Slots) == Size, "a table holds as many slots as .NET knows");
    static constexpr PyHostGuard guards[] = {Slots::guard...};
    static_assert(pyhost_tables::guards_agree(Table, First, guards, Size));
    void* slots[Size] = {reinterpret_cast<void*>(Slots::function)...};
};

// The list, for the tests to read beside the tables .NET was handed.
extern "C" const PyHostUnguardedSlot* const pyhost_unguarded_slots;
extern "C" const int pyhost_unguarded_slot_count;
