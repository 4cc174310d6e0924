// The table of tables through which .NET builds and reads Python values.
#pragma once

extern "C" void*** get_all_py_wrapper_callbacks();
