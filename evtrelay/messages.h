// The forwarder's diagnostic output: the configuration reader's messages and the traces,
// both shown only with -d.
#pragma once

#include <cstdint>

namespace evtrelay {

// Set by -d.
extern std::int32_t debug;

// The message sink of the configuration reader: the message on standard error, unchanged.
void log_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A trace line on standard output, cut to 1023 characters.
void dbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace evtrelay
