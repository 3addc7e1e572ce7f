// nicmaint in the simulated machine, interrupted in each phase of a run as a terminal, a
// program or a shutdown interrupts it: SIGINT (once or twice), SIGHUP or SIGTERM sent to
// nicmaint's process group once the phase shows in the machine's logs, and a second
// nicmaint started meanwhile. A module tool or script in progress finishes; a first SIGINT
// lets the core utility's step end at its prompt and says at once how to stop now; SIGTERM,
// SIGHUP or a second SIGINT stop that step at once (the utility ended and reaped, a stopped
// backup put aside); the programming is never cut and says so at once. Nothing starts after
// the interruption, the clean-up runs whole, and the run ends by the signal that came first.
// A signal that was ignored when nicmaint started stays ignored in every phase. A storm of
// SIGHUP kills no module tool or script before it runs; a signal to every process of the
// control group does not cut the programming; every wait (a utility that lives on after
// quit or is refused by another instance's lock, a shutdown hold that does not end, a
// standard output nobody reads) ends soon after SIGTERM; the announcements come also during
// a flood of output.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/nicmaint/driver_swap_machine.h"

namespace {

using namespace machine_testing;
using testing_support::program_result;
using testing_support::temp_dir;
using testing_support::write_file;

// The machine's part of a cell, as a script run inside it with nicmaint's path and
// arguments. nicmaint runs in a session of its own, as a job that a shell started (under
// LAUNCH=nohup with SIGHUP ignored, under LAUNCH=background as "cmd &" of a script), with
// its standard output and error read through pipes (under LAUNCH=stuck-out a reader that
// stops reading), in the control group CGROUP when one is given, with the core utility's
// lock held by another process under HOLD_LOCK. A watcher waits for the phase line; then it
// sends the signal to nicmaint's group (after a hangup, once the readers of nicmaint's
// output are gone, as a dropped connection leaves them): once, a storm of SIGHUP until
// nicmaint has ended (HUPSTORM), two signals in turn ("HUP TERM"), or a signal to every
// process of the control group (CGTERM) - or it starts the second run. When the cell
// expects nicmaint to answer the signal at once (ACK_LINE), the watcher waits for that line
// in the -g log, with a bound of its own, before it sends a second SIGINT (INT2) or lets
// the paced phase go on. The launcher records how and when nicmaint ended.
constexpr char cell_script[] = R"sh(
s=$VEL_MACHINE_STATE
view before
mkfifo "$s/out.fifo" "$s/err.fifo"
if [ "$LAUNCH" = stuck-out ]; then
  # A reader that stops reading: it notes once the pipe is all but full, then reads nothing
  # until nicmaint has ended (or, should it never end, for a bound of its own).
  perl -e '
    open(my $in, "<", $ARGV[0]) or die;
    my ($s, $noted, $n) = ($ENV{VEL_MACHINE_STATE}, 0, 0);
    for (;;) {
      my $count = pack("L", 0);
      ioctl($in, 0x541B, $count);
      if (!$noted && unpack("L", $count) >= 65536 - 8192) {
        open(my $f, ">", "$s/out-full"); print $f "full\n"; close($f); $noted = 1;
      }
      last if -e "$s/ended" || ++$n > 6000;
      select(undef, undef, undef, 0.01);
    }
    open(my $out, ">", "$s/out"); my $chunk;
    while (sysread($in, $chunk, 65536)) { print $out $chunk; }' "$s/out.fifo" & out_reader=$!
else
  cat "$s/out.fifo" > "$s/out" & out_reader=$!
fi
cat "$s/err.fifo" > "$s/err" & err_reader=$!
holder=
if [ -n "$HOLD_LOCK" ]; then
  ( exec 9>> "$HOLD_LOCK"; flock 9; until [ -e "$s/ended" ]; do sleep 0.05; done ) & holder=$!
fi
# Whether signal $1 is still pending for nicmaint, not yet taken by it.
pending() {
  v=$(sed -n 's/^ShdPnd:[[:space:]]*//p' "/proc/$pid/status" 2> /dev/null)
  [ -n "$v" ] && [ $(( (0x$v >> ($(kill -l "$1") - 1)) & 1 )) = 1 ]
}
(
  until grep -qxF -- "$PHASE_LINE" "$PHASE_LOG" 2> /dev/null; do
    [ -e "$s/ended" ] && exit 0
    sleep 0.01
  done
  until [ -s "$s/nicmaint.pid" ]; do sleep 0.01; done
  pid=$(cat "$s/nicmaint.pid")
  group=-$pid
  if [ "$INTERRUPTION" = second ]; then
    "$1" $SECOND_ARGS > "$s/second-out" 2> "$s/second-err"
    echo $? > "$s/second-code"
  else
    [ "$INTERRUPTION" = HUP ] && kill $out_reader $err_reader
    perl -MTime::HiRes=time -e 'printf "%d\n", time() * 1000' > "$s/sent"
    case $INTERRUPTION in
      HUPSTORM)
        # Until nicmaint has ended, so that every child it starts meanwhile starts in it.
        ( while [ ! -e "$s/ended" ]; do kill -s HUP -- "$group" 2> /dev/null; done ) & ;;
      CG*)
        # As a service manager stops a unit: every process of its control group, twice, so
        # that one started meanwhile is not missed.
        for pass in 1 2; do
          for p in $(cat "$CGROUP/cgroup.procs"); do kill -s "${INTERRUPTION#CG}" "$p"; done
        done ;;
      *" "*)
        # The second only once nicmaint has taken the first (bounded), so they arrive in turn.
        kill -s "${INTERRUPTION% *}" -- "$group"
        n=0
        while pending "${INTERRUPTION% *}" && [ $n -lt 2000 ]; do n=$((n + 1)); sleep 0.01; done
        kill -s "${INTERRUPTION#* }" -- "$group" ;;
      *) kill -s "${INTERRUPTION%2}" -- "$group" ;;
    esac
    if [ -n "$ACK_LINE" ]; then
      n=0
      until grep -qxF -- "$ACK_LINE" "$NICMAINT_LOG" 2> /dev/null; do
        n=$((n + 1))
        if [ $n -gt 2000 ] || [ -e "$s/ended" ]; then touch "$s/no-ack"; break; fi
        sleep 0.01
      done
    fi
    [ "$INTERRUPTION" = INT2 ] && kill -s INT -- "$group"
  fi
  touch "$s/resume"
  # A run that does not end is a fault, not a hang of the suite: after a bound of its own,
  # every process of the run outside this script's group is killed.
  n=0
  until [ -e "$s/ended" ]; do
    n=$((n + 1))
    if [ $n -gt 12000 ]; then
      touch "$s/overdue"
      own=$(cut -d' ' -f5 "/proc/$$/stat")
      for p in /proc/[0-9]*; do
        [ "$p/ns/mnt" -ef "/proc/$$/ns/mnt" ] || continue
        [ "$(cut -d' ' -f5 "$p/stat" 2> /dev/null)" = "$own" ] || kill -s KILL "${p#/proc/}"
      done 2> /dev/null
      break
    fi
    sleep 0.01
  done
) &
watcher=$!
perl -MPOSIX -MTime::HiRes=time -e '
my $s = $ENV{VEL_MACHINE_STATE};
my $pid = fork();
if ($pid == 0) {
  POSIX::setsid();
  if ($ENV{CGROUP} ne "") {
    open(my $c, ">>", "$ENV{CGROUP}/cgroup.procs") or POSIX::_exit(126);
    print $c "$$\n";
    close($c) or POSIX::_exit(126);
  }
  $SIG{HUP} = "IGNORE" if $ENV{LAUNCH} eq "nohup";
  # The script itself gets the Ctrl-C too; it outlives it to report how its job ended.
  if ($ENV{LAUNCH} eq "background") {
    exec { "/bin/sh" } "sh", "-c",
      "trap : INT; \"\$@\" & job=\$!; " .
      "while :; do wait \$job; code=\$?; kill -0 \$job 2> /dev/null || exit \$code; done",
      "sh", @ARGV;
  }
  exec { $ARGV[0] } @ARGV;
  POSIX::_exit(127);
}
open(my $p, ">", "$s/nicmaint.pid.new");
print $p "$pid\n";
close($p);
rename("$s/nicmaint.pid.new", "$s/nicmaint.pid");
waitpid($pid, 0);
my $status = $?;
open(my $t, ">", "$s/ended-at");
printf $t "%d\n", time() * 1000;
close($t);
open(my $e, ">", "$s/ended");
print $e (($status & 127) ? "signal " . ($status & 127) : "exit " . ($status >> 8)), "\n";
close($e);' "$@" > "$s/out.fifo" 2> "$s/err.fifo"
wait $watcher
wait $out_reader $err_reader $holder
stat -c %a /run/nicmaint.lock > "$s/lock-mode"
view after
)sh";

const std::string clean_up = unloading + restoring;
const std::string completing =
    "The firmware update is being completed; it cannot be interrupted safely.\n";
const std::string upgraded =
    "Velantis firmware has been upgraded successfully. Reboot the machine to take effect.\n";

// Where the phase line shows: the module tools' or init scripts' log, the utility's phase
// log, the stand-in systemd-inhibit's log, nicmaint's -g log, its standard output, or the
// note that its standard output is all but full.
enum class log { tools, init, velcli, inhibit, nicmaint, out, out_full };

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
  std::string partial;         // the -o file put aside as .partial
  std::string earlier;         // the -o file of the run before, at .bak
  bool ack_missed = false;     // the line that answers the signal at once did not come
  std::string script_signals;  // the signal mask and ignored signals of each init script run
  std::string second_code, second_out, second_err;
  bool second_backup_kept = false;  // the second run's -o file is where it was, not renamed
  long long elapsed_ms = -1;        // from the (first) signal to nicmaint's end, when known
  std::string folder;
};

struct cell_plan {
  std::string machine;            // scenario lines of the machine
  std::string velcli;             // the simulated utility's own scenario lines
  std::vector<std::string> args;  // before the interface name eth1; @/ is the cell's folder
  log phase_log;
  std::string phase_line;
  std::string interruption;  // INT, HUP, TERM, INT2 (two SIGINTs), or second
  std::string ack_line;      // what nicmaint answers the (first) signal with at once
  std::string launch;        // "", nohup, background or stuck-out
  bool hold_lock = false;    // another process holds the core utility's lock
  std::string cgroup = "";   // the control group nicmaint runs in, when not empty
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
  // The backup of the run before, which the pre-flight moves to .bak.
  if (!plan.args.empty() && plan.args[0] == "-o")
    write_file(dir.file("backup.img"), "earlier backup");

  std::vector<std::string> args = {"-g", dir.file("nicmaint.log")};
  for (const std::string& arg : plan.args)
    args.push_back(in_folder(arg, dir.path()));
  args.push_back("eth1");

  const char* const logs[] = {"/tools.log", "/init.log", "",         "/inhibit.log",
                              "",           "/out",      "/out-full"};
  std::string phase_log = state + logs[static_cast<int>(plan.phase_log)];
  if (plan.phase_log == log::velcli)
    phase_log = dir.file("phases");
  if (plan.phase_log == log::nicmaint)
    phase_log = dir.file("nicmaint.log");
  testing_support::program_run run;
  run.argv = nicmaint_in_machine(scenario, state,
                                 std::string(view_function) + cell_script + after_checks, args);
  run.env = {"PHASE_LOG=" + phase_log,
             "PHASE_LINE=" + in_folder(plan.phase_line, dir.path()),
             "INTERRUPTION=" + plan.interruption,
             "ACK_LINE=" + plan.ack_line,
             "NICMAINT_LOG=" + dir.file("nicmaint.log"),
             "LAUNCH=" + plan.launch,
             "HOLD_LOCK=" + (plan.hold_lock ? dir.file("lock") : std::string()),
             "CGROUP=" + plan.cgroup,
             "SECOND_ARGS=-o " + dir.file("second.img") + " eth1"};
  // The pre-flight refuses a run over ssh without a terminal.
  run.unset = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "VELCLI_SCENARIO"};
  const program_result machine = testing_support::run_program(run);
  EXPECT_EQ(machine.exit_code, 0) << machine.err;
  EXPECT_FALSE(testing_support::file_exists(state + "/overdue")) << "the run did not end";

  cell_result got;
  got.out = file_or_empty(state + "/out");
  got.err = file_or_empty(state + "/err");
  got.log = file_or_empty(dir.file("nicmaint.log"));
  got.ended = file_or_empty(state + "/ended");
  got.tools = file_or_empty(state + "/tools.log");
  got.init = file_or_empty(state + "/init.log");
  got.commands = file_or_empty(dir.file("transcript"));
  // The flash is read back into a folder named anew for each run.
  const std::string read_back_folder = "/tmp/nicmaint-verify.";
  for (size_t at = got.commands.find(read_back_folder); at != std::string::npos;
       at = got.commands.find(read_back_folder, at)) {
    const size_t end = got.commands.find_first_of(" \n", at);
    got.commands.replace(at, end - at, "READ_BACK");
  }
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
  got.partial = file_or_empty(dir.file("backup.img.partial"));
  got.earlier = file_or_empty(dir.file("backup.img.bak"));
  got.ack_missed = testing_support::file_exists(state + "/no-ack");
  got.script_signals = file_or_empty(state + "/script-signals");
  got.flash = file_or_empty(dir.file("flash"));
  got.image = image;
  got.second_code = file_or_empty(state + "/second-code");
  got.second_out = file_or_empty(state + "/second-out");
  got.second_err = file_or_empty(state + "/second-err");
  got.second_backup_kept = file_or_empty(dir.file("second.img")) == "kept" &&
                           !testing_support::file_exists(dir.file("second.img.bak"));
  const std::string sent = file_or_empty(state + "/sent");
  const std::string ended_at = file_or_empty(state + "/ended-at");
  if (!sent.empty() && !ended_at.empty())
    got.elapsed_ms = std::stoll(ended_at) - std::stoll(sent);
  got.folder = dir.path();
  return got;
}

// What became of the flash and the backup file.
enum class flash_work {
  none,        // no backup file, the flash as it was made
  backup,      // the backup file holds the whole flash image, the flash is unchanged
  partial,     // the stopped backup is only at .partial, the flash is unchanged
  programmed,  // the flash begins with the whole new image
};

// What is under way when the signal comes, and so how the run answers it.
enum class phase_kind {
  tool,         // a module tool or script: it finishes, then the clean-up
  step,         // a step of the core utility: a first SIGINT lets it end, others stop it
  hang,         // a utility (or a wait) that never ends: only a stop ends it
  programming,  // never cut short
  launch,       // started with the signal ignored: the run completes
};

struct phase_row {
  std::string name;
  phase_kind kind;
  std::string machine;
  std::string velcli;
  std::vector<std::string> args;
  log phase_log;
  std::string phase_line;
  std::string commands;       // what the utility read when the step ended at its prompt
  std::string stopped;        // what it read when the step was stopped at once
  std::string stop_err;       // the messages of a stopped step
  flash_work flash;           // when the step ended at its prompt
  std::string out_has;        // a text the output must hold then, when not empty
  std::string launch;         // how nicmaint is started ("" as a plain job)
  const char* launch_signal;  // the one signal column of this row, when not null
  bool in_turn = false;       // also takes two signals in turn, and a SIGHUP storm (a tool)
  bool hold_lock = false;     // another process holds the core utility's lock
  bool bounded = false;       // the stop ends the run within the termination grace and a second
};

const std::string listing_commands = "dev 1\ndir\nquit\n";
const std::vector<std::string> backup_and_image = {"-o", "@/backup.img", "-n", "@/image.bin"};

const std::vector<phase_row>& phase_rows() {
  static const std::vector<phase_row> rows = {
      {"insmod in progress", phase_kind::tool, swapped_machine + "pace insmod " + long_wait + "\n",
       "", backup_and_image, log::tools, "insmod " + module_ko, "", "", "", flash_work::none, "",
       "", nullptr, true},
      {"the listing", phase_kind::step, swapped_machine,
       std::string("pace = dir ") + long_wait + "\n", backup_and_image, log::velcli, "dir",
       listing_commands, "dev 1\ndir\n", "", flash_work::none, "Firmware versions:", "", nullptr,
       true},
      {"the backup", phase_kind::step, swapped_machine,
       std::string("pace = sedump ") + long_wait + "\n", backup_and_image, log::velcli, "sedump",
       "dev 1\ndir\nsedump -l131072 @/backup.img\nyquit\n",
       "dev 1\ndir\nsedump -l131072 @/backup.img\ny",
       "The backup was stopped; what was saved of it is kept as @/backup.img.partial, not as "
       "@/backup.img.\nThe backup made before this run is still at @/backup.img.bak.\n",
       flash_work::backup, "Saving 128 KB firmware to file @/backup.img.", "", nullptr},
      {"the programming before the marker line",
       phase_kind::programming,
       swapped_machine,
       std::string("pace = seprg ") + long_wait + "\n",
       {"-n", "@/image.bin"},
       log::velcli,
       "seprg",
       "dev 1\ndir\nseprg @/image.bin\nsedump -l4096 READ_BACK\nquit\n",
       "",
       "",
       flash_work::programmed,
       upgraded,
       "",
       nullptr},
      {"the programming after the marker line",
       phase_kind::programming,
       swapped_machine,
       std::string("pace = seprg_marker ") + long_wait + "\n",
       {"-n", "@/image.bin"},
       log::velcli,
       "seprg_marker",
       "dev 1\ndir\nseprg @/image.bin\nsedump -l4096 READ_BACK\nquit\n",
       "",
       "",
       flash_work::programmed,
       upgraded,
       "",
       nullptr},
      {"a diagnostic test",
       phase_kind::step,
       swapped_machine,
       std::string("pace = loop ") + long_wait + "\n",
       {"-t", "memtest", "-t", "cputest", "-l", "2"},
       log::velcli,
       "loop memtest 1",
       "dev 1\nerrctrl a\nloop 2 memtest\nquit\n",
       "dev 1\nerrctrl a\nloop 2 memtest\n",
       "",
       flash_work::none,
       "Test memtest passed.",
       "",
       nullptr},
      // The first test after errctrl does not start after an interruption either.
      {"errctrl before the first test",
       phase_kind::step,
       swapped_machine,
       std::string("pace = errctrl ") + long_wait + "\n",
       {"-t", "asftest"},
       log::velcli,
       "errctrl",
       "dev 1\nerrctrl a\nquit\n",
       "dev 1\nerrctrl a\n",
       "",
       flash_work::none,
       "",
       "",
       nullptr},
      {"rmmod of the temporary driver",
       phase_kind::tool,
       swapped_machine + "pace rmmod " + long_wait + " vel7100\n",
       "",
       {},
       log::tools,
       "rmmod vel7100",
       listing_commands,
       "",
       "",
       flash_work::none,
       "Firmware versions:",
       "",
       nullptr},
      {"the network restart",
       phase_kind::tool,
       swapped_machine + "pace scripts " + long_wait + "\n",
       "",
       {},
       log::init,
       "/etc/init.d/network restart",
       listing_commands,
       "",
       "",
       flash_work::none,
       "Firmware versions:",
       "",
       nullptr},
      {"the listing, on a machine that needs no swap",
       phase_kind::step,
       ready_machine,
       std::string("pace = dir ") + long_wait + "\n",
       {"-o", "@/backup.img"},
       log::velcli,
       "dir",
       listing_commands,
       "dev 1\ndir\n",
       "",
       flash_work::none,
       "Firmware versions:",
       "",
       nullptr},
      {"a utility that never answers: the first prompt", phase_kind::hang, swapped_machine,
       "hang_at = first_prompt\n", backup_and_image, log::velcli, "hang first_prompt", "", "", "",
       flash_work::none, "", "", nullptr},
      {"a utility that never answers: the listing", phase_kind::hang, swapped_machine,
       "hang_at = dir\n", backup_and_image, log::velcli, "hang dir", "", "dev 1\ndir\n", "",
       flash_work::none, "", "", nullptr},
      {"a utility that never answers: a test",
       phase_kind::hang,
       ready_machine,
       "hang_at = loop\n",
       {"-t", "memtest", "-l", "100000"},
       log::velcli,
       "hang loop",
       "",
       "dev 1\nerrctrl a\nloop 100000 memtest\n",
       "",
       flash_work::none,
       "",
       "",
       nullptr},
      // Deaf waits: each is heard, and the stop ends the run within the grace and a second.
      {"a utility that lives on after quit",
       phase_kind::hang,
       swapped_machine,
       "hang_at = quit\n",
       {},
       log::velcli,
       "hang quit",
       "",
       listing_commands,
       "",
       flash_work::none,
       "",
       "",
       "TERM",
       false,
       false,
       true},
      {"another instance holds the utility's lock",
       phase_kind::hang,
       swapped_machine,
       "",
       {"-n", "@/image.bin"},
       log::nicmaint,
       "An instance exists. Exit.",
       "",
       "",
       "An instance exists. Exit.\nIf there is no other instance of this program running on "
       "the system, reboot the system.\n",
       flash_work::none,
       "",
       "",
       "TERM",
       false,
       true,
       true},
      {"a shutdown hold that does not end",
       phase_kind::hang,
       swapped_machine + "logind\nsystemd-inhibit hang\n",
       "",
       {"-n", "@/image.bin"},
       log::inhibit,
       "hold hang",
       "",
       "dev 1\ndir\nseprg @/image.bin\nsedump -l4096 READ_BACK\n",
       "",
       flash_work::programmed,
       "",
       "",
       "TERM",
       false,
       false,
       true},
      {"standard output that nobody reads",
       phase_kind::hang,
       ready_machine,
       "",
       {"-t", "memtest", "-l", "1000000"},
       log::out_full,
       "full",
       "",
       "dev 1\nerrctrl a\nloop 1000000 memtest\n",
       "",
       flash_work::none,
       "",
       "stuck-out",
       "TERM",
       false,
       false,
       true},
      // A signal that comes while nicmaint is busy with a flood of output is told at once too.
      {"a flood of output in the listing",
       phase_kind::step,
       swapped_machine,
       std::string("flood_at = dir\nflood_lines = 4000\nflood_length = 100\npace = dir ") +
           long_wait + "\n",
       {},
       log::out,
       "    " + std::string(49, 'F'),
       listing_commands,
       "dev 1\ndir\n",
       "",
       flash_work::none,
       "Firmware versions:",
       "",
       "INT"},
      {"a flood of output in the programming",
       phase_kind::programming,
       swapped_machine,
       std::string("flood_at = seprg\nflood_lines = 4000\nflood_length = 100\npace = seprg ") +
           long_wait + "\n",
       {"-n", "@/image.bin"},
       log::out,
       std::string(100, 'F'),
       "dev 1\ndir\nseprg @/image.bin\nsedump -l4096 READ_BACK\nquit\n",
       "",
       "",
       flash_work::programmed,
       upgraded,
       "",
       "TERM"},
  };
  // Started with the signal ignored (under nohup; as a script's background job, SIGINT and
  // SIGQUIT): in each phase the run completes as if nothing came.
  struct launch_phase {
    const char* name;
    std::string machine, velcli;
    log phase_log;
    std::string phase_line;
  };
  const launch_phase launch_phases[] = {
      {"the listing", swapped_machine, std::string("pace = dir ") + long_wait + "\n", log::velcli,
       "dir"},
      {"the driver swap", swapped_machine + "pace insmod " + long_wait + "\n", "", log::tools,
       "insmod " + module_ko},
      {"the backup", swapped_machine, std::string("pace = sedump ") + long_wait + "\n", log::velcli,
       "sedump"},
      {"the programming", swapped_machine, std::string("pace = seprg ") + long_wait + "\n",
       log::velcli, "seprg"},
      {"the unload", swapped_machine + "pace rmmod " + long_wait + " vel7100\n", "", log::tools,
       "rmmod vel7100"},
      {"the network restart", swapped_machine + "pace scripts " + long_wait + "\n", "", log::init,
       "/etc/init.d/network restart"},
  };
  static const std::vector<phase_row> all = [&] {
    std::vector<phase_row> with_launches(rows);
    for (const launch_phase& phase : launch_phases) {
      for (const bool nohup : {true, false}) {
        with_launches.push_back({std::string(nohup ? "started under nohup, a hangup in "
                                                   : "started as a script's background job, "
                                                     "Ctrl-C in ") +
                                     phase.name,
                                 phase_kind::launch, phase.machine, phase.velcli, backup_and_image,
                                 phase.phase_log, phase.phase_line,
                                 "dev 1\ndir\nsedump -l131072 @/backup.img\nyseprg "
                                 "@/image.bin\nsedump -l4096 READ_BACK\nquit\n",
                                 "", "", flash_work::programmed, nohup ? "" : upgraded,
                                 nohup ? "nohup" : "background", nohup ? "HUP" : "INT"});
      }
    }
    return with_launches;
  }();
  return all;
}

struct signal_column {
  const char* interruption;  // as kill -s takes it; INT2 for two SIGINTs
  int number;
  const char* name;  // as nicmaint names it
  bool stops;        // a step of the utility stops at once
};

// The first signal names how the run ends.
const signal_column signal_columns[] = {
    {"INT", SIGINT, "SIGINT", false},
    {"HUP", SIGHUP, "SIGHUP", true},
    {"TERM", SIGTERM, "SIGTERM", true},
    {"INT2", SIGINT, "SIGINT", true},
    // From a module tool on: no child started meanwhile is killed before its exec.
    {"HUPSTORM", SIGHUP, "SIGHUP", true},
    // Rows taken in turn only: the first that came wins, whatever their numbers.
    {"HUP TERM", SIGHUP, "SIGHUP", true},
    {"TERM INT", SIGTERM, "SIGTERM", true},
};

// As a service manager stops a unit or a session ends: to every process of the control group.
const signal_column control_group_columns[] = {
    {"CGTERM", SIGTERM, "SIGTERM", true},
    {"CGHUP", SIGHUP, "SIGHUP", true},
};

const std::string how_to_stop =
    "nicmaint stops once the core utility has finished the step in progress; press Ctrl-C "
    "again to stop it now.\n";

// Everything a run must leave behind, interrupted or not.
void expect_clean_end(const cell_result& got, bool swapped, bool stopped,
                      const std::string& where) {
  EXPECT_EQ(got.left, "") << where << ": processes left in the machine";
  EXPECT_EQ(got.lock_mode, "600\n") << where;
  if (got.velcli_started) {
    // Unless stopped, it ended by "quit". A stopped one ends by the end of its input or by
    // SIGKILL; the processes left and its transcript tell that it was stopped.
    if (!stopped) {
      EXPECT_EQ(got.exits, "0\n") << where << ": how the utility ended";
    }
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
    case flash_work::partial:
      // Nothing under the -o name passes for a backup.
      EXPECT_EQ(got.backup, "") << where;
      EXPECT_FALSE(got.partial.empty()) << where;
      EXPECT_EQ(got.partial, got.flash.substr(0, got.partial.size())) << where;
      EXPECT_NE(made_flash_start, got.image) << where;
      break;
    case flash_work::programmed:
      EXPECT_EQ(made_flash_start, got.image) << where << ": the new image is not all written";
      break;
  }
}

// The network scripts, and the daemons they start, outlive nicmaint: they get the signal
// mask and the ignored signals nicmaint was started with (SIGHUP under nohup), nothing of
// its own blocking and no SIGTTIN or SIGTTOU ignore.
void expect_start_signals(const std::string& runs, bool hangup_ignored, const std::string& where) {
  for (size_t at = 0; at < runs.size();) {
    size_t end = runs.find('\n', at);
    if (end == std::string::npos)
      end = runs.size();
    const std::string run = runs.substr(at, end - at);
    at = end + 1;
    const size_t blocked = run.find("SigBlk:\t");
    const size_t ignored = run.find("SigIgn:\t");
    ASSERT_NE(blocked, std::string::npos) << where << ": " << run;
    ASSERT_NE(ignored, std::string::npos) << where << ": " << run;
    const unsigned long long mask = std::stoull(run.substr(blocked + 8, 16), nullptr, 16);
    const unsigned long long ignore = std::stoull(run.substr(ignored + 8, 16), nullptr, 16);
    const auto bit = [](int signal_number) { return 1ull << (signal_number - 1); };
    EXPECT_EQ(mask, 0u) << where << ": the network script runs with signals blocked";
    EXPECT_EQ(ignore & (bit(SIGTTIN) | bit(SIGTTOU)), 0u) << where << ": " << run;
    EXPECT_EQ((ignore & bit(SIGHUP)) != 0, hangup_ignored) << where << ": " << run;
  }
}

// Whether the cell of this row and column is made.
bool cell_made(const phase_row& row, const signal_column& sig) {
  const std::string column = sig.interruption;
  if (row.launch_signal != nullptr)
    return column == row.launch_signal;
  // The storm lasts to the end of the run: every module tool and script after the phase
  // starts in it.
  if (column == "HUPSTORM")
    return row.kind == phase_kind::tool && row.in_turn;
  if (column.find(' ') != std::string::npos)
    return row.in_turn;
  // A single SIGINT would wait for ever on a utility that never answers; a module tool
  // is never stopped, so a second SIGINT is nothing new there.
  return !((row.kind == phase_kind::hang && sig.number == SIGINT && !sig.stops) ||
           (row.kind == phase_kind::tool && column == "INT2"));
}

void check_cell(const phase_row& row, const signal_column& sig, const std::string& cgroup = "") {
  {
    {
      const bool launch = row.kind == phase_kind::launch;
      const std::string where = std::string(row.name) + ", " + sig.interruption;
      const bool swapped = row.machine.find("tg3") != std::string::npos;
      const bool on_step = row.kind == phase_kind::step || row.kind == phase_kind::hang;
      const bool stopped = on_step && sig.stops;
      const bool told_how = on_step && sig.number == SIGINT;
      std::string ack;
      if (told_how)
        ack = how_to_stop;
      if (row.kind == phase_kind::programming)
        ack = completing;
      if (!ack.empty())
        ack.pop_back();
      const cell_result got =
          run_cell({row.machine, row.velcli, row.args, row.phase_log, row.phase_line,
                    sig.interruption, ack, row.launch, row.hold_lock, cgroup});
      if (row.bounded) {
        // From the signal to the end, the clean-up included.
        EXPECT_GE(got.elapsed_ms, 0) << where;
        EXPECT_LT(got.elapsed_ms, 3000 + 3000) << where << ": the stop did not end the wait";
      }

      const std::string before = swapped ? swap_start : "";
      const std::string after = swapped ? clean_up : "";
      std::string err = before;
      if (told_how)
        err += how_to_stop;
      if (stopped)
        err += row.stop_err;
      if (row.kind == phase_kind::programming)
        err += completing + upgraded;
      err = in_folder(err + after, got.folder);
      if (!launch) {
        err += std::string("nicmaint was interrupted by ") + sig.name + ".\n";
        EXPECT_EQ(got.ended, "signal " + std::to_string(sig.number) + "\n") << where << "\n"
                                                                            << got.err;
      } else {
        EXPECT_EQ(got.ended, "exit 0\n") << where << "\n" << got.err;
      }
      EXPECT_FALSE(got.ack_missed) << where << ": not answered at once with " << ack;
      // Every message reaches the log; after a hangup nobody may read standard error any
      // more, so it holds the messages up to the hangup at most.
      EXPECT_EQ(got.log, err) << where;
      if (sig.number == SIGHUP) {
        EXPECT_EQ(err.compare(0, got.err.size(), got.err), 0) << where << "\n" << got.err;
      } else {
        EXPECT_EQ(got.err, err) << where;
      }
      if (sig.number != SIGHUP && !stopped && !row.out_has.empty()) {
        EXPECT_NE(got.out.find(in_folder(row.out_has, got.folder)), std::string::npos)
            << where << "\n"
            << got.out;
      }
      EXPECT_EQ(got.commands, in_folder(stopped ? row.stopped : row.commands, got.folder)) << where;
      EXPECT_EQ(got.velcli_started, row.kind != phase_kind::tool || !row.commands.empty()) << where;
      // A module tool or script that was under way when the signal came got to its end.
      const std::string paced = row.phase_log == log::tools  ? row.phase_line + "\n"
                                : row.phase_log == log::init ? "scripts\n"
                                                             : "";
      EXPECT_EQ(got.paced, paced) << where;
      if (row.phase_log == log::velcli) {
        EXPECT_NE(got.phases.find(row.phase_line + "\n"), std::string::npos) << where;
      }
      const bool backed_up = row.flash == flash_work::backup;
      expect_flash(got, stopped && backed_up ? flash_work::partial : row.flash, where);
      // The backup of the run before is never touched after the pre-flight moved it.
      const bool with_backup = row.args.size() > 1 && row.args[0] == "-o";
      EXPECT_EQ(got.earlier, with_backup ? "earlier backup" : "") << where;
      expect_clean_end(got, swapped, stopped, where);
      expect_start_signals(got.script_signals, row.launch == "nohup", where);
    }
  }
}

TEST(InterruptionMatrix, ASignalInEachPhase) {
  SKIP_WITHOUT_MACHINE();
  for (const phase_row& row : phase_rows()) {
    for (const signal_column& sig : signal_columns) {
      if (cell_made(row, sig))
        check_cell(row, sig);
    }
  }
}

// A control group of cgroup v2 for one cell, removed again once its processes have ended.
class test_cgroup {
 public:
  test_cgroup() {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, rest;
    while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
      if (type != "cgroup2")
        continue;
      const std::string made =
          point + "/nicmaint-test-" + std::to_string(getpid()) + "-" + std::to_string(++count_);
      if (mkdir(made.c_str(), 0755) == 0) {
        path_ = made;
        return;
      }
      why_ = "cannot make a control group under " + point + ": " + strerror(errno);
    }
    if (why_.empty())
      why_ = "no cgroup v2 hierarchy is mounted";
  }
  ~test_cgroup() {
    if (!path_.empty())
      rmdir(path_.c_str());
  }
  test_cgroup(const test_cgroup&) = delete;
  test_cgroup& operator=(const test_cgroup&) = delete;
  const std::string& path() const { return path_; }
  const std::string& why_not() const { return why_; }

 private:
  static inline int count_ = 0;
  std::string path_, why_;
};

// A service stop or a logout signals every process of the control group, the core utility
// included: the programming still completes, and the run then ends by that signal.
TEST(InterruptionMatrix, ASignalToEveryProcessOfTheControlGroup) {
  SKIP_WITHOUT_MACHINE();
  {
    const test_cgroup probe;
    if (probe.path().empty())
      GTEST_SKIP() << probe.why_not();
  }
  for (const phase_row& row : phase_rows()) {
    if (row.kind != phase_kind::programming || row.launch_signal != nullptr)
      continue;
    for (const signal_column& sig : control_group_columns) {
      const test_cgroup group;
      ASSERT_FALSE(group.path().empty()) << group.why_not();
      check_cell(row, sig, group.path());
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
       "dev 1\ndir\nseprg @/image.bin\nsedump -l4096 READ_BACK\nquit\n",
       swap_start + clean_up,
       flash_work::programmed},
  };
  for (const second_row& row : rows) {
    const cell_result got = run_cell(
        {row.machine, row.velcli, row.args, row.phase_log, row.phase_line, "second", "", ""});
    // Refused before it changed anything: the status of a failed check.
    EXPECT_EQ(got.second_code, "2\n") << row.name << "\n" << got.second_err;
    EXPECT_EQ(got.second_err, "Another nicmaint is running (it holds /run/nicmaint.lock). Exit.\n")
        << row.name;
    EXPECT_EQ(got.second_out, "") << row.name;
    EXPECT_TRUE(got.second_backup_kept) << row.name << ": the refused run renamed its backup";

    // The first run saw nothing of it: the module tools and the utility were called once.
    EXPECT_EQ(got.ended, "exit 0\n") << row.name << "\n" << got.err;
    EXPECT_EQ(got.err, in_folder(row.err, got.folder)) << row.name;
    EXPECT_EQ(got.log, got.err) << row.name;
    EXPECT_EQ(got.commands, in_folder(row.commands, got.folder)) << row.name;
    expect_flash(got, row.flash, row.name);
    expect_clean_end(got, true, false, row.name);
  }
}

}  // namespace
