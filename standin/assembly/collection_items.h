// The items of the stand-in's collections, as the typed generic types reach them (kept by siapi_collections.cpp).
#pragma once
#include <string>
#include <vector>

#include "standin_assembly.h"

namespace standin::collections {

// The items of the collection behind a handle that must implement `need`; null after raising what
// .NET raises for a wrong or dead handle.
std::vector<Value>* values_of(void* handle, const char* need) noexcept;
// The items of another .NET collection handed over whole; null when it is none.
std::vector<Value>* values_of_other(const VariantArg* arg) noexcept;
// Whole-collection offers to this collection are answered 0 (a test asked for it).
bool declines_bulk(void* handle) noexcept;

// A value handed over as a variant, read as a collection keeps its items; false with the
// exception raised.
bool item_of_variant(const VariantArg& v, Value& out) noexcept;

bool same_item(const Value& a, const Value& b) noexcept;
// Numbers with numbers and strings with strings; `comparable` turns false for anything else.
bool item_less(const Value& a, const Value& b, bool& comparable) noexcept;
void raise_index_out_of_range() noexcept;

// A new enumerator over a snapshot of the collection; 0, or -1 with the exception raised.
int open_enumerator(void* handle, PyObjectOutArg* out) noexcept;
// 0 item written, 1 at the end, 2 failure (raised).
int enumerator_next(void* handle, Value& out) noexcept;

// Python-like text of a list of items.
std::string text_of_values(const std::vector<Value>& values);

}  // namespace standin::collections
