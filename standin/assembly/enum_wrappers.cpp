// The stand-in's enumeration wrapper types: type objects, casts, boxing and assignability of enumeration values.
//
// They answer as .NET does for an enumeration: its type object is System.Type, a cast or a
// reinterpretation accepts only a boxed value of the enumeration (null casts nothing, another
// object raises InvalidCastException where .NET's cast would, and is no cast for "as").
#include "enum_wrappers.h"

#include <string>

namespace standin {

namespace {

const TypeRegistrar kEnumType("System.Enum", "System.ValueType",
                              {"System.IComparable", "System.IFormattable", "System.IConvertible"});

int value_of(const Record& rec) noexcept {
    auto found = rec.props.find(kEnumValueKey);
    if (found == rec.props.end()) return 0;
    auto n = std::get_if<std::int64_t>(&found->second);
    return n ? static_cast<int>(*n) : 0;
}

void raise_invalid_cast(const Record& rec, const char* target) noexcept {
    try {
        std::string message = "Unable to cast object of type '" + rec.type_name + "' to type '" + target + "'.";
        raise_net_exception("System.InvalidCastException", message.c_str());
    } catch (...) {
    }
}

// A new handle on the type object; 0 when none could be made, with the exception raised.
int write_type(const char* type_name, void** type_handle) noexcept {
    *type_handle = new_handle(type_object_of(type_name));
    if (*type_handle) return 1;
    raise_net_exception("System.OutOfMemoryException", "Insufficient memory to continue the execution of the program.");
    return 0;
}

}  // namespace

int enum_type_of(const EnumWrapper& e, void** type_handle) noexcept {
    if (enter(e.wrapper_type, "btp_TypeOf", P{type_handle})) return 0;
    return write_type(e.net_type, type_handle);
}

int enum_cast_to(const EnumWrapper& e, const VariantArg* source, int* value) noexcept {
    if (enter(e.wrapper_type, "btp_CastTo", source, P{value})) return -1;
    if (source == nullptr || source->value == nullptr) return 0;  // null is no value of a value type
    Record* rec = object_or_raise(source->value);
    if (!rec) return -1;
    if (!rec->is_a(e.net_type)) {
        raise_invalid_cast(*rec, e.net_type);
        return -1;
    }
    *value = value_of(*rec);
    return 1;
}

int enum_reinterpret_obj(const EnumWrapper& e, void* handle, int* value) noexcept {
    if (enter(e.wrapper_type, "btp_ReInterpretObj", H{handle}, P{value})) return 0;
    Record* rec = object_or_raise(handle);
    if (!rec) return 0;
    if (!rec->is_a(e.net_type)) {
        raise_invalid_cast(*rec, e.net_type);
        return 0;
    }
    *value = value_of(*rec);
    return 1;
}

int enum_as_uni_enum(const EnumWrapper& e, int value, void** enum_handle) noexcept {
    if (enter(e.wrapper_type, "btp_AsUniEnum", value, P{enum_handle})) return 0;
    RecordPtr rec = make_record(e.net_type);
    if (rec) {
        try {
            rec->props[kEnumValueKey] = static_cast<std::int64_t>(value);
            rec->text = std::string(e.net_type) + "(" + std::to_string(value) + ")";
        } catch (...) {
            rec = nullptr;
        }
    }
    *enum_handle = new_handle(rec);
    if (*enum_handle) return 1;
    raise_net_exception("System.OutOfMemoryException", "Insufficient memory to continue the execution of the program.");
    return 0;
}

int enum_cast_as(const EnumWrapper& e, void* handle, int* value) noexcept {
    if (enter(e.wrapper_type, "btp_CastAs", H{handle}, P{value})) return -1;
    Record* rec = deref(handle);
    if (!rec || !rec->is_a(e.net_type)) return 0;
    *value = value_of(*rec);
    return 1;
}

int enum_is_assignable(const EnumWrapper& e, void* handle) noexcept {
    if (enter(e.wrapper_type, "btp_IsAssignable", H{handle})) return 0;
    Record* rec = deref(handle);
    return rec && rec->is_a(e.net_type) ? 1 : 0;
}

// Every value of an enumeration, named or not, boxes to the enumeration's own type.
int enum_get_type(const EnumWrapper& e, int value, void** type_handle) noexcept {
    if (enter(e.wrapper_type, "btp_GetType", value, P{type_handle})) return 0;
    return write_type(e.net_type, type_handle);
}

}  // namespace standin
