#include "nicmaint/coreutil/reader.h"

#include <cstring>

unsigned char carry_buf[carry_size];
int carry_len = 0;

// Placeholder until the reader lands.
int read_reply(int, char* dest, int, const char*) {
  dest[0] = '\0';
  return 0;
}

void reset_reply_reader() {
  memset(carry_buf, 0, sizeof carry_buf);
  carry_len = 0;
}
