// The link of the modem-service stand-ins to the modem peer of the world.
//
// Requests go to the peer's control socket (R/run/modem.sock), one line each, answered by one
// line: "ok KEY=VALUE ..." (values percent-encoded) or "error TEXT". Indications, service
// up/down notes and data-call events come on the peer's event socket (R/run/modem/events.sock),
// one line each, read by a thread of the stand-in's own that blocks in a read.
#pragma once
#include <cstddef>
#include <cstdint>

namespace peer_link {

// Sends one request line (without its line end). true when the peer answered "ok": reply then
// holds the text after "ok " (NUL-terminated, cut to size). false on an "error" answer or when
// the peer cannot be reached (reply then holds the reason).
bool request(const char* line, char* reply, size_t size);

// The value of KEY in a "KEY=VALUE KEY=VALUE" text, percent-decoded into out (cut to size).
// false when the key is absent (out is then empty).
bool value(const char* text, const char* key, char* out, size_t size);
// The value of KEY as a number; fallback when absent or not a number.
int64_t number(const char* text, const char* key, int64_t fallback);

// Percent-encodes text for a request line (spaces, '%', '=' and controls), cut to size.
void encode(const char* text, char* out, size_t size);

// Starts the event reader once per process image (later calls only add the handler). Each event
// line is given to every handler on the reader's thread. At most 4 handlers. kinds names the
// first words of the event lines this stand-in takes ("dsi", "ind down up", "loc"): the reader
// tells the peer when it connects, and the peer sends it only those, so a stand-in's thread does
// not wake for the others' events (the NMEA bursts, once a second).
typedef void (*event_handler)(const char* line);
void subscribe(event_handler handler, const char* kinds);

}  // namespace peer_link
