// Platform SDK, device unit: identity and versions of the module.
#pragma once
#include <cstdint>

extern "C" {
int32_t KX_DEV_GetImei(char* buf, int32_t size);
int32_t KX_DEV_GetMeid(char* buf, int32_t size);
int32_t KX_DEV_GetEsn(char* buf, int32_t size);
int32_t KX_DEV_GetFirmwareVersion(char* buf, int32_t size);
int32_t KX_DEV_GetDeviceModel(char* buf, int32_t size);
int32_t KX_DEV_GetManufacturer(char* buf, int32_t size);
int32_t KX_DEV_GetHardwareVersion(char* buf, int32_t size);
}

namespace kx_sdk {
// The SDK's own AT sender: the command (at most 63 characters, "\r\n" added) on the AT port,
// the reply chunk by chunk into reply (128 bytes, cleared before each read) until a chunk holds
// "OK" (or one of also_done, when given): 0; a wait that times out 1; a failed wait or port -1.
constexpr int32_t kAtReplySize = 128;
int32_t at_send(const char* cmd, char* reply, const char* also_done, const char* tag);
// The text after prefix up to CR LF (or the end) of reply into out (cut to size): true when
// prefix was found.
bool at_field(const char* reply, const char* prefix, char* out, int32_t size);
}  // namespace kx_sdk
