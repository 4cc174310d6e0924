// The tables of callbacks handed to .NET, each slot with its walk guard, and the one list of the slots that run without it.
#pragma once
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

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
    kPyHostTableCount,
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

struct PyHostCallbackTable {
    const char* name;
    int size;  // the places .NET knows, a contract with it as their order is
};

// By PyHostTableId. The generic table holds the list-item reader table of each of 60 elements, then
// their sequence-item reader tables in the same order.
inline constexpr PyHostCallbackTable kPyHostTables[] = {
    {"read", 11},
    {"write", 14},
    {"buffer", 4},
    {"type object", 1},
    {"iterator", 1},
    {"collection", 11},
    {"object list", 11},
    {"object sequence", 3},
    {"raw io", 13},
    {"object API", 3},
    {"start-up", kPyHostStartUpSlots},
    {"generic", 120},
};
static_assert(std::size(kPyHostTables) == kPyHostTableCount, "every table has its name and size");

struct PyHostUnguardedSlot {
    int table;
    int slot;
    const char* reason;
};

// Every callback .NET may call in the middle of a walk runs inside it (InsideWalk), as Python code
// it runs could otherwise let go of the list being walked: a subclass's method, a tzinfo's
// utcoffset, __index__, __eq__, a stream's methods, the import of a module a value needs first, a
// finalizer of what it drops, or (up to 3.11) a collection that allocating a tracked object starts.
// These slots alone run no Python code at all, and are handed to .NET as they are (in table order):
inline constexpr PyHostUnguardedSlot kPyHostUnguardedSlots[] = {
    {kPyHostReadTable, 0, "reads the characters of a str in place"},
    {kPyHostWriteTable, 0, "wraps a .NET object in a type of the module's own, which the collector does not track"},
    {kPyHostWriteTable, 1, "answers True or False"},
    {kPyHostWriteTable, 2, "makes an int, which the collector does not track"},
    {kPyHostWriteTable, 3, "makes an int, which the collector does not track"},
    {kPyHostWriteTable, 4, "makes an int, which the collector does not track"},
    {kPyHostWriteTable, 5, "makes an int, which the collector does not track"},
    {kPyHostWriteTable, 6, "makes a float, which the collector does not track"},
    // A failure of this one and of the str and bytes builders of start-up only sets its error: up
    // to 3.11 the error object is made later, when it is read; from 3.12 on, a collection an
    // allocation calls for runs later, in the interpreter's loop.
    {kPyHostWriteTable, 13, "makes a str of one code unit, which the collector does not track"},
    {kPyHostBufferTable, 0, "answers a size"},
    {kPyHostBufferTable, 1, "zeroes a buffer record"},
    {kPyHostTypeObjectTable, 0, "wraps a .NET object in a type of the module's own, which the collector does not track"},
    {kPyHostCollectionTable, 1, "reads the size of a list"},
    {kPyHostObjectListTable, 7, "stores an item into the array of a list being made"},
    {kPyHostObjectListTable, 8, "wraps a .NET list in a type of the module's own, which the collector does not track"},
    {kPyHostObjectListTable, 9, "wraps a .NET list in a type of the module's own, which the collector does not track"},
    {kPyHostObjectListTable, 10, "wraps a .NET array in a type of the module's own, which the collector does not track"},
    {kPyHostObjectApiTable, 0, "answers None"},
    {kPyHostObjectApiTable, 1, "takes a reference"},
    {kPyHostStartUpTable, kPyHostU16BufferSlot, "copies UTF-16 text into a buffer of its own"},
    {kPyHostStartUpTable, kPyHostStrSlot, "makes a str, which the collector does not track"},
    {kPyHostStartUpTable, kPyHostBytesSlot, "makes a bytearray, which the collector does not track"},
};

namespace pyhost_tables {

consteval bool listed(int table, int slot) {
    for (const PyHostUnguardedSlot& u : kPyHostUnguardedSlots)
        if (u.table == table && u.slot == slot) return true;
    return false;
}

// Instantiated for each entry of the list, so that a failure names the entry's table and slot
// (and the entry before it).
template <PyHostTableId Table, int Slot, PyHostTableId TableBefore, int SlotBefore>
struct ListedSlot {
    static_assert(Table >= 0 && Table < kPyHostTableCount && Slot >= 0 && Slot < kPyHostTables[Table].size,
                  "kPyHostUnguardedSlots in interop/callback_tables.h names a slot past the end of its table (the first "
                  "two arguments above)");
    static_assert(TableBefore < Table || (TableBefore == Table && SlotBefore < Slot),
                  "kPyHostUnguardedSlots in interop/callback_tables.h lists slots in table order, each once: the slot "
                  "of the first two arguments above goes before the one listed before it (the last two)");
    static constexpr bool checked = true;
};

template <std::size_t... K>
consteval bool list_is_checked(std::index_sequence<K...>) {
    constexpr const PyHostUnguardedSlot* u = kPyHostUnguardedSlots;
    return (ListedSlot<PyHostTableId(u[K].table), u[K].slot, PyHostTableId(K == 0 ? -1 : u[K - 1].table),
                       K == 0 ? -1 : u[K - 1].slot>::checked &&
            ...);
}
static_assert(list_is_checked(std::make_index_sequence<std::size(kPyHostUnguardedSlots)>{}));

}  // namespace pyhost_tables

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

template <class F>
inline constexpr bool never_throws = false;
template <class R, class... A>
inline constexpr bool never_throws<R (*)(A...) noexcept> = true;

// Instantiated for each slot of each table, so that a failure names the table, the slot's number
// and its function.
template <PyHostTableId Table, int Slot, class Entry>
struct CheckedSlot {
    // An unwind that ends a thread in Python code the slot ran stops in the slot at the latest,
    // where the thread is parked (interop/thread_parking.cpp), and never reaches .NET's frames.
    static_assert(never_throws<std::remove_cv_t<decltype(Entry::function)>>,
                  "the slot named above (its table, number and function) is handed to .NET without noexcept");
    static_assert(Entry::guard != PyHostGuard::none || listed(Table, Slot),
                  "the slot named above (its table, number and function) is handed to .NET unguarded and is not on "
                  "kPyHostUnguardedSlots in interop/callback_tables.h: guard it, or add it to that list with the "
                  "reason it runs no Python code");
    static_assert(Entry::guard == PyHostGuard::none || !listed(Table, Slot),
                  "the slot named above (its table, number and function) is guarded and is on kPyHostUnguardedSlots in "
                  "interop/callback_tables.h: take it off that list, or hand it over unguarded");
    static constexpr bool checked = true;
};

template <PyHostTableId Table, int First, class... Entries, std::size_t... I>
consteval bool slots_are_checked(std::index_sequence<I...>) {
    return (CheckedSlot<Table, First + static_cast<int>(I), Entries>::checked && ...);
}

}  // namespace pyhost_tables

// The places `First` on of a table handed to .NET: `Slots` are its entries in order
// (PyHostGuarded, PyHostGuardedUnless, PyHostGuardsItself or PyHostUnguarded). Each table but the
// generic one is a whole; the generic table is made of an element's reader tables, one place each.
// A slot that is neither guarded nor on the list, or guarded and on it, stops the build.
template <PyHostTableId Table, int First, class... Slots>
struct PyHostCallbacksAt {
    static constexpr int count = sizeof...(Slots);
    static_assert(Table == kPyHostGenericTable ? First >= 0 && First + count <= kPyHostTables[Table].size
                                               : First == 0 && count == kPyHostTables[Table].size,
                  "a table holds as many slots as .NET knows (kPyHostTables in interop/callback_tables.h)");
    static_assert(pyhost_tables::slots_are_checked<Table, First, Slots...>(std::index_sequence_for<Slots...>{}));
    void* slots[count] = {reinterpret_cast<void*>(Slots::function)...};
};

template <PyHostTableId Table, class... Slots>
using PyHostCallbacks = PyHostCallbacksAt<Table, 0, Slots...>;

// The tables and the list, for the tests to read beside the tables .NET was handed.
extern "C" const PyHostCallbackTable* const pyhost_callback_tables;
extern "C" const int pyhost_callback_table_count;
extern "C" const PyHostUnguardedSlot* const pyhost_unguarded_slots;
extern "C" const int pyhost_unguarded_slot_count;
