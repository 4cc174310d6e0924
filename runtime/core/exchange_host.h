// Binds the interop assembly's exchange type: callback registration, handle release, type names.
#pragma once
#include <string>

#include "runtime/abi/records.h"

// Keeps two groups of function pointers into the interop assembly behind thin inline methods that
// pass their arguments on unchanged. ExchangeHost covers callback registration, handle release and
// service start-up; ObjectHost covers operations on handles, such as text, hash, equality and type
// queries. The pointers start null and the inline methods do not test them, so binding must have
// succeeded first: initialize returned true for the one, is_not_valid() returns false for the
// other.
class HostEnvironment;

class ExchangeHost {
public:
    static ExchangeHost* get_instance();

    bool initialize(const char* assembly);
    bool set_method_ptr(const HostEnvironment& host, const char* method, void** slot);
    const char* get_assembly_name() const { return assembly_; }
    // Cleared at the start of initialize, so after a failed attempt it describes that attempt and
    // not an earlier one.
    const std::string& error_msg() const { return message_; }

    void* get_type_name(void* handle) const { return get_type_name_(handle); }
    void set_exception_callback(void* cb) const { set_exception_callback_(cb); }
    void set_catch_and_clear_error_callback(void* cb) const { set_catch_and_clear_error_callback_(cb); }
    // Despite the bytes in its name, this forwards to the slot bound to SetU16StrBuilderCallback;
    // set_py_bytes_builder_callback is a separate registration.
    void set_u16_bytes_builder_callback(void* cb) const { set_u16_str_builder_callback_(cb); }
    void set_py_str_builder_callback(void* cb) const { set_py_str_builder_callback_(cb); }
    void set_py_unraisable_str_builder(void* cb) const { set_py_unraisable_str_builder_callback_(cb); }
    void set_py_bytes_builder_callback(void* cb) const { set_py_bytes_builder_callback_(cb); }
    void set_py_obj_api_callbacks(void** table) const { set_py_obj_api_callbacks_(table); }
    void set_py_static_callbacks(void*** table) const { set_py_static_callbacks_(table); }
    void set_py_generic_callbacks(void*** table) const { set_py_generic_callbacks_(table); }
    void free_pending_args(VariantArg* args, int count) const { free_pending_args_(args, count); }
    void free_instance(void* handle) const { free_instance_(handle); }
    void free_struct(void* handle) const { free_struct_(handle); }
    void init_services() const { init_services_(); }
    void* box_stc_target(void* handle) const { return box_stc_target_(handle); }

private:
    using PtrFn = void* (*)(void*);
    using SetFn = void (*)(void*);
    using SetTableFn = void (*)(void**);
    using SetTablesFn = void (*)(void***);
    // The slots are filled through void**, so the compiler cannot check these signatures against
    // the managed methods. A change on either side must be matched by hand on the other.
    PtrFn get_type_name_ = nullptr;
    SetFn set_exception_callback_ = nullptr;
    SetFn set_catch_and_clear_error_callback_ = nullptr;
    SetFn set_u16_str_builder_callback_ = nullptr;
    SetFn set_py_str_builder_callback_ = nullptr;
    SetFn set_py_unraisable_str_builder_callback_ = nullptr;
    SetFn set_py_bytes_builder_callback_ = nullptr;
    SetTableFn set_py_obj_api_callbacks_ = nullptr;
    SetTablesFn set_py_static_callbacks_ = nullptr;
    SetTablesFn set_py_generic_callbacks_ = nullptr;
    void (*free_pending_args_)(VariantArg*, int) = nullptr;
    SetFn free_instance_ = nullptr;
    SetFn free_struct_ = nullptr;
    void (*init_services_)() = nullptr;
    PtrFn box_stc_target_ = nullptr;
    const char* assembly_ = nullptr;
    std::string message_;
};

// Binds itself while being constructed, so get_instance() can return an object that must not be
// used; test is_not_valid() before the first forwarded call.
class ObjectHost {
public:
    static ObjectHost* get_instance();

    // One failed lookup marks the whole object invalid, even when other slots are already bound.
    bool set_method_ptr(const HostEnvironment& host, const char* method, void** slot);
    bool is_not_valid() const { return not_valid_; }
    const std::string& error_msg() const { return message_; }

    // The int results of this group are handed back as they came: nothing here interprets them or
    // sets a Python error, so that is left to the caller.
    int to_string_of_obj(void* h, void** out) const { return to_string_of_obj_(h, out); }
    int to_string_of_stc(void* h, void** out) const { return to_string_of_stc_(h, out); }
    int get_hash_code_of_obj(void* h) const { return get_hash_of_obj_(h); }
    int get_hash_code_of_stc(void* h) const { return get_hash_of_stc_(h); }
    int equals_of_obj(void* h, VariantArg* other) const { return is_equals_of_obj_(h, other); }
    int equals_of_stc(void* h, VariantArg* other) const { return is_equals_of_stc_(h, other); }
    int is_type_of(void* h, VariantArg* type) const { return is_type_of_(h, type); }
    // Takes a VariantArg and an out pointer, unlike the ExchangeHost method of the same name,
    // which takes a handle; each is bound to GetTypeName on its own managed type.
    int get_type_name(VariantArg* value, void** out) const { return get_type_name_(value, out); }
    int get_obj_type(void* h, void** out) const { return get_obj_type_(h, out); }
    int get_stc_type(void* h, void** out) const { return get_stc_type_(h, out); }
    void dispose(void* h) const { dispose_(h); }

    ObjectHost();

private:
    int (*to_string_of_obj_)(void*, void**) = nullptr;
    int (*to_string_of_stc_)(void*, void**) = nullptr;
    int (*get_hash_of_obj_)(void*) = nullptr;
    int (*get_hash_of_stc_)(void*) = nullptr;
    int (*is_equals_of_obj_)(void*, VariantArg*) = nullptr;
    int (*is_equals_of_stc_)(void*, VariantArg*) = nullptr;
    int (*is_type_of_)(void*, VariantArg*) = nullptr;
    int (*get_type_name_)(VariantArg*, void**) = nullptr;
    int (*get_obj_type_)(void*, void**) = nullptr;
    int (*get_stc_type_)(void*, void**) = nullptr;
    void (*dispose_)(void*) = nullptr;
    const char* assembly_ = nullptr;
    // Changes from false to true only; no method sets it back.
    bool not_valid_ = false;
    std::string message_;
};
