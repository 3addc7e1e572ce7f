// nicmaint in the simulated machine: where the vel7100 module is looked for.
#include <string>
#include <vector>

#include "tests/nicmaint/driver_swap_machine.h"

namespace {

using namespace machine_testing;

// Builds the module path for one search template; slot must be 0 to 3, in search order. The paths
// end in a dot, so suffix comes without one: slot 0 with kernel 2.4 and suffix o gives
// /opt/vel7100/2.4/vel7100.o.
std::string templ(int slot, const std::string& kernel, const std::string& suffix) {
  const std::string paths[] = {
      "/opt/vel7100/" + kernel + "/vel7100.",
      "/lib/modules/" + kernel + "/kernel/3rdparty/vel7100/vel7100.",
      "/lib/modules/" + kernel + "/kernel/drivers/addon/vel7100/vel7100.",
      "/lib/modules/" + kernel + "/kernel/drivers/net/vel/vel7100.",
  };
  return paths[slot] + suffix;
}

struct search_case {
  const char* name;
  std::string kernel;
  std::vector<std::string> modules;  // files laid down
  std::vector<std::string> args;     // before the interface name
  std::string loaded;                // the module insmod is given
};

TEST(DriverSwapSearch, TheFirstTemplateNamingAFileWins) {
  SKIP_WITHOUT_MACHINE();
  const std::string k26 = "2.6.5-7.244-pseries64";
  // Several rows lay down a second file that must lose. On a 2.6 kernel slot 3 with .ko beats slot
  // 0 with .o, and on 2.4.21 slot 1 with .o beats slot 0 with .ko: the kernel release decides the
  // suffix, and slot order counts among files that have it.
  const search_case cases[] = {
      {"first template", k26, {templ(0, k26, "ko"), templ(1, k26, "ko")}, {}, templ(0, k26, "ko")},
      {"second template", k26, {templ(1, k26, "ko"), templ(3, k26, "ko")}, {}, templ(1, k26, "ko")},
      {"third template", k26, {templ(2, k26, "ko")}, {}, templ(2, k26, "ko")},
      {"last template", k26, {templ(3, k26, "ko"), templ(0, k26, "o")}, {}, templ(3, k26, "ko")},
      {"2.4 kernels load .o",
       "2.4.21-pseries",
       {templ(0, "2.4.21-pseries", "ko"), templ(1, "2.4.21-pseries", "o")},
       {},
       templ(1, "2.4.21-pseries", "o")},
      {"bare 2.4", "2.4", {templ(0, "2.4", "o")}, {}, templ(0, "2.4", "o")},
      {"2.2 kernels load .o", "2.2.19", {templ(2, "2.2.19", "o")}, {}, templ(2, "2.2.19", "o")},
      {"3.0 kernels load .ko",
       "3.0.101",
       {templ(0, "3.0.101", "ko")},
       {},
       templ(0, "3.0.101", "ko")},
      {"-d bypasses the search",
       k26,
       {templ(0, k26, "ko"), "/opt/custom/vel7100.ko"},
       {"-d", "/opt/custom/vel7100.ko"},
       "/opt/custom/vel7100.ko"},
  };
  for (const search_case& c : cases) {
    // run_nicmaint has already put a release line at the top of the scenario, so the row's kernel
    // depends on this later line taking effect.
    std::string scenario = "release " + c.kernel + "\niface eth0 tg3 3.10 up\n";
    for (const std::string& module : c.modules)
      scenario += "module " + module + " vel7100 7.1.12\n";
    std::vector<std::string> args = c.args;
    args.push_back("eth0");
    const machine_run got = run_nicmaint(scenario, args);
    // The closing rmmod vel7100 shows that the loaded module was accepted and that the temporary
    // driver was taken out again.
    EXPECT_EQ(got.tools, "rmmod tg3\ninsmod " + c.loaded + "\nrmmod vel7100\n") << c.name << "\n"
                                                                                << got.result.err;
    EXPECT_NE(got.result.err.find("Temperarily change Velantis driver to " + c.loaded + "\n"),
              std::string::npos)
        << c.name;
  }
}

}  // namespace
