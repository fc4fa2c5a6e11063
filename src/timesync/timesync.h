// Time synchronisation: one SNTP exchange per server until the box's clock is set once.
#pragma once
#include <cstdint>

#include "core/core.h"

extern "C" {
// One exchange with a server ("host" or "host:port"; port 123 by default): 1 when the clock was
// set (to the server's transmit time plus hours), 0 otherwise.
int32_t sntp_start(const char* server, int32_t hours);
// The SNTP thread: passes over the server list until one exchange succeeds.
void* stnp_handle_loop(void* arg);
}

namespace iot_sntp {

constexpr int32_t kServerCount = 10;
constexpr int32_t kServerMax = 64;         // one server text, with its terminator
constexpr int32_t kRequestSize = 48;       // the standard client request
constexpr int32_t kReplyMin = 48;
constexpr int32_t kReplyMax = 128;
constexpr uint32_t kNtpUnixDelta = 2208988800u;  // NTP seconds of 1970-01-01
constexpr uint32_t kPassPauseS = 2;       // pause after a pass without success
// The earliest clock a server may give (2020-01-01): anything before is not a real time.
constexpr int64_t kEarliestUnix = 1577836800;

// The settings key of server i (0-based): "SntpServer1" to "SntpServer10".
void server_key(int32_t i, char* out, int32_t size);
// Server i from the settings, or its default; "" for a server left out (an empty value).
void server_at(int32_t i, char* out, int32_t size);
// The default list, in trying order.
const char* default_server(int32_t i);

// The Unix seconds of an NTP transmit time (the era of 2036 onwards when its top bit is clear),
// or -1 for a time that is zero, before kEarliestUnix or beyond what time_t holds.
int64_t ntp_to_unix(uint32_t ntp_seconds);
// Checks a whole reply (mode, length, transmit time) from host and sets the clock from it with
// the hour offset; logs as the exchange does. 1 when the clock was set.
int32_t handle_reply(const uint8_t* reply, int32_t length, const char* host, int32_t hours);
// One pass over the server list; 1 as soon as a server set the clock.
int32_t sntp_pass(void);

}  // namespace iot_sntp

extern "C" {
// Starts the time synchronisation (start-up sequence).
int32_t load_sntp(void);
}
