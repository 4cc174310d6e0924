// What generated class bindings include: their family, and the wrappers and converters their functions name.
#pragma once
#include "families/call_forms.h"
#include "families/class_family.h"
#include "interop/stream_wrapper.h"
#include "interop/wrapper_types.h"
#include "runtime/base/errors.h"
#include "runtime/core/descriptors.h"
#include "runtime/core/sibling_api.h"
#include "runtime/marshal/datetime.h"
#include "runtime/marshal/decimal_uuid.h"
#include "runtime/marshal/numbers.h"
#include "runtime/marshal/strings.h"
