// Entry points of the object type: text, hash, equality, type and disposal of any .NET object.
#include "standin_assembly.h"

namespace {

using namespace standin;

// Each entry point first passes its name and arguments to enter and returns a neutral result at
// once when that answers true. Otherwise it resolves the handle with object_or_raise, which leaves
// a .NET exception for a null or stale handle, and works on the record found. The Obj and Stc
// spellings share their logic and differ in the name they report. Results that are objects go out
// as new Python strings or new handles, with 1 for success and 0 for failure.
constexpr const char kType[] = "Brivex.Morvik.Interop.ObjectHost";

int to_string(void* handle, void** out) noexcept {
    Record* rec = object_or_raise(handle);
    if (!rec || !out) return 0;
    *out = py_str(std::string_view(rec->display_text()));
    return *out ? 1 : 0;
}

// Only a bad first handle raises. A null, stale or non-object argument on the other side just
// compares unequal.
int equals(void* handle, VariantArg* other) noexcept {
    Record* rec = object_or_raise(handle);
    if (!rec) return 0;
    Record* other_rec = variant_object(other);
    return other_rec && same_object(*rec, *other_rec) ? 1 : 0;
}

// type_object_of keeps one record per type name, so two calls give different handles that still
// compare equal.
int type_of(void* handle, void** out) noexcept {
    Record* rec = object_or_raise(handle);
    if (!rec || !out) return 0;
    *out = new_handle(type_object_of(rec->type_name));
    return *out ? 1 : 0;
}

int ToStringOfObj(void* handle, void** out) noexcept {
    if (enter(kType, "ToStringOfObj", H{handle}, P{out})) return 0;
    return to_string(handle, out);
}

int ToStringOfStc(void* handle, void** out) noexcept {
    if (enter(kType, "ToStringOfStc", H{handle}, P{out})) return 0;
    return to_string(handle, out);
}

int GetHashOfObj(void* handle) noexcept {
    if (enter(kType, "GetHashOfObj", H{handle})) return 0;
    Record* rec = object_or_raise(handle);
    return rec ? hash_of(*rec) : 0;
}

int GetHashOfStc(void* handle) noexcept {
    if (enter(kType, "GetHashOfStc", H{handle})) return 0;
    Record* rec = object_or_raise(handle);
    return rec ? hash_of(*rec) : 0;
}

int IsEqualsOfObj(void* handle, VariantArg* other) noexcept {
    if (enter(kType, "IsEqualsOfObj", H{handle}, other)) return 0;
    return equals(handle, other);
}

int IsEqualsOfStc(void* handle, VariantArg* other) noexcept {
    if (enter(kType, "IsEqualsOfStc", H{handle}, other)) return 0;
    return equals(handle, other);
}

// True when the object is of the type a System.Type object describes, by class, base or interface.
int IsTypeOf(void* handle, VariantArg* type) noexcept {
    if (enter(kType, "IsTypeOf", H{handle}, type)) return 0;
    Record* rec = object_or_raise(handle);
    Record* type_rec = variant_object(type);
    if (!rec || !type_rec) return 0;
    auto name = type_rec->props.find("FullName");
    // The end test must come before the iterator is read below; type_object_of is what fills
    // FullName.
    if (type_rec->type_name != "System.Type" || name == type_rec->props.end()) return 0;
    auto text = std::get_if<std::string>(&name->second);
    return text && rec->is_a(*text) ? 1 : 0;
}

// Takes a variant instead of a handle, so a null or stale object gives 0 without an exception.
int GetTypeName(VariantArg* value, void** out) noexcept {
    if (enter(kType, "GetTypeName", static_cast<const VariantArg*>(value), P{out})) return 0;
    Record* rec = variant_object(value);
    if (!rec || !out) return 0;
    *out = py_str(std::string_view(rec->type_name));
    return *out ? 1 : 0;
}

int GetObjType(void* handle, void** out) noexcept {
    if (enter(kType, "GetObjType", H{handle}, P{out})) return 0;
    return type_of(handle, out);
}

int GetStcType(void* handle, void** out) noexcept {
    if (enter(kType, "GetStcType", H{handle}, P{out})) return 0;
    return type_of(handle, out);
}

// Only sets a flag: the record stays readable and the handle stays live until release_handle ends
// it.
void Dispose(void* handle) noexcept {
    if (enter(kType, "Dispose", H{handle})) return;
    if (Record* rec = object_or_raise(handle)) rec->disposed = true;
}

const EntryPoint kEntries[] = {
    {kType, "ToStringOfObj", entry(&ToStringOfObj)},
    {kType, "ToStringOfStc", entry(&ToStringOfStc)},
    {kType, "GetHashOfObj", entry(&GetHashOfObj)},
    {kType, "GetHashOfStc", entry(&GetHashOfStc)},
    {kType, "IsEqualsOfObj", entry(&IsEqualsOfObj)},
    {kType, "IsEqualsOfStc", entry(&IsEqualsOfStc)},
    {kType, "IsTypeOf", entry(&IsTypeOf)},
    {kType, "GetTypeName", entry(&GetTypeName)},
    {kType, "GetObjType", entry(&GetObjType)},
    {kType, "GetStcType", entry(&GetStcType)},
    {kType, "Dispose", entry(&Dispose)},
};
// Must stay below kEntries, since objects in one source file are initialised in order of
// definition.
const Registrar kRegistrar(kEntries);

}  // namespace
