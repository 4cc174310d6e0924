// What every emulated class entry point shares: construction, the property bag, calls, scripted results and type tests.
//
// The entry points of each bound class are generated (tools/bindgen/standin_classes.py). Each one
// records its call with enter() and hands over to one of these functions, chosen by what the slot
// is and by the kind of its value:
//
//     int get_ID(void* self) noexcept {
//         if (enter(kType, "get_ID", H{self})) return 0;
//         return deliver<int>(read_property(kClass, "get_ID", self, Kind::integer));
//     }
//
// A getter answers what a setter stored under the property's .NET name (the entry point's name
// after its prefix: "get_ID", "set_ID" and "getsa_ID" all use "ID"), else the kind's neutral
// value; a read-only property of a class type answers one child object made on the first read,
// so that every read designates the same object. Methods answer the neutral value of their result
// kind (a new object for a class result). A test may script the result of the next call of any
// entry point (standin_script_result); that result is taken before anything else.
//
// Neutral values: 0 for every integer kind, enumerations and char; 0.0; false; "" for str; null
// (None) for bytes, object and every reference kind; DateTime 0 (unspecified kind); Guid all zero.
#pragma once

#include "standin_assembly.h"

// Results of kind str, bytes and object are Python objects, made through the product's callbacks
// and only handed on here, so the type stays opaque.
struct _object;
typedef struct _object PyObject;

namespace standin::classes {

// The kinds of value a slot carries, as far as storing and answering them differ.
enum class Kind {
    integer,    // int32, int64, uint16, uint32, char, enumerations
    real,       // double, float
    boolean,
    text,       // str
    bytes,
    object,     // any value: Python values are kept as the .NET values they convert to
    datetime,   // kept as the ticks word (kind in the two high bits)
    guid,       // kept as its 16 bytes, in .NET memory order
    instance,   // a declared class
    reference,  // interface, stream, list, typed array: a .NET object or null
    none,
};

// One emulated class: the wrapper type the product binds and the .NET full name of its objects.
struct ClassId {
    const char* type;
    const char* name;
};

// What a slot answers. The offset only matters for a DateTime of local kind.
struct Result {
    Value value;
    long long offset = 0;
};

// A Guid parameter, shown in the call log by its bytes.
struct GuidBytes {
    const unsigned char* p;
};
std::string text_of(GuidBytes v);

// A parameter of kind object, stored as the .NET value it stands for.
struct ObjectArg {
    const VariantArg* arg;
};

// ---------------------------------------------------------------------------------------------
// Slots

// A new object of the class (or what the test scripted): a new handle, null on failure.
void* construct(const ClassId& c, const char* entry) noexcept;

Result read_property(const ClassId& c, const char* entry, void* self, Kind kind) noexcept;
// A read-only property of a class type: the one child object of `type` the property holds.
Result read_child(const ClassId& c, const char* entry, void* self, const char* type) noexcept;
Result read_static(const ClassId& c, const char* entry, Kind kind) noexcept;
Result read_static_child(const ClassId& c, const char* entry, const char* type) noexcept;

// A method's result: scripted, else neutral; `type` names the object a class result makes.
Result call(const ClassId& c, const char* entry, void* self, Kind kind, const char* type = nullptr) noexcept;
Result call_static(const ClassId& c, const char* entry, Kind kind, const char* type = nullptr) noexcept;

// Parameters as stored values; false with a .NET exception raised when the value cannot be kept.
bool stored(long long v, Value& out) noexcept;
bool stored(double v, Value& out) noexcept;
bool stored(bool v, Value& out) noexcept;
bool stored(const PyStringArg* v, Value& out) noexcept;
bool stored(const PyBytesArg* v, Value& out) noexcept;
bool stored(const VariantArg* v, Value& out) noexcept;  // interface, stream, list, array: a .NET object
bool stored(ObjectArg v, Value& out) noexcept;
bool stored(GuidBytes v, Value& out) noexcept;
bool stored(void* handle, Value& out) noexcept;
inline bool stored(int v, Value& out) noexcept { return stored(static_cast<long long>(v), out); }
inline bool stored(unsigned short v, Value& out) noexcept { return stored(static_cast<long long>(v), out); }
inline bool stored(unsigned int v, Value& out) noexcept { return stored(static_cast<long long>(v), out); }
inline bool stored(float v, Value& out) noexcept { return stored(static_cast<double>(v), out); }

Record* static_record(const ClassId& c) noexcept;
// Keeps the value under the property the accessor `entry` belongs to.
void store(Record* rec, const char* entry, Value value) noexcept;

template <typename T>
void write_property(const ClassId&, const char* entry, void* self, T value) noexcept {
    Record* rec = object_or_raise(self);
    Value v;
    if (rec && stored(value, v)) store(rec, entry, std::move(v));
}

template <typename T>
void write_static(const ClassId& c, const char* entry, T value) noexcept {
    Value v;
    if (stored(value, v)) store(static_record(c), entry, std::move(v));
}

// ---------------------------------------------------------------------------------------------
// Results in their native forms

template <typename R>
R deliver(const Result& r) noexcept;
template <>
int deliver<int>(const Result& r) noexcept;
template <>
unsigned short deliver<unsigned short>(const Result& r) noexcept;
template <>
unsigned int deliver<unsigned int>(const Result& r) noexcept;
template <>
long long deliver<long long>(const Result& r) noexcept;
template <>
double deliver<double>(const Result& r) noexcept;
template <>
float deliver<float>(const Result& r) noexcept;
template <>
bool deliver<bool>(const Result& r) noexcept;
template <>
void* deliver<void*>(const Result& r) noexcept;        // class, typed array: a new handle or null
template <>
PyObject* deliver<PyObject*>(const Result& r) noexcept;  // str, bytes, object: a new reference or null

void deliver(const Result& r, long long* out) noexcept;        // DateTime: ticks word, offset
void deliver(const Result& r, unsigned char* out) noexcept;    // Guid: 16 bytes
void deliver(const Result& r, PyObjectOutArg* out) noexcept;   // interface
void deliver(const Result& r, PyCollectionArg* out) noexcept;  // stream, list

// ---------------------------------------------------------------------------------------------
// Type-level entry points, answered from the registered hierarchy

int type_of(const ClassId& c, void** out) noexcept;
int cast_to(const ClassId& c, const VariantArg* obj, void** out) noexcept;
int cast_as(const ClassId& c, void* handle, void** out) noexcept;
int reinterpret(const ClassId& c, void* handle, void** out) noexcept;
int is_assignable(const ClassId& c, void* handle) noexcept;

// A collection's own item access: 0 with a new handle of item `index`, 2 when out of range, -1
// with the exception raised for a dead handle.
int sq_get_item(const ClassId& c, void* self, int index, void** out) noexcept;

}  // namespace standin::classes
