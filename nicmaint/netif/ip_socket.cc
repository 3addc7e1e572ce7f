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

void set_request_name(struct ifreq* ifr, const char* name) {
  strncpy(ifr->ifr_name, name, IFNAMSIZ);
  ifr->ifr_name[IFNAMSIZ - 1] = '\0';
}
