// The texts that nicmaint prints, as its whole-program tests expect them.
#pragma once

namespace nicmaint_texts {

inline constexpr char usage_text[] =
    "Usage:\n"
    "    nicmaint [-o old_firmware] [-n new_firmware] device\n"
    "    nicmaint [-b batchmode] [-t test] [-l loop] device\n"
    "        where test can be asftest, intrtest, memtest, miitest,\n"
    "              pkttest, regtest, cputest, or nictest\n"
    "              batchmode can be 0, 1, 2\n";

}  // namespace nicmaint_texts
