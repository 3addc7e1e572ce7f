/*
 * Owns one datagram socket for the life of the object and passes interface requests through it to
 * ioctl. If the socket cannot be made, fd_ stays negative, and the destructor then closes nothing.
 */
#include "nicmaint/netif/ip_socket.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// A close interrupted by a signal is tried again, but never without end.
constexpr int close_attempts = 3;
}  // namespace

ip_socket::ip_socket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}

ip_socket::~ip_socket() {
  if (fd_ < 0)
    return;
  for (int attempt = 0; attempt < close_attempts; ++attempt) {
    if (close(fd_) == 0 || errno != EINTR)
      break;
  }
}

bool ip_socket::request(unsigned long command, struct ifreq* ifr) const {
  return ioctl(fd_, command, ifr) == 0;
}

void copy_if_name(char* field, const char* name) {
  // Stopping at 15 leaves room for a terminator: "eth0" gives length 4, then 12 zero bytes.
  const size_t length = strnlen(name, IFNAMSIZ - 1);
  memcpy(field, name, length);
  memset(field + length, 0, IFNAMSIZ - length);
}

void set_request_name(struct ifreq* ifr, const char* name) {
  copy_if_name(ifr->ifr_name, name);
}
