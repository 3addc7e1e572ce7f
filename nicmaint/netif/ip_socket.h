// The one way this subsystem talks to the kernel's network stack: interface requests on
// a short-lived IPv4 datagram socket, opened per operation and closed before it returns.
#pragma once

#include <net/if.h>

class ip_socket {
 public:
  ip_socket();
  ~ip_socket();
  ip_socket(const ip_socket&) = delete;
  ip_socket& operator=(const ip_socket&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Issues one interface request; true when the kernel accepted it.
  bool request(unsigned long command, struct ifreq* ifr) const;

 private:
  int fd_;
};

// Copies at most 15 characters of an interface name into a 16-byte name field and
// terminates it: the kernel's names are never longer, so a longer one is cut.
void copy_if_name(char* field, const char* name);

// Copies the name into the request the same way.
void set_request_name(struct ifreq* ifr, const char* name);
