// Built where the platform library is missing: answers as a machine whose firmware has no
// run-time services, failing every call and leaving the buffer as it was.
#include "platform/librtas/sysparm.h"

extern "C" int rtas_get_sysparm(unsigned int parameter, unsigned int length, char* data) {
  static_cast<void>(parameter);
  static_cast<void>(length);
  static_cast<void>(data);
  return -1;
}
