// nicmaint in the simulated machine, interrupted in each phase of a run as a terminal or a
// shutdown interrupts it: SIGINT, SIGHUP or SIGTERM sent to nicmaint's process group once
// the phase shows in the machine's logs, and a second nicmaint started meanwhile. The
// phase in progress must finish (a module tool, a backup, the programming), nothing must
// start after it, the clean-up must run whole, and the run must end by the signal.
#include <csignal>
#include <string>
#include <vector>

#include "tests/nicmaint/driver_swap_machine.h"

namespace {

using namespace machine_testing;
using testing_support::program_result;
using testing_support::temp_dir;
using testing_support::write_file;

// The machine's part of a cell, as a script run inside it with nicmaint's path and
// arguments. nicmaint runs in a session of its own, as a job that a shell started, with
// its standard output and error read through pipes. A watcher waits for the phase line;
// then it sends the signal to nicmaint's group (after a hangup, once the readers of
// nicmaint's output are gone, as a dropped connection leaves them), or starts the second
// run, and only then lets the paced phase go on. The launcher records how nicmaint ended.
constexpr char cell_script[] = R"sh(
s=$VEL_MACHINE_STATE
view before
mkfifo "$s/out.fifo" "$s/err.fifo"
cat "$s/out.fifo" > "$s/out" & out_reader=$!
cat "$s/err.fifo" > "$s/err" & err_reader=$!
(
  until grep -qxF -- "$PHASE_LINE" "$PHASE_LOG" 2> /dev/null; do
    [ -e "$s/ended" ] && exit 0
    sleep 0.01
  done
  until [ -s "$s/nicmaint.pid" ]; do sleep 0.01; done
  if [ "$INTERRUPTION" = second ]; then
    "$1" $SECOND_ARGS > "$s/second-out" 2> "$s/second-err"
    echo $? > "$s/second-code"
  else
    [ "$INTERRUPTION" = HUP ] && kill $out_reader $err_reader
    kill -s "$INTERRUPTION" -- -"$(cat "$s/nicmaint.pid")"
  fi
  touch "$s/resume"
) &
watcher=$!
perl -MPOSIX -e '
  my $s = $ENV{VEL_MACHINE_STATE};
my $pid = fork();
if ($pid == 0) {
  POSIX::setsid();
  exec {
    $ARGV[0]
  }
  @ARGV;
  POSIX::_exit(127);
}
open(my $p, ">", "$s/nicmaint.pid.new");
print $p "$pid\n";
close($p);
rename("$s/nicmaint.pid.new", "$s/nicmaint.pid");
waitpid($pid, 0);
my $status = $ ? ;
open(my $e, ">", "$s/ended");
print $e(($status & 127) ? "signal ".($status & 127) : "exit ".($status >> 8)), "\n";
close($e);' "$@" > "$s/out.fifo" 2> "$s/err.fifo"
wait $watcher
wait $out_reader $err_reader
stat -c %a /run/nicmaint.lock > "$s/lock-mode"
view after
)sh";

const std::string clean_up = unloading + restoring;
const std::string completing =
    "The firmware update is being completed; it cannot be interrupted safely.\n";
const std::string upgraded =
    "Velantis firmware has been upgraded successfully. Reboot the machine to take effect.\n";

// Where the phase line shows.
enum class log { tools, init, velcli };

// A paced phase lasts until the watcher has sent its signal; should the watcher never fire,
// the cell still ends after this long and fails.
constexpr char long_wait[] = "60000";

struct cell_result : interface_views {
  std::string out, err, log;  // nicmaint's standard output and error, its -g log
  std::string ended;          // how nicmaint ended: "signal N" or "exit N"
  std::string tools, init, commands, phases;
  std::string modules;  // the modules loaded when the run has ended
  std::string paced;    // the paced module tools and scripts that got to their end
  std::string mode, left, exits;
  std::string lock_mode;  // of the run lock file, octal
  bool velcli_started = false;
  std::string backup, flash, image;
  std::string second_code, second_out, second_err;
  bool second_backup_kept = false;  // the second run's -o file is where it was, not renamed
  std::string folder;
};

struct cell_plan {
  std::string machine;            // scenario lines of the machine
  std::string velcli;             // the simulated utility's own scenario lines
  std::vector<std::string> args;  // before the interface name eth1; @/ is the cell's folder
  log phase_log;
  std::string phase_line;
  std::string interruption;  // INT, HUP, TERM, or second
};

std::string in_folder(std::string text, const std::string& folder) {
  for (size_t at; (at = text.find("@/")) != std::string::npos;)
    text.replace(at, 1, folder);
  return text;
}

cell_result run_cell(const cell_plan& plan) {
  temp_dir dir;
  const std::string state = dir.file("state");
  const std::string velcli_lines =
      "phase_log = " + dir.file("phases") + "\nresume_file = " + state + "/resume\n" + plan.velcli;
  const std::string scenario = dir.file("scenario");
  write_file(scenario, std::string("release ") + release + "\nvelcli " +
                           velcli_wrapper(dir, velcli_lines) + "\n" + plan.machine +
                           "file /opt/velnicutil/cpu05.bin cpu05\n"
                           "file /opt/velnicutil/cpu.bin cpu\n");
  const std::string image(4096, '\x5a');
  write_file(dir.file("image.bin"), image);
  write_file(dir.file("second.img"), "kept");

  std::vector<std::string> args = {"-g", dir.file("nicmaint.log")};
  for (const std::string& arg : plan.args)
    args.push_back(in_folder(arg, dir.path()));
  args.push_back("eth1");

  const char* const logs[] = {"/tools.log", "/init.log", ""};
  const std::string phase_log = plan.phase_log == log::velcli
                                    ? dir.file("phases")
                                    : state + logs[static_cast<int>(plan.phase_log)];
  testing_support::program_run run;
  run.argv = nicmaint_in_machine(scenario, state,
                                 std::string(view_function) + cell_script + after_checks, args);
  run.env = {"PHASE_LOG=" + phase_log, "PHASE_LINE=" + in_folder(plan.phase_line, dir.path()),
             "INTERRUPTION=" + plan.interruption,
             "SECOND_ARGS=-o " + dir.file("second.img") + " eth1"};
  // The pre-flight refuses a run over ssh without a terminal.
  run.unset = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "VELCLI_SCENARIO"};
  const program_result machine = testing_support::run_program(run);
  EXPECT_EQ(machine.exit_code, 0) << machine.err;

  cell_result got;
  got.out = file_or_empty(state + "/out");
  got.err = file_or_empty(state + "/err");
  got.log = file_or_empty(dir.file("nicmaint.log"));
  got.ended = file_or_empty(state + "/ended");
  got.tools = file_or_empty(state + "/tools.log");
  got.init = file_or_empty(state + "/init.log");
  got.commands = file_or_empty(dir.file("transcript"));
  got.phases = file_or_empty(dir.file("phases"));
  got.modules = file_or_empty(state + "/modules");
  got.paced = file_or_empty(state + "/paced.log");
  got.mode = file_or_empty(state + "/mode");
  got.lock_mode = file_or_empty(state + "/lock-mode");
  got.left = file_or_empty(state + "/left");
  got.exits = file_or_empty(state + "/velcli-exits");
  got.velcli_started = testing_support::file_exists(state + "/velcli-link");
  read_interface_views(state, got);
  got.backup = file_or_empty(dir.file("backup.img"));
  got.flash = file_or_empty(dir.file("flash"));
  got.image = image;
  got.second_code = file_or_empty(state + "/second-code");
  got.second_out = file_or_empty(state + "/second-out");
  got.second_err = file_or_empty(state + "/second-err");
  got.second_backup_kept = file_or_empty(dir.file("second.img")) == "kept" &&
                           !testing_support::file_exists(dir.file("second.img.bak"));
  got.folder = dir.path();
  return got;
}

// What became of the flash and the backup file.
enum class flash_work {
  none,        // no backup file, the flash as it was made
  backup,      // the backup file holds the whole flash image, the flash is unchanged
  programmed,  // the flash begins with the whole new image
};

struct phase_row {
  const char* name;
  std::string machine;
  std::string velcli;
  std::vector<std::string> args;
  log phase_log;
  std::string phase_line;
  std::string commands;  // what the utility read: nothing after the interruption but "quit"
  std::string err;       // every message but the last, which names the signal
  flash_work flash;
  std::string out_has;  // a text the output must hold, when not empty
};

const std::vector<phase_row>& phase_rows() {
  static const std::vector<phase_row> rows = {
      {"insmod in progress",
       swapped_machine + "pace insmod " + long_wait + "\n",
       "",
       {"-o", "@/backup.img", "-n", "@/image.bin"},
       log::tools,
       "insmod " + module_ko,
       "",
       swap_start + clean_up,
       flash_work::none,
       ""},
      {"the listing",
       swapped_machine,
       std::string("pace = dir ") + long_wait + "\n",
       {"-o", "@/backup.img", "-n", "@/image.bin"},
       log::velcli,
       "dir",
       "dev 1\ndir\nquit\n",
       swap_start + clean_up,
       flash_work::none,
       "Firmware versions:"},
      {"the backup",
       swapped_machine,
       std::string("pace = sedump ") + long_wait + "\n",
       {"-o", "@/backup.img", "-n", "@/image.bin"},
       log::velcli,
       "sedump",
       "dev 1\ndir\nsedump -l131072 @/backup.img\nquit\n",
       swap_start + clean_up,
       flash_work::backup,
       "Saving 128 KB firmware to file @/backup.img."},
      {"the programming before the marker line",
       swapped_machine,
       std::string("pace = seprg ") + long_wait + "\n",
       {"-n", "@/image.bin"},
       log::velcli,
       "seprg",
       "dev 1\ndir\nseprg @/image.bin\nquit\n",
       swap_start + completing + clean_up,
       flash_work::programmed,
       upgraded},
      {"the programming after the marker line",
       swapped_machine,
       std::string("pace = seprg_marker ") + long_wait + "\n",
       {"-n", "@/image.bin"},
       log::velcli,
       "seprg_marker",
       "dev 1\ndir\nseprg @/image.bin\nquit\n",
       swap_start + completing + clean_up,
       flash_work::programmed,
       upgraded},
      {"a diagnostic test",
       swapped_machine,
       std::string("pace = loop ") + long_wait + "\n",
       {"-t", "memtest", "-t", "cputest", "-l", "2"},
       log::velcli,
       "loop memtest 1",
       "dev 1\nerrctrl a\nloop 2 memtest\nquit\n",
       swap_start + clean_up,
       flash_work::none,
       "Test memtest passed."},
      {"rmmod of the temporary driver",
       swapped_machine + "pace rmmod " + long_wait + " vel7100\n",
       "",
       {},
       log::tools,
       "rmmod vel7100",
       "dev 1\ndir\nquit\n",
       swap_start + clean_up,
       flash_work::none,
       "Firmware versions:"},
      {"the network restart",
       swapped_machine + "pace scripts " + long_wait + "\n",
       "",
       {},
       log::init,
       "/etc/init.d/network restart",
       "dev 1\ndir\nquit\n",
       swap_start + clean_up,
       flash_work::none,
       "Firmware versions:"},
      {"the listing, on a machine that needs no swap",
       ready_machine,
       std::string("pace = dir ") + long_wait + "\n",
       {"-o", "@/backup.img"},
       log::velcli,
       "dir",
       "dev 1\ndir\nquit\n",
       "",
       flash_work::none,
       "Firmware versions:"},
  };
  return rows;
}

struct signal_column {
  const char* interruption;  // as kill -s takes it
  int number;
  const char* name;  // as nicmaint names it
};

const signal_column signal_columns[] = {
    {"INT", SIGINT, "SIGINT"},
    {"HUP", SIGHUP, "SIGHUP"},
    {"TERM", SIGTERM, "SIGTERM"},
};

// Everything a run must leave behind, interrupted or not.
void expect_clean_end(const cell_result& got, bool swapped, const std::string& where) {
  EXPECT_EQ(got.left, "") << where << ": processes left in the machine";
  EXPECT_EQ(got.lock_mode, "600\n") << where;
  if (got.velcli_started) {
    EXPECT_EQ(got.exits, "0\n") << where << ": the utility was ended or not waited for";
    EXPECT_EQ(got.mode, "440\n") << where;
    // The swap wrote every interface back before the utility started.
    EXPECT_EQ(got.during_addr, got.before_addr) << where;
    if (swapped) {
      EXPECT_EQ(got.during_link, got.before_link) << where;
    }
  } else {
    EXPECT_EQ(got.exits, "") << where;
    EXPECT_EQ(got.mode, "755\n") << where;
  }
  if (swapped) {
    EXPECT_EQ(got.tools, swap_tools) << where;
    EXPECT_EQ(got.init, restarted) << where;
    // The temporary driver is gone; the network scripts of this machine load none.
    EXPECT_EQ(got.modules, "") << where;
  } else {
    // A down target is down again, with its addresses.
    EXPECT_EQ(got.tools, "") << where;
    EXPECT_EQ(got.init, "") << where;
    EXPECT_EQ(got.after_link, got.before_link) << where;
    EXPECT_EQ(got.after_addr, got.before_addr) << where;
  }
}

void expect_flash(const cell_result& got, flash_work work, const std::string& where) {
  const std::string made_flash_start = got.flash.substr(0, got.image.size());
  switch (work) {
    case flash_work::none:
      EXPECT_EQ(got.backup, "") << where;
      EXPECT_NE(made_flash_start, got.image) << where;
      break;
    case flash_work::backup:
      EXPECT_EQ(got.backup.size(), 131072u) << where;
      EXPECT_EQ(got.backup, got.flash) << where << ": the backup is not the whole flash";
      break;
    case flash_work::programmed:
      EXPECT_EQ(made_flash_start, got.image) << where << ": the new image is not all written";
      break;
  }
}

TEST(InterruptionMatrix, ASignalInEachPhase) {
  SKIP_WITHOUT_MACHINE();
  for (const phase_row& row : phase_rows()) {
    for (const signal_column& sig : signal_columns) {
      const std::string where = std::string(row.name) + ", " + sig.name;
      const bool swapped = row.machine.find("tg3") != std::string::npos;
      const cell_result got = run_cell(
          {row.machine, row.velcli, row.args, row.phase_log, row.phase_line, sig.interruption});

      EXPECT_EQ(got.ended, "signal " + std::to_string(sig.number) + "\n") << where << "\n"
                                                                          << got.err;
      const std::string err =
          in_folder(row.err, got.folder) + "nicmaint was interrupted by " + sig.name + ".\n";
      // Every message reaches the log; after a hangup nobody may read standard error any
      // more, so it holds the messages up to the hangup at most.
      EXPECT_EQ(got.log, err) << where;
      if (sig.number == SIGHUP) {
        EXPECT_EQ(err.compare(0, got.err.size(), got.err), 0) << where << "\n" << got.err;
      } else {
        EXPECT_EQ(got.err, err) << where;
      }
      if (sig.number != SIGHUP && !row.out_has.empty()) {
        EXPECT_NE(got.out.find(in_folder(row.out_has, got.folder)), std::string::npos)
            << where << "\n"
            << got.out;
      }
      EXPECT_EQ(got.commands, in_folder(row.commands, got.folder)) << where;
      EXPECT_EQ(got.velcli_started, !row.commands.empty()) << where;
      // A module tool or script that was under way when the signal came got to its end.
      const std::string paced = row.phase_log == log::tools  ? row.phase_line + "\n"
                                : row.phase_log == log::init ? "scripts\n"
                                                             : "";
      EXPECT_EQ(got.paced, paced) << where;
      if (row.phase_log == log::velcli) {
        EXPECT_NE(got.phases.find(row.phase_line + "\n"), std::string::npos) << where;
      }
      expect_flash(got, row.flash, where);
      expect_clean_end(got, swapped, where);
    }
  }
}

// A second nicmaint while one runs: refused before it changes anything, while the first
// goes on undisturbed.
struct second_row {
  const char* name;
  std::string machine;
  std::string velcli;
  std::vector<std::string> args;
  log phase_log;
  std::string phase_line;
  std::string commands;
  std::string err;
  flash_work flash;
};

TEST(InterruptionMatrix, ASecondRunMeanwhile) {
  SKIP_WITHOUT_MACHINE();
  const second_row rows[] = {
      {"during the driver swap",
       swapped_machine + "pace insmod " + long_wait + "\n",
       "",
       {},
       log::tools,
       "insmod " + module_ko,
       "dev 1\ndir\nquit\n",
       swap_start + clean_up,
       flash_work::none},
      {"during the programming",
       swapped_machine,
       std::string("pace = seprg ") + long_wait + "\n",
       {"-n", "@/image.bin"},
       log::velcli,
       "seprg",
       "dev 1\ndir\nseprg @/image.bin\nquit\n",
       swap_start + clean_up,
       flash_work::programmed},
  };
  for (const second_row& row : rows) {
    const cell_result got =
        run_cell({row.machine, row.velcli, row.args, row.phase_log, row.phase_line, "second"});
    EXPECT_EQ(got.second_code, "5\n") << row.name << "\n" << got.second_err;
    EXPECT_EQ(got.second_err,
              "Another nicmaint is running (it holds /run/nicmaint.lock). Exit.\n")
        << row.name;
    EXPECT_EQ(got.second_out, "") << row.name;
    EXPECT_TRUE(got.second_backup_kept) << row.name << ": the refused run renamed its backup";

    // The first run saw nothing of it: the module tools and the utility were called once.
    EXPECT_EQ(got.ended, "exit 0\n") << row.name << "\n" << got.err;
    EXPECT_EQ(got.err, in_folder(row.err, got.folder)) << row.name;
    EXPECT_EQ(got.log, got.err) << row.name;
    EXPECT_EQ(got.commands, in_folder(row.commands, got.folder)) << row.name;
    expect_flash(got, row.flash, row.name);
    expect_clean_end(got, true, row.name);
  }
}

}  // namespace
