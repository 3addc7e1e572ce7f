// Asks the firmware whether a hardware management console manages the machine.
#pragma once

namespace evtrelay {

// 1 when one of the system parameters 0 to 15 says "HmcStat=1", else 0.
int check_hmc();

}  // namespace evtrelay
