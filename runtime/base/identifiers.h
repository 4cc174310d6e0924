// Interned identifier strings used for attribute lookups and comparisons across the runtime.
#pragma once
#include "runtime/compat.h"

// Lists the strings the runtime needs as Python objects as X(variable, text) pairs, so that one
// list drives the declarations below and both the definitions and the interning loop in
// identifiers.cpp. A new identifier therefore needs one new line here and nothing else. For
// example, X(PyWrpIdOwn_Version, "VERSION") becomes an extern declaration here, a null pointer in
// identifiers.cpp, and then an interned "VERSION" once fn_intern_identifiers has run. Code that
// passes these variables to attribute lookups, as imports.cpp does, depends on that call having
// succeeded first, because until then they hold null.
#define BRIVEX_IDENTIFIERS(X)                                                 \
    X(PyWrpIdStr_Empty, "")                                                   \
    X(PyWrpIdRawIo_Write, "write")                                            \
    X(PyWrpIdRawIo_ReadInto, "readinto")                                      \
    X(PyWrpIdRawIo_Seek, "seek")                                              \
    X(PyWrpIdRawIo_Flush, "flush")                                            \
    X(PyWrpIdRawIo_Close, "close")                                            \
    X(PyWrpIdRawIo_Closed, "closed")                                          \
    X(PyWrpIdRawIo_Readable, "readable")                                      \
    X(PyWrpIdRawIo_Writable, "writable")                                      \
    X(PyWrpIdRawIo_Seekable, "seekable")                                      \
    X(PyWrpIdRawIo_Tell, "tell")                                              \
    X(PyWrpIdRawIo_Truncate, "truncate")                                      \
    X(PyWrpIdMarkattr_BrivexClrHost, "_brivex_clr_host")                      \
    X(PyWrpIdMarkattr_BrivexClrCastableObj, "_brivex_clr_castable_obj")       \
    X(PyWrpIdMarkattr_ExternalAncestor, "_external_ancestor")                 \
    X(PyWrpIdMarkattr_AdditionalInterfaces, "_additional_interfaces")         \
    X(PyWrpIdMarkattr_ImplicitInterfaces, "_implicit_interfaces")             \
    X(PyWrpIdTypeName_EnumType, "EnumType")                                   \
    X(PyWrpIdTypeName_EnumMeta, "EnumMeta")                                   \
    X(PyWrpIdTypeName_IntEnum, "IntEnum")                                     \
    X(PyWrpIdTypeName_IntFlag, "IntFlag")                                     \
    X(PyWrpIdTypeName_Uuid, "UUID")                                           \
    X(PyWrpIdTypeName_Decimal, "Decimal")                                     \
    X(PyWrpIdTypeName_DecimalTuple, "DecimalTuple")                           \
    X(PyWrpIdTypeName_RawIOBase, "RawIOBase")                                 \
    X(PyWrpIdTypeName_BufferedIOBase, "BufferedIOBase")                       \
    X(PyWrpIdTypeName_BytesAsStream, "BytesAsStream")                         \
    X(PyWrpIdTypeName_DateTime, "datetime")                                   \
    X(PyWrpIdTypeName_TimeZone, "timezone")                                   \
    X(PyWrpIdUuid_BytesLe, "bytes_le")                                        \
    X(PyWrpIdDecimal_Exponent, "exponent")                                    \
    X(PyWrpIdDecimal_Sign, "sign")                                            \
    X(PyWrpIdDecimal_Digits, "digits")                                        \
    X(PyWrpIdDecimal_AsTuple, "as_tuple")                                     \
    X(PyWrpIdDateTime_Tzinfo, "tzinfo")                                       \
    X(PyWrpIdDateTime_UtcOffset, "utcoffset")                                 \
    X(PyWrpIdDateTime_Utc, "utc")                                             \
    X(PyWrpIdList_Extend, "extend")                                           \
    X(PyWrpIdList_Pop, "pop")                                                 \
    X(PyWrpIdList_Clear, "clear")                                             \
    X(PyWrpIdList_Remove, "remove")                                           \
    X(PyWrpIdList_Index, "index")                                             \
    X(PyWrpIdTraceBack_FormatException, "format_exception")                   \
    X(PyWrpIdTraceBack_FormatExceptionOnly, "format_exception_only")          \
    X(PyWrpIdTraceBack_FormatExceptionWarning, "FormatCallbackException")     \
    X(PyWrpIdTraceBack_Unknown, "<unknown>")                                  \
    X(PyWrpIdType_Qualname, "__qualname__")                                   \
    X(PyWrpIdType_Class, "__class__")                                         \
    X(PyWrpIdType_InstanceCheck, "__instancecheck__")                         \
    X(PyWrpIdType_SubclassCheck, "__subclasscheck__")                         \
    X(PyWrpIdWeakref_Finalize, "finalize")                                    \
    X(PyWrpIdOwn_Version, "VERSION")                                          \
    X(PyWrpIdOwn_BackwardCompatibilityThreshold, "_BACKWARD_COMPATIBILITY_THRESHOLD") \
    X(PyWrpIdCastMeth_TypeOf, "_type_of")                                     \
    X(PyWrpIdCastMeth_AsUniEnum, "_as_uni_enum")                              \
    X(PyWrpIdTypeName_PurePath, "PurePath")                                   \
    X(PyWrpIdOsPath_DirName, "dirname")                                       \
    X(PyWrpIdOsPath_Join, "join")

extern "C" {
// Drops the text and keeps the variable name, since a declaration needs no value. The extern
// matters: without it each source file that includes this header would define its own copy and the
// link would fail on duplicates. Variable names must be unique in the list, because
// identifiers.cpp defines one variable per entry; two entries with the same text would be
// harmless, as both would hold the same interned object.
#define BRIVEX_DECLARE_ID(name, text) extern PyObject* name;
// Expands inside extern "C" so that the linkage agrees with the definitions, which sit in the same
// kind of block. The variables own their references for the life of the process, so code that uses
// one borrows it and must not release it. The interning function returns nothing: a caller learns
// of a failure from the pending Python error, and entries after the failing one may still be null.
BRIVEX_IDENTIFIERS(BRIVEX_DECLARE_ID)
#undef BRIVEX_DECLARE_ID
void fn_intern_identifiers();
}
