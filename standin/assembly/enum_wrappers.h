// The stand-in's .NET wrapper types of bound enumerations: the seven static entry points every one of them has.
//
// A generated file names one enumeration (its wrapper type and its .NET type) and registers the
// seven functions below, instantiated on it, so that a call reaches its enumeration without any
// lookup. A boxed enumeration value is a record of the enumeration's .NET type holding the value
// under kEnumValueKey; a record without one holds 0, as default(T) does.
#pragma once
#include "standin_assembly.h"

namespace standin {

struct EnumWrapper {
    const char* wrapper_type;  // "WrpNs_Brivex.WrpNs_Diagram.WrpCs_AlignNam_9259BBCC"
    const char* net_type;      // "Brivex.Diagram.AlignNameValue"
};

constexpr const char kEnumValueKey[] = "value__";

int enum_type_of(const EnumWrapper& e, void** type_handle) noexcept;
int enum_cast_to(const EnumWrapper& e, const VariantArg* source, int* value) noexcept;
int enum_reinterpret_obj(const EnumWrapper& e, void* handle, int* value) noexcept;
int enum_as_uni_enum(const EnumWrapper& e, int value, void** enum_handle) noexcept;
int enum_cast_as(const EnumWrapper& e, void* handle, int* value) noexcept;
int enum_is_assignable(const EnumWrapper& e, void* handle) noexcept;
int enum_get_type(const EnumWrapper& e, int value, void** type_handle) noexcept;

template <const EnumWrapper& E>
int EnumTypeOf(void** type_handle) noexcept {
    return enum_type_of(E, type_handle);
}
template <const EnumWrapper& E>
int EnumCastTo(const VariantArg* source, int* value) noexcept {
    return enum_cast_to(E, source, value);
}
template <const EnumWrapper& E>
int EnumReInterpretObj(void* handle, int* value) noexcept {
    return enum_reinterpret_obj(E, handle, value);
}
template <const EnumWrapper& E>
int EnumAsUniEnum(int value, void** enum_handle) noexcept {
    return enum_as_uni_enum(E, value, enum_handle);
}
template <const EnumWrapper& E>
int EnumCastAs(void* handle, int* value) noexcept {
    return enum_cast_as(E, handle, value);
}
template <const EnumWrapper& E>
int EnumIsAssignable(void* handle) noexcept {
    return enum_is_assignable(E, handle);
}
template <const EnumWrapper& E>
int EnumGetType(int value, void** type_handle) noexcept {
    return enum_get_type(E, value, type_handle);
}

}  // namespace standin
