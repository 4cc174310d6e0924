// Builder of brivex.diagram._morvik._interop.
#pragma once
#include "runtime/compat.h"

extern "C" PyObject* wrpPye_mlit_FFFFFFFF_interop_wrappers();
