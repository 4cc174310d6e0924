// The table of tables through which .NET builds and reads Python values, and the object-API table.
#pragma once

extern "C" void*** get_all_py_wrapper_callbacks();

// The object-API table .NET is handed: get None, take a reference, drop one.
extern "C" void** pyhost_object_api_callbacks();
