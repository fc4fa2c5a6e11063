/*
 * libIotSvr: the application library of the telematics box.
 *
 * This header is the library's contract with its loader and with every outside caller: each
 * operation exported from libIotSvr.so is declared here, with C linkage and fixed-width types.
 * Everything not declared here is hidden.
 *
 * Results: application operations return 1 (IOT_SUCCESS) for success and 0 for failure; queries
 * return a length or a count and 0 on failure; the few exceptions are noted at the operation.
 *
 * The contract is kept in one section file per subsystem under iot/; this header includes them
 * all, and the loader and outside callers include this header only.
 */
#ifndef IOT_API_H
#define IOT_API_H

#include "iot/core.h"
#include "iot/config.h"
#include "iot/state.h"
#include "iot/buslink.h"
#include "iot/ble.h"
#include "iot/cellular.h"
#include "iot/cloud.h"
#include "iot/update.h"
#include "iot/dfu.h"
#include "iot/power.h"

#endif /* IOT_API_H */
