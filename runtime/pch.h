// Precompiled header of the product: the interpreter's API and the standard headers most files use.
#pragma once
#include "runtime/compat.h"
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
