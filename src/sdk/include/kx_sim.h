// Platform SDK, SIM unit: ICCID, IMSI, card state, PIN handling, operator lock, number.
#pragma once
#include <cstdint>

extern "C" {
int32_t KX_SIM_GetICCID(char* buf, int32_t size);
int32_t KX_SIM_GetIMSI(char* buf, int32_t size);
int32_t KX_SIM_GetState(void);
int32_t KX_SIM_VerifyPIN(const char* pin);
int32_t KX_SIM_ChangePIN(const char* old_pin, const char* new_pin);
int32_t KX_SIM_Unlock(const char* pin);
int32_t KX_SIM_Lock(const char* pin);
int32_t KX_SIM_Unblock(const char* puk, const char* new_pin);
int32_t KX_SIM_GetPINTriesCnt(void);
int32_t KX_SIM_GetPUKTriesCnt(void);
int32_t KX_SIM_Operator_Lock(int32_t count, ...);
int32_t KX_SIM_Operator_Unlock(void);
int32_t KX_SIM_Get_Operator_Lockstate(int32_t* state);
int32_t KX_SIM_GetNumber(char* buf, int32_t size);
}

namespace kx_sdk {
// ICCID digits of the file content: each byte its low nibble then its high nibble as an upper
// case hex digit, ending at a byte 0xFF or the end. The length written (out holds size - 1
// digits at most and is terminated), -1 when out cannot take every digit.
int32_t iccid_from_file(const uint8_t* data, uint32_t len, char* out, int32_t size);
// IMSI digits of the file content: the high nibble of the second byte, then each further byte's
// low and high nibble, ending at 0xFF (a filler nibble F ends it too). -1 as above, or when the
// file is shorter than two bytes.
int32_t imsi_from_file(const uint8_t* data, uint32_t len, char* out, int32_t size);
// The operator-lock command for count codes: each code 5 or 6 digits (MCC-MNC). Its length, 0
// for an empty code, -1 for a code that is not MCC-MNC digits or a command over 127 characters.
int32_t operator_lock_command(int32_t count, const char* const* codes, char* out, int32_t size);
}  // namespace kx_sdk
