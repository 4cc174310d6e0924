// The stand-in's typed generic types Brivex.Morvik.Generic.SiApi…_<G>, over the same real items as the untyped ones.
//
// One set of templates; each element's generated file instantiates them with its .NET type names
// and its element E, which says how an item crosses (a handle, a double, a string, an Int64):
//     using Item = ...;                              // what the product passes in
//     using Out = ...;                               // what the product receives
//     static bool value_of(Item, Value&);            // false with a .NET exception raised
//     static bool out_of(const Value&, Out&);        // false with a .NET exception raised
//     static auto logged(Item);                      // how the call log shows the item
// Statuses as the untyped types: 0 done, 1 empty (Pop), 2 index out of range; anything else is a
// .NET exception raised through the product's exception callback.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "collection_items.h"
#include "standin_assembly.h"

namespace standin::generic {

using collections::values_of;

inline constexpr char kIList[] = "System.Collections.IList";
inline constexpr char kICollection[] = "System.Collections.ICollection";
inline constexpr char kIEnumerable[] = "System.Collections.IEnumerable";
inline constexpr char kIEnumerator[] = "System.Collections.IEnumerator";

void raise_not_element(const char* element) noexcept;

// A class element: handles both ways, null for None.
struct HandleElement {
    using Item = void*;
    using Out = void*;
    static bool value_of(Item item, Value& out) noexcept {
        if (item == nullptr) {
            out = std::monostate{};
            return true;
        }
        RecordPtr rec = share(item);
        if (!rec) return object_or_raise(item) != nullptr;
        out = rec;
        return true;
    }
    static bool out_of(const Value& value, Out& out) noexcept {
        if (std::holds_alternative<std::monostate>(value)) {
            out = nullptr;
            return true;
        }
        if (auto rec = std::get_if<RecordPtr>(&value)) {
            out = new_handle(*rec);
            return out != nullptr;
        }
        raise_not_element("an object");
        return false;
    }
    static H logged(Item item) noexcept { return H{item}; }
};

// The .NET double, by value.
struct DoubleElement {
    using Item = double;
    using Out = double;
    static bool value_of(Item item, Value& out) noexcept {
        out = item;
        return true;
    }
    static bool out_of(const Value& value, Out& out) noexcept {
        if (auto d = std::get_if<double>(&value)) {
            out = *d;
            return true;
        }
        if (auto n = std::get_if<std::int64_t>(&value)) {
            out = static_cast<double>(*n);
            return true;
        }
        raise_not_element("a double");
        return false;
    }
    static double logged(Item item) noexcept { return item; }
};

// The .NET string: a view going in, a new Python str coming out.
struct StringElement {
    using Item = PyStringArg;
    using Out = void*;
    static bool value_of(const Item& item, Value& out) noexcept {
        if (item.length < 0) {
            out = std::monostate{};
            return true;
        }
        return or_out_of_memory(false, [&] {
            out = utf8_of(item);
            return true;
        });
    }
    static bool out_of(const Value& value, Out& out) noexcept {
        if (std::holds_alternative<std::monostate>(value)) {
            out = py_none();
            return true;
        }
        if (auto s = std::get_if<std::string>(&value)) {
            out = py_str(std::string_view(*s));
            return out != nullptr;
        }
        raise_not_element("a string");
        return false;
    }
};

// A string handed to a typed array's entry points: the address of its view.
struct StringArrayElement : StringElement {
    using Item = const PyStringArg*;
    static bool value_of(Item item, Value& out) noexcept { return StringElement::value_of(*item, out); }
    static const PyStringArg* logged(Item item) noexcept { return item; }
};

// The .NET Int64, by value.
struct Int64Element {
    using Item = long long;
    using Out = long long;
    static bool value_of(Item item, Value& out) noexcept {
        out = static_cast<std::int64_t>(item);
        return true;
    }
    static long long logged(Item item) noexcept { return item; }
    static bool out_of(const Value& value, Out& out) noexcept {
        if (auto n = std::get_if<std::int64_t>(&value)) {
            out = *n;
            return true;
        }
        raise_not_element("an Int64");
        return false;
    }
};

// ---------------------------------------------------------------------------------------------
// SiApiCntList_<G>

template <const char* Api, class E>
int SqGetItem(void* h, int i, typename E::Out* out) noexcept {
    if (enter(Api, "SqGetItem", H{h}, i)) return -1;
    auto* values = values_of(h, kIList);
    if (!values) return -1;
    if (i < 0 || i >= static_cast<int>(values->size())) return 2;
    return E::out_of((*values)[static_cast<std::size_t>(i)], *out) ? 0 : -1;
}

template <const char* Api, class E>
typename E::Out SqGetItemNoCheck(void* h, int i) noexcept {
    typename E::Out out{};
    if (enter(Api, "SqGetItemNoCheck", H{h}, i)) return out;
    auto* values = values_of(h, kIList);
    if (!values) return out;
    if (i < 0 || i >= static_cast<int>(values->size())) {
        collections::raise_index_out_of_range();
        return out;
    }
    E::out_of((*values)[static_cast<std::size_t>(i)], out);
    return out;
}

template <const char* Api, const char* Method, class E>
int SqSetItem(void* h, int i, typename E::Item item) noexcept {
    if (int r; enter_answering(r, -1, Api, Method, H{h}, i, E::logged(item))) return r;
    auto* values = values_of(h, kIList);
    if (!values) return -1;
    if (i < 0 || i >= static_cast<int>(values->size())) {
        // The unchecked setter is never handed a position outside the list.
        if (std::string_view(Method) != "SqSetItem") collections::raise_index_out_of_range();
        return 2;
    }
    Value value;
    if (!E::value_of(item, value)) return -1;
    (*values)[static_cast<std::size_t>(i)] = std::move(value);
    return 0;
}

template <const char* Api, class E>
int Insert(void* h, int i, typename E::Item item) noexcept {
    if (int r; enter_answering(r, -1, Api, "Insert", H{h}, i, E::logged(item))) return r;
    auto* values = values_of(h, kIList);
    Value value;
    if (!values || !E::value_of(item, value)) return -1;
    // As .NET's List.Insert: the index must lie within the list or at its end.
    if (i < 0 || i > static_cast<int>(values->size())) {
        raise_net_exception("System.ArgumentOutOfRangeException", "Index must be within the bounds of the List.");
        return -1;
    }
    if (too_many_items(values->size(), 1)) return -1;
    return or_out_of_memory(-1, [&] {
        values->insert(values->begin() + i, std::move(value));
        return 0;
    });
}

template <const char* Api>
int RemoveAt(void* h, int i) noexcept {
    if (enter(Api, "RemoveAt", H{h}, i)) return -1;
    auto* values = values_of(h, kIList);
    if (!values) return -1;
    if (i < 0 || i >= static_cast<int>(values->size())) return 2;
    values->erase(values->begin() + i);
    return 0;
}

// Python's pop: the last item without an index, a negative index counted from the end.
template <const char* Api, class E>
int Pop(void* h, int has_index, int i, typename E::Out* out) noexcept {
    if (enter(Api, "Pop", H{h}, has_index, i)) return -1;
    auto* values = values_of(h, kIList);
    if (!values) return -1;
    long n = static_cast<long>(values->size());
    if (n == 0) return 1;
    long index = has_index ? i : n - 1;
    if (index < 0) index += n;
    if (index < 0 || index >= n) return 2;
    if (!E::out_of((*values)[static_cast<std::size_t>(index)], *out)) return -1;
    values->erase(values->begin() + index);
    return 0;
}

// Appends the items of another .NET collection itself; 0 leaves the work to the caller.
template <const char* Api>
int SqInplaceConcat(void* h, VariantArg* other) noexcept {
    if (enter(Api, "SqInplaceConcat", H{h}, static_cast<const VariantArg*>(other))) return -1;
    auto* values = values_of(h, kICollection);
    if (!values) return -1;
    auto* source = collections::values_of_other(other);
    if (!source || collections::declines_bulk(h)) return 0;
    if (too_many_items(values->size(), source->size())) return -1;
    return or_out_of_memory(-1, [&] {
        std::vector<Value> copy = *source;
        values->insert(values->end(), copy.begin(), copy.end());
        return 1;
    });
}

template <const char* Api>
int SqInplaceRepeat(void* h, int count) noexcept {
    if (int r; enter_answering(r, -1, Api, "SqInplaceRepeat", H{h}, count)) return r;
    auto* values = values_of(h, kICollection);
    if (!values) return -1;
    std::size_t times = count > 0 ? static_cast<std::size_t>(count) : 0;
    if (too_many_items(values->size(), 0, times)) return -1;
    return or_out_of_memory(-1, [&] {
        std::vector<Value> repeated;
        repeated.reserve(values->size() * times);
        for (std::size_t k = 0; k < times; ++k) repeated.insert(repeated.end(), values->begin(), values->end());
        *values = std::move(repeated);
        return 0;
    });
}

// Assigns a slice from another .NET list of the slice's length itself; 0 leaves the work to the caller.
template <const char* Api>
int MpSetItems(void* h, VariantArg* source, int start, int count, int step) noexcept {
    if (enter(Api, "MpSetItems", H{h}, static_cast<const VariantArg*>(source), start, count, step)) return -1;
    auto* values = values_of(h, kIList);
    if (!values) return -1;
    auto* from = collections::values_of_other(source);
    if (!from || collections::declines_bulk(h) || static_cast<int>(from->size()) != count) return 0;
    return or_out_of_memory(-1, [&] {
        std::vector<Value> copy = *from;
        for (int k = 0; k < count; ++k) {
            long index = start + static_cast<long>(k) * step;
            if (index < 0 || index >= static_cast<long>(values->size())) {
                collections::raise_index_out_of_range();
                return -1;
            }
            (*values)[static_cast<std::size_t>(index)] = copy[static_cast<std::size_t>(k)];
        }
        return 1;
    });
}

// Removes `count` items at start, start + step, ...
template <const char* Api>
int MpRemoveItems(void* h, int start, int count, int step) noexcept {
    if (int r; enter_answering(r, -1, Api, "MpRemoveItems", H{h}, start, count, step)) return r;
    auto* values = values_of(h, kIList);
    if (!values) return -1;
    return or_out_of_memory(-1, [&] {
        std::vector<long> indexes;
        for (int k = 0; k < count; ++k) {
            long index = start + static_cast<long>(k) * step;
            if (index < 0 || index >= static_cast<long>(values->size())) {
                collections::raise_index_out_of_range();
                return -1;
            }
            indexes.push_back(index);
        }
        std::sort(indexes.begin(), indexes.end(), std::greater<long>());
        indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
        for (long index : indexes) values->erase(values->begin() + index);
        return 0;
    });
}

template <const char* Api>
int Reverse(void* h) noexcept {
    if (int r; enter_answering(r, -1, Api, "Reverse", H{h})) return r;
    auto* values = values_of(h, kIList);
    if (!values) return -1;
    std::reverse(values->begin(), values->end());
    return 0;
}

template <const char* Api>
int Sort(void* h, int reverse) noexcept {
    if (int r; enter_answering(r, -1, Api, "Sort", H{h}, reverse)) return r;
    auto* values = values_of(h, kIList);
    if (!values) return -1;
    return or_out_of_memory(-1, [&] {
        bool comparable = true;
        std::vector<Value> sorted = *values;
        std::stable_sort(sorted.begin(), sorted.end(), [&](const Value& a, const Value& b) {
            return reverse ? collections::item_less(b, a, comparable) : collections::item_less(a, b, comparable);
        });
        if (!comparable) {
            raise_net_exception("System.InvalidOperationException", "Failed to compare two elements in the array.");
            return -1;
        }
        *values = std::move(sorted);
        return 0;
    });
}

// Python's index(x, start, stop): bounds counted from the end when negative, then clipped.
template <const char* Api, class E>
int IndexBy(void* h, int has_start, int start, int has_stop, int stop, typename E::Item item) noexcept {
    if (enter(Api, "IndexBy", H{h}, has_start, start, has_stop, stop, E::logged(item))) return -1;
    auto* values = values_of(h, kIList);
    Value value;
    if (!values || !E::value_of(item, value)) return -1;
    long n = static_cast<long>(values->size());
    long from = has_start ? start : 0;
    long to = has_stop ? stop : n;
    if (from < 0) from = std::max(0L, from + n);
    if (to < 0) to = std::max(0L, to + n);
    to = std::min(to, n);
    for (long i = from; i < to; ++i)
        if (collections::same_item((*values)[static_cast<std::size_t>(i)], value)) return static_cast<int>(i);
    return -1;
}

template <const char* Api, class E>
int CountOf(void* h, typename E::Item item) noexcept {
    if (enter(Api, "CountOf", H{h}, E::logged(item))) return 0;
    auto* values = values_of(h, kICollection);
    Value value;
    if (!values || !E::value_of(item, value)) return 0;
    int n = 0;
    for (const Value& v : *values) n += collections::same_item(v, value) ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------------------------
// SiApiCntCollection_<G>

template <const char* Api>
int SqLength(void* h) noexcept {
    if (enter(Api, "SqLength", H{h})) return -1;
    auto* values = values_of(h, kICollection);
    return values ? static_cast<int>(values->size()) : -1;
}

template <const char* Api, class E>
int Add(void* h, typename E::Item item) noexcept {
    if (enter(Api, "Add", H{h}, E::logged(item))) return -1;
    auto* values = values_of(h, kICollection);
    Value value;
    if (!values || !E::value_of(item, value) || too_many_items(values->size(), 1)) return -1;
    return or_out_of_memory(-1, [&] {
        values->push_back(std::move(value));
        return static_cast<int>(values->size()) - 1;
    });
}

template <const char* Api, class E>
int Remove(void* h, typename E::Item item) noexcept {
    if (enter(Api, "Remove", H{h}, E::logged(item))) return 0;
    auto* values = values_of(h, kICollection);
    Value value;
    if (!values || !E::value_of(item, value)) return 0;
    for (auto it = values->begin(); it != values->end(); ++it) {
        if (collections::same_item(*it, value)) {
            values->erase(it);
            return 1;
        }
    }
    return 0;
}

template <const char* Api>
int Clear(void* h) noexcept {
    if (int r; enter_answering(r, -1, Api, "Clear", H{h})) return r;
    auto* values = values_of(h, kICollection);
    if (!values) return -1;
    values->clear();
    return 0;
}

template <const char* Api, class E>
int SqContains(void* h, typename E::Item item) noexcept {
    if (int r; enter_answering(r, 0, Api, "SqContains", H{h}, E::logged(item))) return r;
    auto* values = values_of(h, kICollection);
    Value value;
    if (!values || !E::value_of(item, value)) return 0;
    for (const Value& v : *values)
        if (collections::same_item(v, value)) return 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// SiApiEnumerable_<G> and SiApiEnumerator_<G>

template <const char* Api>
int GetEnumerator(void* h, PyObjectOutArg* out) noexcept {
    if (enter(Api, "GetEnumerator", H{h})) return -1;
    return collections::open_enumerator(h, out);
}

template <const char* Api, class E>
int MoveNext(void* h, typename E::Out* out) noexcept {
    if (enter(Api, "MoveNext", H{h})) return 2;
    Value value;
    int status = collections::enumerator_next(h, value);
    if (status != 0) return status;
    return E::out_of(value, *out) ? 0 : 2;
}

template <const char* Api>
int EnumeratorTypeOf(void** out) noexcept {
    if (enter(Api, "btp_TypeOf")) return 0;
    *out = new_handle(type_object_of(Api));
    return 1;
}

template <const char* Api>
int EnumeratorIsAssignable(VariantArg const* v) noexcept {
    if (enter(Api, "btp_IsAssignable", v)) return 0;
    Record* rec = variant_object(v);
    return rec && rec->is_a(kIEnumerator) ? 1 : 0;
}

// "as" casts (null for an object of another kind); "to" casts raise InvalidCastException instead.
template <const char* Api, bool As>
int EnumeratorCast(VariantArg const* v, void** out) noexcept {
    if (enter(Api, As ? "btp_CastAs" : "btp_CastTo", v)) return -1;
    *out = nullptr;
    Record* rec = variant_object(v);
    if (rec == nullptr) return As || v->value == nullptr ? 1 : 0;
    if (!rec->is_a(kIEnumerator)) {
        if (As) return 1;
        raise_net_exception("System.InvalidCastException", "Unable to cast the object to an enumerator.");
        return -1;
    }
    *out = new_handle(share(v->value));
    return 1;
}

// ---------------------------------------------------------------------------------------------
// SiApiArray_<G>: a .NET object is an array of the element when its type is "<element>[]".

template <const char* Api, const char* ArrayType>
int ArrayIsAssignable(void* h) noexcept {
    if (enter(Api, "btp_IsAssignable", H{h})) return 0;
    Record* rec = deref(h);
    return rec && rec->is_a(ArrayType) ? 1 : 0;
}

// The type-level entry points of a typed array type: casts and reinterpretation keep an object
// that is an array of the element and give null (status 1) for any other.
template <const char* Api, const char* ArrayType>
int ArrayTypeOf(void** out) noexcept {
    if (enter(Api, "btp_TypeOf")) return 0;
    *out = new_handle(type_object_of(ArrayType));
    return *out ? 1 : 0;
}

template <const char* Api, const char* ArrayType>
int ArrayCastTo(VariantArg const* v, void** out) noexcept {
    if (enter(Api, "btp_CastTo", v)) return -1;
    *out = nullptr;
    if (v->value == nullptr) return 1;
    Record* rec = variant_object(v);
    if (!rec) return 0;
    if (!rec->is_a(ArrayType)) {
        raise_net_exception("System.InvalidCastException", "Unable to cast the object to the array type.");
        return -1;
    }
    *out = new_handle(share(v->value));
    return 1;
}

// "btp_CastAs" (As) fails with -1, "btp_ReInterpretObj" with 0.
template <const char* Api, const char* ArrayType, bool As>
int ArrayCastHandle(void* h, void** out) noexcept {
    const int failed = As ? -1 : 0;
    if (enter(Api, As ? "btp_CastAs" : "btp_ReInterpretObj", H{h})) return failed;
    *out = nullptr;
    Record* rec = object_or_raise(h);
    if (!rec) return failed;
    if (rec->is_a(ArrayType)) *out = new_handle(share(h));
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Typed arrays handed to a method: None, a .NET collection, or a Python list or sequence read
// through the element's readers of the product's generic callback table. False with the reader's
// Python error left pending (or a .NET exception raised).

bool read_list_or_sequence(const VariantArg* arg, int reader, bool (*take)(void* value, Value& out) noexcept,
                           std::size_t value_size, std::vector<Value>& out) noexcept;

template <class E>
bool take_value(void* value, Value& out) noexcept {
    return E::value_of(*static_cast<typename E::Item*>(value), out);
}

// Remembers the items the last method read out of a typed array, for tests to read.
void note_array(const std::vector<Value>& values) noexcept;

template <class E>
bool read_typed_array(const VariantArg* arg, int reader) noexcept {
    std::vector<Value> values;
    if (arg->kind == kClrArgReference) {
        if (arg->value != nullptr) {
            auto* items = values_of(arg->value, kICollection);
            if (!items) return false;
            values = *items;
        }
    } else if (!read_list_or_sequence(arg, reader, &take_value<E>, sizeof(typename E::Item), values)) {
        return false;
    }
    note_array(values);
    return true;
}

}  // namespace standin::generic
