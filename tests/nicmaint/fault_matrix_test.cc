// nicmaint in the simulated machine, with every outside part failing in turn: the core
// utility ending its output in each phase, the module tools, the interfaces, the network
// scripts and the log file. Whatever failed, the run must end with its exit code and its
// messages, leave no child behind, make the utility non-executable again, unload the
// temporary driver it loaded and leave the interfaces as they were.
#include <string>
#include <vector>

#include "tests/nicmaint/driver_swap_machine.h"

namespace {

using namespace machine_testing;
using testing_support::program_result;
using testing_support::temp_dir;
using testing_support::write_file;

struct matrix_run {
  machine_run got;
  std::string mode;   // the utility's file mode after the run, octal
  std::string left;   // processes still in the machine after nicmaint ended
  std::string exits;  // one line per utility run that ended before nicmaint did
  std::string log;    // the -g log file, when the row asks for one
  bool velcli_started = false;
  std::string folder;  // the row's folder, for the paths it named
};

matrix_run run_matrix_cell(const std::string& machine_lines, const std::string& velcli_scenario,
                           std::vector<std::string> args, bool with_log) {
  temp_dir dir;
  const std::string scenario = dir.file("scenario");
  write_file(scenario, std::string("release ") + release + "\nvelcli " +
                           velcli_wrapper(dir, velcli_scenario) + "\n" + machine_lines +
                           "file /opt/velnicutil/cpu05.bin cpu05\n"
                           "file /opt/velnicutil/cpu.bin cpu\n");
  const std::string state = dir.file("state");
  if (with_log)
    args.insert(args.begin(), {"-g", dir.file("nicmaint.log")});
  for (std::string& arg : args) {
    // Files of the row live in its own folder.
    if (arg.rfind("@/", 0) == 0)
      arg = dir.file(arg.substr(2));
  }
  write_file(dir.file("image.bin"), std::string(4096, '\x5a'));

  matrix_run cell;
  // The pre-flight refuses a run over ssh without a terminal.
  cell.got = run_in_machine(scenario, state, args, after_checks,
                            {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "VELCLI_SCENARIO"});
  cell.got.velcli = file_or_empty(dir.file("transcript"));
  cell.mode = file_or_empty(state + "/mode");
  cell.left = file_or_empty(state + "/left");
  cell.exits = file_or_empty(state + "/velcli-exits");
  cell.log = file_or_empty(dir.file("nicmaint.log"));
  cell.velcli_started = testing_support::file_exists(state + "/velcli-link");
  cell.folder = dir.path();
  return cell;
}

const std::string involking =
    "An unexpected error encountered when involking the core flash/diag utility.\n";
const std::string selecting =
    "An unexpected error encountered when running the core flash/diag utility.\n";
const std::string diag_ended =
    "An unexpected error encountered when running the core diag utility.\n";
const std::string listing_ended =
    "An unexpected error encountered when running the core flash utility.\n";
const std::string backup_ended = "An unexpected error encountered when getting firmware info.\n";
const std::string programming_ended = "An unexpected error encountered when updateing firmware.\n";
const std::string completion_ended =
    "An unexpected error encountered when waiting for firmware update to complete.\n";
// A programming cut short may have left part of the image.
const std::string recover_advice =
    "The flash may hold a partial image: do not reboot the machine; program the image again "
    "with -n first.\n";

// The core utility ending its output in each phase of the conversation, on both machines.
struct phase_cell {
  const char* name;
  std::string velcli;             // the simulated utility's scenario
  std::vector<std::string> args;  // before the interface name; @/ is the row's folder
  int exit_code;
  std::string err;       // the conversation's messages, between the driver's; @/ as in args
  std::string commands;  // what the utility read before its output ended; @/ as in args
};

std::string in_folder(std::string text, const std::string& folder) {
  for (size_t at; (at = text.find("@/")) != std::string::npos;)
    text.replace(at, 1, folder);
  return text;
}

// Everything a cell must leave behind, whatever failed.
void expect_clean_end(const matrix_run& cell, const std::string& where) {
  EXPECT_EQ(cell.left, "") << where << ": processes left in the machine";
  if (cell.velcli_started) {
    EXPECT_EQ(cell.exits, "0\n") << where << ": the utility was not waited for";
    EXPECT_EQ(cell.mode, "440\n") << where;
  } else {
    // Never run, never made executable or changed back: as installed.
    EXPECT_EQ(cell.exits, "") << where;
    EXPECT_EQ(cell.mode, "755\n") << where;
  }
}

TEST(FaultMatrix, TheCoreUtilityEndingInEachPhase) {
  SKIP_WITHOUT_MACHINE();
  const phase_cell cells[] = {
      {"before any output", "end_at = start\n", {}, 5, involking + selecting + listing_ended, ""},
      {"before the first prompt",
       "end_at = banner\n",
       {},
       5,
       involking + selecting + listing_ended,
       ""},
      {"right after the first prompt",
       "end_at = first_prompt\n",
       {},
       5,
       selecting + listing_ended,
       ""},
      {"selecting the device", "end_at = dev\n", {}, 5, selecting + listing_ended, "dev 1\n"},
      {"setting the error control",
       "end_at = errctrl\n",
       {"-t", "memtest", "-t", "cputest"},
       5,
       diag_ended + diag_ended + diag_ended,
       "dev 1\nerrctrl a\n"},
      {"in a test",
       "end_at = loop\nend_test = cputest\n",
       {"-t", "memtest", "-t", "cputest"},
       5,
       diag_ended,
       "dev 1\nerrctrl a\nloop 1 memtest\nloop 1 cputest\n"},
      {"in the listing",
       "end_at = dir\n",
       {"-o", "@/backup.img", "-n", "@/image.bin"},
       5,
       listing_ended,
       "dev 1\ndir\n"},
      {"in the backup",
       "end_at = sedump\n",
       {"-o", "@/backup.img"},
       5,
       backup_ended,
       "dev 1\ndir\nsedump -l131072 @/backup.img\ny"},
      {"in the backup, with an image to program",
       "end_at = sedump\n",
       {"-o", "@/backup.img", "-n", "@/image.bin"},
       5,
       backup_ended,
       "dev 1\ndir\nsedump -l131072 @/backup.img\ny"},
      {"programming, before the marker",
       "end_at = seprg\n",
       {"-n", "@/image.bin"},
       5,
       programming_ended + recover_advice,
       "dev 1\ndir\nseprg @/image.bin\n"},
      {"programming, after the marker",
       "end_at = seprg_marker\n",
       {"-n", "@/image.bin"},
       5,
       completion_ended + recover_advice,
       "dev 1\ndir\nseprg @/image.bin\n"},
  };
  for (const phase_cell& c : cells) {
    for (const bool swapped : {true, false}) {
      const std::string where = std::string(c.name) + (swapped ? ", swapped" : ", ready");
      std::vector<std::string> args = c.args;
      args.push_back("eth1");
      // The log gets every message as standard error does.
      const matrix_run cell =
          run_matrix_cell(swapped ? swapped_machine : ready_machine, c.velcli, args, true);
      const program_result& r = cell.got.result;

      EXPECT_EQ(r.exit_code, c.exit_code) << where << "\n" << r.err;
      const std::string conversation = in_folder(c.err, cell.folder);
      const std::string err =
          swapped ? swap_start + conversation + unloading + restoring : conversation;
      EXPECT_EQ(r.err, err) << where;
      EXPECT_EQ(cell.log, err) << where;
      // A conversation cut short never claims an upgrade.
      EXPECT_EQ(r.out.find("has been upgraded successfully"), std::string::npos) << where;
      ASSERT_TRUE(cell.velcli_started) << where;
      EXPECT_EQ(cell.got.velcli, in_folder(c.commands, cell.folder)) << where;
      expect_clean_end(cell, where);
      EXPECT_EQ(cell.got.during_addr, cell.got.before_addr) << where;
      if (swapped) {
        EXPECT_EQ(cell.got.tools, swap_tools) << where;
        EXPECT_EQ(cell.got.init, restarted) << where;
        EXPECT_EQ(cell.got.during_link, cell.got.before_link) << where;
      } else {
        EXPECT_EQ(cell.got.tools, "") << where;
        EXPECT_EQ(cell.got.init, "") << where;
        EXPECT_NE(line_of(cell.got.during_link, "eth1").find(",UP>"), std::string::npos) << where;
        EXPECT_EQ(cell.got.after_link, cell.got.before_link) << where;
        EXPECT_EQ(cell.got.after_addr, cell.got.before_addr) << where;
      }
    }
  }
}

// What became of the interfaces, where the run cannot leave them exactly as they were.
enum class interfaces {
  as_before,       // the same links and addresses after the run
  as_before_run,   // the same while the utility ran; the unload then takes the adapters away
  addresses_kept,  // a failed swap undoes nothing, but no address is lost or made up
};

// The driver, the interfaces, the network scripts and the log failing around a listing.
struct machine_cell {
  const char* name;
  std::string machine;
  std::vector<std::string> args;  // before the interface name eth1; @/ is the row's folder
  int exit_code;
  std::string err;
  std::string tools;
  std::string init;
  bool velcli_runs;
  interfaces after;
};

TEST(FaultMatrix, TheMachineFailingAroundTheRun) {
  SKIP_WITHOUT_MACHINE();
  const std::string insmod_error =
      "insmod: ERROR: could not insert module " + module_ko + ": Invalid module format\n";
  const machine_cell cells[] = {
      {"the unload before the run fails",
       swapped_machine + "fail rmmod tg3\n",
       {},
       4,
       swap_start + "Failed unloading Velantis device driver tg3.\n",
       "rmmod tg3\n",
       "",
       false,
       interfaces::addresses_kept},
      {"the load fails",
       swapped_machine + "fail insmod\n",
       {},
       4,
       swap_start + insmod_error + "Failed loading Velantis device driver " + module_ko + ".\n",
       "rmmod tg3\ninsmod " + module_ko + "\n",
       "",
       false,
       interfaces::addresses_kept},
      {"an interface cannot be taken down",
       swapped_machine + "refuse-down eth0\n",
       {},
       4,
       swap_start + "Network interface eth0 does not exist.\nUnable to bring down eth0.\n",
       "rmmod tg3\n",
       "",
       false,
       interfaces::addresses_kept},
      {"an interface does not come back",
       swapped_machine + "vanish eth0\n",
       {},
       4,
       swap_start + "Network interface eth0 does not exist.\nUnable to restore network eth0.\n",
       "rmmod tg3\ninsmod " + module_ko + "\n",
       "",
       false,
       interfaces::addresses_kept},
      {"the unload after the run fails",
       swapped_machine + "fail rmmod vel7100\n",
       {},
       0,
       swap_start + unloading + "Failed unloading Velantis device driver vel7100.\n" + restoring,
       swap_tools,
       restarted,
       true,
       interfaces::addresses_kept},
      {"no network script",
       tg3_adapters,
       {},
       0,
       swap_start + unloading + restoring,
       swap_tools,
       "",
       true,
       interfaces::as_before_run},
      {"the network script fails",
       tg3_adapters + "script /etc/init.d/network fail\n",
       {},
       0,
       swap_start + unloading + restoring + "Failed restarting network\n",
       swap_tools,
       restarted,
       true,
       interfaces::as_before_run},
      {"the coldplug script fails",
       swapped_machine + "script /etc/init.d/coldplug fail\n",
       {},
       0,
       swap_start + unloading + restoring + "Failed restarting coldplug\n",
       swap_tools,
       "/etc/init.d/coldplug restart\n" + restarted,
       true,
       interfaces::as_before_run},
      {"the log file cannot be made",
       swapped_machine,
       {"-g", "@/missing/nicmaint.log"},
       1,
       "Can not open log file @/missing/nicmaint.log for writing.\n",
       "",
       "",
       false,
       interfaces::as_before},
      {"the log file cannot be made, ready machine",
       ready_machine,
       {"-g", "@/missing/nicmaint.log"},
       1,
       "Can not open log file @/missing/nicmaint.log for writing.\n",
       "",
       "",
       false,
       interfaces::as_before},
  };
  for (const machine_cell& c : cells) {
    std::vector<std::string> args = c.args;
    args.push_back("eth1");
    const matrix_run cell = run_matrix_cell(c.machine, "", args, false);
    const program_result& r = cell.got.result;

    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, in_folder(c.err, cell.folder)) << c.name;
    // The usage follows a command-line error, and only that.
    EXPECT_EQ(r.out.rfind("Usage:\n", 0) == 0, c.exit_code == 1) << c.name << "\n" << r.out;
    EXPECT_EQ(cell.got.tools, c.tools) << c.name;
    EXPECT_EQ(cell.got.init, c.init) << c.name;
    EXPECT_EQ(cell.velcli_started, c.velcli_runs) << c.name;
    if (c.velcli_runs) {
      EXPECT_EQ(cell.got.velcli, "dev 1\ndir\nquit\n") << c.name;
    }
    expect_clean_end(cell, c.name);
    switch (c.after) {
      case interfaces::as_before:
        EXPECT_EQ(cell.got.after_link, cell.got.before_link) << c.name;
        EXPECT_EQ(cell.got.after_addr, cell.got.before_addr) << c.name;
        break;
      case interfaces::as_before_run:
        EXPECT_EQ(cell.got.during_link, cell.got.before_link) << c.name;
        EXPECT_EQ(cell.got.during_addr, cell.got.before_addr) << c.name;
        break;
      case interfaces::addresses_kept:
        for (const char* name : {"eth0", "eth1"}) {
          const std::string after = line_of(cell.got.after_addr, name);
          if (!after.empty()) {
            EXPECT_EQ(after, line_of(cell.got.before_addr, name)) << c.name << " " << name;
          }
        }
        break;
    }
  }
}

}  // namespace
