// The platform SDK's logger: every SDK unit logs through kx_ol_log (the runtime core's SDK
// logging family) with its unit tag, the function and the source line.
#pragma once
#include "iot/core.h"

// kx_log(LEVEL, "text %d", value) in a unit that defines KX_TAG.
#define kx_log(level, ...) kx_ol_log((level), KX_TAG, __func__, __LINE__, __VA_ARGS__)
