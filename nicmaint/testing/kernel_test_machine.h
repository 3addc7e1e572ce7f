// For tests that need real kernel interfaces: the test binary runs itself again inside the
// simulated machine (a private network and mount namespace with the driver-query preload),
// where it may make tap devices and write the machine's driver table freely.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// Why the machine is missing, or empty inside it.
inline std::string& machine_missing() {
  static std::string why;
  return why;
}

// Call first in main(). Outside the machine it re-executes the binary inside it and never
// returns; when the machine cannot be made here it records why and returns.
inline void enter_machine(char** argv) {
  if (getenv("VEL_MACHINE_STATE") != nullptr)
    return;
  if (geteuid() != 0) {
    machine_missing() = "kernel interface tests need root for network namespaces";
    return;
  }
  if (system("unshare --net --mount true > /dev/null 2>&1") != 0) {
    machine_missing() = "unshare cannot make network and mount namespaces here";
    return;
  }
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    machine_missing() = "cannot find this test binary to run it inside the machine";
    return;
  }
  self[length] = '\0';
  std::string args = "";
  for (char** arg = argv + 1; *arg != nullptr; ++arg)
    args += std::string(" '") + *arg + "'";
  fflush(nullptr);
  const std::string command =
      std::string("exec '") + VEL_MACHINE_RUNNER + "' /dev/null -- '" + self + "'" + args;
  execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  machine_missing() = "cannot start the simulated machine";
}

#define SKIP_OUTSIDE_MACHINE()           \
  do {                                   \
    if (!machine_missing().empty())      \
      GTEST_SKIP() << machine_missing(); \
  } while (false)

inline std::string machine_file(const std::string& name) {
  return std::string(getenv("VEL_MACHINE_STATE")) + "/" + name;
}

inline void set_machine_file(const std::string& name, const std::string& text) {
  std::ofstream(machine_file(name), std::ios::trunc) << text;
}

inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr)
    out += buffer;
  pclose(pipe);
  return out;
}

inline std::string link_view(const std::string& name) {
  return shell_output("ip -o link show dev " + name + " | sed 's/^[0-9]*: //; s/ qdisc [^ ]*//;" +
                      " s/NO-CARRIER,//; s/,LOWER_UP//; s/ state [A-Z]*//'");
}

inline std::string addr_view(const std::string& name) {
  return shell_output("ip -o -4 addr show dev " + name + " | sed 's/^[0-9]*: //'");
}
