// The typed collection family over one element type: its delegate tables, how an item crosses, its list operations, typed iterators, typed array types, typed-array converters and item readers.
//
// Generated code names, per element hash G, the tables (classes deriving from the bases here
// and bound to "Brivex.Morvik.Generic.SiApi…_<G>"), the element's Items (how an item crosses)
// and exports each operation as a one-line function over these templates. The list algorithms
// themselves are those of interop/list_protocol.h, run with the element's converters.
#pragma once
#include "interop/collection_callbacks.h"
#include "interop/list_protocol.h"
#include "interop/wrapper_pattern.h"
#include "interop/wrapper_types.h"
#include "runtime/core/clr_object.h"
#include "runtime/marshal/numbers.h"
#include "runtime/marshal/strings.h"

// ---------------------------------------------------------------------------------------------
// How an item crosses. In: what a Python value becomes for .NET; Out: what .NET hands back.

// A class element: its handle both ways (null for None), through the class binding's converters.
template <int (*ToNet)(PyObject*, void**) noexcept, PyObject* (*ToPython)(void*) noexcept>
struct PyHostHandleItems {
    using In = void*;
    using Out = void*;
    static constexpr bool kValueBorrows = true;  // the handle the item's wrapper owns
    static int to_net(PyObject* obj, In* out) noexcept { return ToNet(obj, out); }
    static PyObject* to_python(Out item, const char*) noexcept { return ToPython(item); }
    static void drop(Out item) noexcept {
        if (item != nullptr) PyHost_ReleaseHandle(item);
    }
};

// The .NET double: a float (or float subclass) by value.
struct PyHostDoubleItems {
    using In = double;
    using Out = double;
    static constexpr bool kValueBorrows = false;
    // A float converts without running Python code, and its value is a copy.
    static bool is_plain(PyObject* obj) noexcept { return PyFloat_CheckExact(obj); }
    static int to_net(PyObject* obj, In* out) noexcept {
        if (PyFloat_CheckExact(obj)) [[likely]] {
            *out = PyFloat_AS_DOUBLE(obj);
            return 1;
        }
        return fn_conv_py_float_to_clr_double(obj, out);
    }
    static PyObject* to_python(Out item, const char*) noexcept { return PyFloat_FromDouble(item); }
    static void drop(Out) noexcept {}
};

// The .NET Int64: an exact int by value (its typed array has no readers).
struct PyHostInt64Items {
    using In = long long;
    using Out = long long;
    static constexpr bool kValueBorrows = false;
    static int to_net(PyObject* obj, In* out) noexcept { return fn_conv_py_long_to_clr_int64(obj, out); }
    static PyObject* to_python(Out item, const char*) noexcept { return PyLong_FromLongLong(item); }
    static void drop(Out) noexcept {}
};

// The .NET string: a view of a str (or None) going in; a str .NET built coming out.
struct PyHostStringItems {
    using In = PyStringArg;
    using Out = void*;
    static constexpr bool kValueBorrows = true;  // the characters of the str
    static int to_net(PyObject* obj, In* out) noexcept { return fn_conv_py_string_to_clr_string(obj, out); }
    static PyObject* to_python(Out item, const char* entry_point) noexcept {
        if (item == nullptr) PyHost_EnsureError(entry_point);
        return static_cast<PyObject*>(item);
    }
    static void drop(Out item) noexcept { Py_XDECREF(static_cast<PyObject*>(item)); }
};

// What a typed array's entry points take for one element: the value itself, but a string by
// the address of its view.
template <class Items>
struct PyHostGnArrayValue {
    using type = typename Items::In;
    static type of(const typename Items::In& v) noexcept { return v; }
};
template <>
struct PyHostGnArrayValue<PyHostStringItems> {
    using type = const PyStringArg*;
    static type of(const PyStringArg& v) noexcept { return &v; }
};

// ---------------------------------------------------------------------------------------------
// Delegate tables. A generated table derives from one of these and binds it in its constructor
// with its own .NET type name.

template <class Items>
class PyHostGnListTable : public PyHostTable {
    using In = typename Items::In;
    using Out = typename Items::Out;

public:
    int sq_item(void* h, int i, Out* out) const noexcept { return sq_item_(h, i, out); }
    Out sq_item_nocheck(void* h, int i) const noexcept { return sq_item_nocheck_(h, i); }
    int sq_ssitem(void* h, int i, In item) const noexcept { return sq_ssitem_(h, i, item); }
    int sq_ssitem_nocheck(void* h, int i, In item) const noexcept { return sq_ssitem_nocheck_(h, i, item); }
    int insert(void* h, int i, In item) const noexcept { return insert_(h, i, item); }
    int remove_at(void* h, int i) const noexcept { return remove_at_(h, i); }
    int pop(void* h, int has_index, int i, Out* out) const noexcept { return pop_(h, has_index, i, out); }
    int sq_inplace_concat(void* h, VariantArg* other) const noexcept { return sq_inplace_concat_(h, other); }
    int sq_inplace_repeat(void* h, int count) const noexcept { return sq_inplace_repeat_(h, count); }
    int mp_subscript(void* h, VariantArg* source, int start, int count, int step) const noexcept {
        return mp_set_items_(h, source, start, count, step);
    }
    int mp_remove(void* h, int start, int count, int step) const noexcept {
        return mp_remove_items_(h, start, count, step);
    }
    int reverse(void* h) const noexcept { return reverse_(h); }
    int sort(void* h, int reverse) const noexcept { return sort_(h, reverse); }
    int index_by(void* h, int has_start, int start, int has_stop, int stop, In item) const noexcept {
        return index_by_(h, has_start, start, has_stop, stop, item);
    }
    int count_of(void* h, In item) const noexcept { return count_of_(h, item); }

protected:
    void bind_list(const char* type_name) noexcept {
        bind(type_name,
             {host_entry("SqGetItem", sq_item_), host_entry("SqGetItemNoCheck", sq_item_nocheck_),
              host_entry("SqSetItem", sq_ssitem_), host_entry("SqSetItemNoChek", sq_ssitem_nocheck_),
              host_entry("Insert", insert_), host_entry("RemoveAt", remove_at_), host_entry("Pop", pop_),
              host_entry("SqInplaceConcat", sq_inplace_concat_), host_entry("SqInplaceRepeat", sq_inplace_repeat_),
              host_entry("MpSetItems", mp_set_items_), host_entry("MpRemoveItems", mp_remove_items_),
              host_entry("Reverse", reverse_), host_entry("Sort", sort_), host_entry("IndexBy", index_by_),
              host_entry("CountOf", count_of_)});
    }

private:
    int (*sq_item_)(void*, int, Out*) = nullptr;
    Out (*sq_item_nocheck_)(void*, int) = nullptr;
    int (*sq_ssitem_)(void*, int, In) = nullptr;
    int (*sq_ssitem_nocheck_)(void*, int, In) = nullptr;
    int (*insert_)(void*, int, In) = nullptr;
    int (*remove_at_)(void*, int) = nullptr;
    int (*pop_)(void*, int, int, Out*) = nullptr;
    int (*sq_inplace_concat_)(void*, VariantArg*) = nullptr;
    int (*sq_inplace_repeat_)(void*, int) = nullptr;
    int (*mp_set_items_)(void*, VariantArg*, int, int, int) = nullptr;
    int (*mp_remove_items_)(void*, int, int, int) = nullptr;
    int (*reverse_)(void*) = nullptr;
    int (*sort_)(void*, int) = nullptr;
    int (*index_by_)(void*, int, int, int, int, In) = nullptr;
    int (*count_of_)(void*, In) = nullptr;
};

template <class Items>
class PyHostGnColTable : public PyHostTable {
    using In = typename Items::In;

public:
    int sq_length(void* h) const noexcept { return sq_length_(h); }
    int add(void* h, In item) const noexcept { return add_(h, item); }
    int remove(void* h, In item) const noexcept { return remove_(h, item); }
    int clear(void* h) const noexcept { return clear_(h); }
    int sq_inplace_concat(void* h, VariantArg* other) const noexcept { return sq_inplace_concat_(h, other); }
    int sq_inplace_repeat(void* h, int count) const noexcept { return sq_inplace_repeat_(h, count); }
    int sq_contains(void* h, In item) const noexcept { return sq_contains_(h, item); }
    int count_of(void* h, In item) const noexcept { return count_of_(h, item); }

protected:
    void bind_collection(const char* type_name) noexcept {
        bind(type_name, {host_entry("SqLength", sq_length_), host_entry("Add", add_), host_entry("Remove", remove_),
                         host_entry("Clear", clear_), host_entry("SqInplaceConcat", sq_inplace_concat_),
                         host_entry("SqInplaceRepeat", sq_inplace_repeat_), host_entry("SqContains", sq_contains_),
                         host_entry("CountOf", count_of_)});
    }

private:
    int (*sq_length_)(void*) = nullptr;
    int (*add_)(void*, In) = nullptr;
    int (*remove_)(void*, In) = nullptr;
    int (*clear_)(void*) = nullptr;
    int (*sq_inplace_concat_)(void*, VariantArg*) = nullptr;
    int (*sq_inplace_repeat_)(void*, int) = nullptr;
    int (*sq_contains_)(void*, In) = nullptr;
    int (*count_of_)(void*, In) = nullptr;
};

class PyHostGnIterableTable : public PyHostTable {
public:
    int get_enumerator(void* h, PyObjectOutArg* out) const noexcept { return get_enumerator_(h, out); }

protected:
    void bind_enumerable(const char* type_name) noexcept {
        bind(type_name, {host_entry("GetEnumerator", get_enumerator_)});
    }

private:
    int (*get_enumerator_)(void*, PyObjectOutArg*) = nullptr;
};

// A typed enumerator: "MoveNext" and the interface type-level entry points, in that order.
template <class Items>
class PyHostGnIterTable : public PyHostInterfaceTable {
public:
    int move_next(void* h, typename Items::Out* out) const noexcept { return move_next_(h, out); }

protected:
    void bind_enumerator(const char* type_name) noexcept {
        bind(type_name, {host_entry("MoveNext", move_next_), host_entry("btp_TypeOf", type_of_),
                         host_entry("btp_CastTo", cast_to_), host_entry("btp_CastAs", cast_as_),
                         host_entry("btp_IsAssignable", is_assignable_)});
    }

private:
    int (*move_next_)(void*, typename Items::Out*) = nullptr;
};

// A typed array's assignability test, which is all a typed-array converter asks of .NET.
class PyHostGnArrayTable : public PyHostTable {
public:
    int btp_IsAssignable(void* handle) const noexcept { return is_assignable_(handle); }

protected:
    void bind_array(const char* type_name) noexcept {
        bind(type_name, {host_entry("btp_IsAssignable", is_assignable_)});
    }

private:
    int (*is_assignable_)(void*) = nullptr;
};

// The full table of a typed array type: the array operations, then the type-level entry points,
// bound in this order. Its casts "as" and its assignability take a bare handle.
template <class Items>
class PyHostGnFullArrayTable : public PyHostTable {
    using E = typename PyHostGnArrayValue<Items>::type;
    using Out = typename Items::Out;

public:
    int sq_length(void* h) const noexcept { return sq_length_(h); }
    int sq_contains(void* h, E v) const noexcept { return sq_contains_(h, v); }
    int sq_item(void* h, int i, Out* out) const noexcept { return sq_item_(h, i, out); }
    Out sq_item_nocheck(void* h, int i) const noexcept { return sq_item_nocheck_(h, i); }
    int sq_ssitem(void* h, int i, E v) const noexcept { return sq_ssitem_(h, i, v); }
    int sq_ssitem_nocheck(void* h, int i, E v) const noexcept { return sq_ssitem_nocheck_(h, i, v); }
    int mp_subscript(void* h, VariantArg* source, int start, int count, int step) const noexcept {
        return mp_set_items_(h, source, start, count, step);
    }
    int reverse(void* h) const noexcept { return reverse_(h); }
    int sort(void* h, int reverse) const noexcept { return sort_(h, reverse); }
    int index_by(void* h, int has_start, int start, int has_stop, int stop, E v) const noexcept {
        return index_by_(h, has_start, start, has_stop, stop, v);
    }
    int count_of(void* h, E v) const noexcept { return count_of_(h, v); }
    int btp_TypeOf(void** out) const noexcept { return type_of_(out); }
    int btp_CastTo(VariantArg const* obj, void** out) const noexcept { return cast_to_(obj, out); }
    int btp_ReInterpretObj(void* handle, void** out) const noexcept { return reinterpret_(handle, out); }
    int btp_CastAs(void* handle, void** out) const noexcept { return cast_as_(handle, out); }
    int btp_IsAssignable(void* handle) const noexcept { return is_assignable_(handle); }

protected:
    void bind_full_array(const char* type_name) noexcept {
        bind(type_name,
             {host_entry("SqLength", sq_length_), host_entry("SqContains", sq_contains_),
              host_entry("SqGetItem", sq_item_), host_entry("SqGetItemNoCheck", sq_item_nocheck_),
              host_entry("SqSetItem", sq_ssitem_), host_entry("SqSetItemNoChek", sq_ssitem_nocheck_),
              host_entry("MpSetItems", mp_set_items_), host_entry("Reverse", reverse_), host_entry("Sort", sort_),
              host_entry("IndexBy", index_by_), host_entry("CountOf", count_of_), host_entry("btp_TypeOf", type_of_),
              host_entry("btp_CastTo", cast_to_), host_entry("btp_ReInterpretObj", reinterpret_),
              host_entry("btp_CastAs", cast_as_), host_entry("btp_IsAssignable", is_assignable_)});
    }

private:
    int (*sq_length_)(void*) = nullptr;
    int (*sq_contains_)(void*, E) = nullptr;
    int (*sq_item_)(void*, int, Out*) = nullptr;
    Out (*sq_item_nocheck_)(void*, int) = nullptr;
    int (*sq_ssitem_)(void*, int, E) = nullptr;
    int (*sq_ssitem_nocheck_)(void*, int, E) = nullptr;
    int (*mp_set_items_)(void*, VariantArg*, int, int, int) = nullptr;
    int (*reverse_)(void*) = nullptr;
    int (*sort_)(void*, int) = nullptr;
    int (*index_by_)(void*, int, int, int, int, E) = nullptr;
    int (*count_of_)(void*, E) = nullptr;
    int (*type_of_)(void**) = nullptr;
    int (*cast_to_)(VariantArg const*, void**) = nullptr;
    int (*reinterpret_)(void*, void**) = nullptr;
    int (*cast_as_)(void*, void**) = nullptr;
    int (*is_assignable_)(void*) = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The list operations of a collection class, over its element's tables. Instances exist only
// after the class's validity check passed over all three tables, so no operation tests them.

template <class List, class Col, class ItemsT>
struct PyHostGnListOps {
    using Items = ItemsT;
    using In = typename Items::In;
    using Out = typename Items::Out;
    static constexpr bool kResizable = true;
    static constexpr bool kEnsureCapacity = false;
    static constexpr bool kRangeFromLowest = false;

    static const List* list() noexcept { return List::get_instance(); }
    static const Col* col() noexcept { return Col::get_instance(); }

    static int length(void* h) noexcept { return col()->sq_length(h); }
    static int contains(void* h, In* v) noexcept { return col()->sq_contains(h, *v); }
    static int add(void* h, In* v) noexcept { return col()->add(h, *v); }
    static int remove(void* h, In* v) noexcept { return col()->remove(h, *v); }
    static int clear(void* h) noexcept { return col()->clear(h); }

    static int count_of(void* h, In* v) noexcept { return list()->count_of(h, *v); }
    static int get_item(void* h, int i, Out* out) noexcept { return list()->sq_item(h, i, out); }
    static Out get_item_nocheck(void* h, int i) noexcept { return list()->sq_item_nocheck(h, i); }
    static int set_item(void* h, int i, In* v) noexcept { return list()->sq_ssitem(h, i, *v); }
    static int set_item_nocheck(void* h, int i, In* v) noexcept { return list()->sq_ssitem_nocheck(h, i, *v); }
    static int insert(void* h, int i, In* v) noexcept { return list()->insert(h, i, *v); }
    static int remove_at(void* h, int i) noexcept { return list()->remove_at(h, i); }
    static int pop(void* h, int has, int i, Out* out) noexcept { return list()->pop(h, has, i, out); }
    static int mp_set_items(void* h, VariantArg* src, int start, int n, int step) noexcept {
        return list()->mp_subscript(h, src, start, n, step);
    }
    static int mp_remove_items(void* h, int start, int n, int step) noexcept {
        return list()->mp_remove(h, start, n, step);
    }
    static int inplace_concat(void* h, VariantArg* other) noexcept { return list()->sq_inplace_concat(h, other); }
    static int inplace_repeat(void* h, int count) noexcept { return list()->sq_inplace_repeat(h, count); }
    static int reverse(void* h) noexcept { return list()->reverse(h); }
    static int sort(void* h, int reverse) noexcept { return list()->sort(h, reverse); }
    static int index_by(void* h, int has_start, int start, int has_stop, int stop, In* v) noexcept {
        return list()->index_by(h, has_start, start, has_stop, stop, *v);
    }
};

// The collection-only forms read the collection by its count and its enumeration, and change it
// through the collection table alone.
template <class List, class Col, class ItemsT>
struct PyHostGnColOps : PyHostGnListOps<List, Col, ItemsT> {
    using In = typename ItemsT::In;
    static int count_of(void* h, In* v) noexcept { return Col::get_instance()->count_of(h, *v); }
    static int inplace_concat(void* h, VariantArg* other) noexcept {
        return Col::get_instance()->sq_inplace_concat(h, other);
    }
    static int inplace_repeat(void* h, int count) noexcept { return Col::get_instance()->sq_inplace_repeat(h, count); }
};

// The operations of a typed array: a list of fixed length over the array's full table.
template <class Array, class ItemsT>
struct PyHostGnArrayOps {
    using Items = ItemsT;
    using In = typename Items::In;
    using Out = typename Items::Out;
    using Value = PyHostGnArrayValue<Items>;
    static constexpr bool kResizable = false;
    static constexpr bool kEnsureCapacity = false;
    static constexpr bool kRangeFromLowest = false;

    static const Array* t() noexcept { return Array::get_instance(); }
    static int length(void* h) noexcept { return t()->sq_length(h); }
    static int contains(void* h, In* v) noexcept { return t()->sq_contains(h, Value::of(*v)); }
    static int count_of(void* h, In* v) noexcept { return t()->count_of(h, Value::of(*v)); }
    static int get_item(void* h, int i, Out* out) noexcept { return t()->sq_item(h, i, out); }
    static Out get_item_nocheck(void* h, int i) noexcept { return t()->sq_item_nocheck(h, i); }
    static int set_item(void* h, int i, In* v) noexcept { return t()->sq_ssitem(h, i, Value::of(*v)); }
    static int set_item_nocheck(void* h, int i, In* v) noexcept { return t()->sq_ssitem_nocheck(h, i, Value::of(*v)); }
    static int mp_set_items(void* h, VariantArg* src, int start, int n, int step) noexcept {
        return t()->mp_subscript(h, src, start, n, step);
    }
    static int reverse(void* h) noexcept { return t()->reverse(h); }
    static int sort(void* h, int reverse) noexcept { return t()->sort(h, reverse); }
    static int index_by(void* h, int has_start, int start, int has_stop, int stop, In* v) noexcept {
        return t()->index_by(h, has_start, start, has_stop, stop, Value::of(*v));
    }
};

// The type-level methods of a typed array: those of a class, except that "as" casts only a .NET
// reference object and hands .NET its bare handle.
template <class Kind>
struct PyHostGnArrayTypeLevel : PyHostClassTypeLevel<Kind> {
    static PyObject* cast_as(PyObject*, PyObject* obj) noexcept {
        return pyhost_detail::cast_as_handle<Kind>(obj);
    }
};

// ---------------------------------------------------------------------------------------------
// Iteration of a collection: a new .NET enumerator per iter(), wrapped as the typed iterator.

template <class Iterable>
PyObject* PyHost_GnIterate(PyObject* self, PyTypeObject* iterator_type) noexcept {
    PyObjectOutArg out;
    int status = Iterable::get_instance()->get_enumerator(PyHost_HandleOf(self), &out);
    if (status < 0) {
        PyHost_EnsureError("GetEnumerator");
        return nullptr;
    }
    return fn_conv_clr_ifcimpl_to_py_ifcimpl(out, iterator_type);
}

// A typed iterator type, described by a kind: table(), type(), invalidate() and Items.
template <class K>
struct PyHostGnIterator : PyHostInterfaceTypeLevel<K> {
    static PyObject* iter(PyObject* self) noexcept { return Py_NewRef(self); }

    static PyObject* next(PyObject* self) noexcept {
        using Items = typename K::Items;
        typename Items::Out item{};
        int status = K::table()->move_next(PyHost_HandleOf(self), &item);
        if (status == 0) [[likely]]
            return Items::to_python(item, "MoveNext");
        if (status == 1) {
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        Items::drop(item);
        PyHost_EnsureError("MoveNext");
        return nullptr;
    }
};

// ---------------------------------------------------------------------------------------------
// Typed-array converter: None, a .NET array .NET accepts for the element, a Python list (kind 2)
// or another sized sequence (kind 3); .NET reads the items of the last two through the readers.
// `invalidate` is the member's validity check, made only when a .NET object must be judged. An
// element with a typed array type passes that type: its instances are taken without asking .NET.

template <class Array, bool (*Invalidate)() noexcept>
int PyHost_GnConvertArray(PyObject* obj, VariantArg* out, PyTypeObject* own_type = nullptr) noexcept {
    if (obj == Py_None) {
        *out = {0, nullptr};
        return 1;
    }
    if (own_type != nullptr && PyObject_TypeCheck(obj, own_type)) {
        *out = {0, PyHost_HandleOf(obj)};
        return 1;
    }
    void* handle = nullptr;
    if (fn_conv_py_obj_to_clr_refobj_not_null_handle(obj, &handle)) {
        if (Invalidate()) return 0;
        int assignable = Array::get_instance()->btp_IsAssignable(handle);
        if (PyErr_Occurred() != nullptr) return 0;
        if (assignable == 0) return PyHost_RaiseCantBuild("Array", obj);
        *out = {0, handle};
        return 1;
    }
    if (PyHost_AsTypedItems(obj, out)) return 1;
    return PyHost_RaiseCantBuild("Array", obj);
}

// ---------------------------------------------------------------------------------------------
// Item readers .NET calls for a list (kind 2) or a sequence (kind 3) handed over as a typed array.
// 0 read; -2 the index is outside (IndexError pending); -1 any other failure (error pending).

namespace pyhost_generic {
inline int fetch_failure() noexcept {
    return PyErr_ExceptionMatches(PyExc_IndexError) ? -2 : -1;
}
}  // namespace pyhost_generic

// A number's value is a copy, made without running Python code: its item is borrowed from the list
// and not needed once converted. Any other value points into the item (a string's characters, the
// handle its wrapper owns), which the list keeps alive while .NET reads it. Such an item is owned
// while it converts, and only one that the conversion took out of the list (through Python code it
// ran) is held for .NET. Like every item callback, it runs inside the walk (held_items.h); a
// number of exactly its kind in a list runs no Python code as it converts, holds nothing, and is
// read without it.
template <class Items>
[[gnu::noinline]] int PyHost_GnReadListItemInsideWalk(PyObject* list, int index, typename Items::In* value) noexcept {
    const void* frame = __builtin_frame_address(0);
    InsideItemCallback scope(frame);
    PyObject* item;
    if (PyList_Check(list) && static_cast<size_t>(index) < static_cast<size_t>(PyList_GET_SIZE(list))) [[likely]] {
        item = PyList_GET_ITEM(list, index);
    } else {
        item = PyList_GetItem(list, index);
        if (item == nullptr) return pyhost_generic::fetch_failure();
    }
    if constexpr (!Items::kValueBorrows) {
        return Items::to_net(item, value) ? 0 : -1;
    } else {
        Py_INCREF(item);
        const int converted = Items::to_net(item, value);
        if (Py_REFCNT(item) > 1 || !converted) [[likely]] {
            Py_DECREF(item);
            return converted ? 0 : -1;
        }
        return PyHost_HoldForNet(item, frame, false) ? 0 : -1;  // an element value, never walked
    }
}

template <class Items>
int PyHost_GnReadListItem(PyObject* list, int index, typename Items::In* value) noexcept {
    if constexpr (requires(PyObject* item) { Items::is_plain(item); }) {
        if (PyList_CheckExact(list) && static_cast<size_t>(index) < static_cast<size_t>(PyList_GET_SIZE(list)))
            [[likely]] {
            PyObject* item = PyList_GET_ITEM(list, index);
            if (Items::is_plain(item)) [[likely]]
                return Items::to_net(item, value) ? 0 : -1;
        }
    }
    return PyHost_GnReadListItemInsideWalk<Items>(list, index, value);
}

// The sequence's item goes to .NET with the value, which lives as long as .NET holds the item.
template <class Items>
int PyHost_GnReadSequenceItem(PyObject* sequence, int index, PyObject** item_out,
                              typename Items::In* value) noexcept {
    InsideItemCallback scope(__builtin_frame_address(0));
    PyObject* item = PySequence_GetItem(sequence, index);
    if (item == nullptr) return pyhost_generic::fetch_failure();
    if (!Items::to_net(item, value)) {
        Py_DECREF(item);
        return -1;
    }
    *item_out = item;
    return 0;
}
