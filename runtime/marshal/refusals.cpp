// The capture of refusal texts shared by every converter's raising site.
#include "runtime/marshal/refusals.h"

PyShRefusalCapture g_refusal_capture;
