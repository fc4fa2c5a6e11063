// Firmware update operations started from the controller link and the cloud (declared in the
// public header).
#pragma once
#include <cstdint>

#include "iot_api.h"
