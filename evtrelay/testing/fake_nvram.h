// Test helper: a stand-in for the platform's nvram command that records each command line
// it was run with and exits with chosen statuses (the probe's and the update's).
#pragma once

#include <string>

#include "tests/support/process.h"

namespace evtrelay::testing {

inline void write_fake_nvram(const std::string& path, const std::string& log, int probe_status,
                             int update_status) {
  testing_support::write_file(path,
                              "#!/bin/sh\n"
                              "echo \"$0 $*\" >> '" +
                                  log +
                                  "'\n"
                                  "case \"$1\" in\n"
                                  "  --print-config=*) echo 'azo,os-auto-restart=1'; exit " +
                                  std::to_string(probe_status) +
                                  " ;;\n"
                                  "esac\n"
                                  "exit " +
                                  std::to_string(update_status) + "\n",
                              0755);
}

}  // namespace evtrelay::testing
