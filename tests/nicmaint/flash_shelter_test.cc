// What shelters the flash work of nicmaint in the simulated machine from the world around
// it: shutdown and sleep held off through systemd-inhibit (a stand-in on the machine's PATH
// that logs each hold beside the core utility's phase lines) from before "sedump"/"seprg" to
// the prompt after the programming, also when nicmaint is killed; and a core utility that
// writes to standard error after the reader of nicmaint's standard error has gone.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/nicmaint/driver_swap_machine.h"

namespace {

using namespace machine_testing;
using testing_support::temp_dir;
using testing_support::write_file;

// Inside the machine, with nicmaint and its arguments as "$@". BEFORE is shell text run
// just before nicmaint, in its own subshell. Once the utility's phase line AT_PHASE shows,
// nicmaint is killed (ACTION kill) or the reader of its standard error is ended (stderr),
// and then the paced phase goes on. Afterwards every process that is left in the machine
// gets a bounded time to end: after a SIGKILL the hold and the utility end by themselves.
constexpr char shelter_script[] = R"sh(
s=$VEL_MACHINE_STATE
mkfifo "$s/err.fifo"
cat "$s/err.fifo" > "$s/err" & err_reader=$!
( eval "$BEFORE"; exec "$@" ) > "$s/out" 2> "$s/err.fifo" &
nicmaint=$!
if [ -n "$AT_PHASE" ]; then
  n=0
  until grep -qxF -- "$AT_PHASE" "$s/inhibit.log" 2> /dev/null || [ $n -ge 6000 ]; do
    n=$((n + 1)); sleep 0.01
  done
  case $ACTION in
    kill)
      # The hold must end with nicmaint, while the utility is still held in mid-write.
      kill -KILL $nicmaint
      n=0
      until grep -qxF "hold end" "$s/inhibit.log" 2> /dev/null || [ $n -ge 6000 ]; do
        n=$((n + 1)); sleep 0.01
      done ;;
    stderr) kill $err_reader; wait $err_reader ;;
  esac
  touch "$s/resume"
fi
wait $nicmaint
echo $? > "$s/code"
wait
list_left() {
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    if [ "$pid" = $$ ] || [ "$pid" = $PPID ]; then continue; fi
    if [ $p/ns/mnt -ef /proc/$$/ns/mnt ]; then cat $p/comm 2> /dev/null; fi
  done > "$s/left"
}
n=0
while list_left; [ -s "$s/left" ] && [ $n -lt 2000 ]; do n=$((n + 1)); sleep 0.01; done
)sh";

const std::string hold =
    "hold --what=shutdown:sleep --who=nicmaint --why=Saving or programming the flash of the "
    "Velantis adapter of eth1 --mode=block /bin/cat\n";
const std::string upgraded =
    "Velantis firmware has been upgraded successfully. Reboot the machine to take effect.\n";
// A pace that lasts until the script has acted; should it never act, the run still ends.
const std::string paced_programming = "pace = seprg 60000\n";

struct shelter_row {
  const char* name;
  std::string machine;            // scenario lines
  std::string velcli;             // the simulated utility's own scenario lines
  std::vector<std::string> args;  // before eth1; @/ is the row's folder
  std::string before;             // shell text run just before nicmaint
  std::string at_phase, action;
  std::string code;   // nicmaint's exit status as the shell reports it
  std::string holds;  // the holds and the utility's phase lines, in the order they came
  std::string log;    // the -g log; standard error holds it or, once its reader is gone, a
                      // beginning of it
  bool programmed;    // the flash begins with the new image
};

std::string in_folder(std::string text, const std::string& folder) {
  for (size_t at; (at = text.find("@/")) != std::string::npos;)
    text.replace(at, 1, folder);
  return text;
}

const std::vector<shelter_row>& shelter_rows() {
  const std::string refused =
      "/run/vel-machine/bin/systemd-inhibit took no hold: shutdown and sleep are not held off "
      "during the firmware work.\n";
  const std::string logind = ready_machine + "logind\nsystemd-inhibit\n";
  const std::vector<std::string> both = {"-o", "@/backup.img", "-n", "@/image.bin"};
  static const std::vector<shelter_row> rows = {
      {"a backup, a programming and its read-back are held from before the backup to the end",
       logind, "", both, "", "", "", "0\n",
       "dir\n" + hold + "sedump\nseprg\nseprg_marker\nsedump\nhold end\n", "", true},
      {"a backup alone is held",
       logind,
       "",
       {"-o", "@/backup.img"},
       "",
       "",
       "",
       "0\n",
       "dir\n" + hold + "sedump\nhold end\n",
       "",
       false},
      {"a listing is not held", logind, "", {}, "", "", "", "0\n", "dir\n", "", false},
      {"without logind nothing is held and nothing said", ready_machine + "systemd-inhibit\n", "",
       both, "", "", "", "0\n", "dir\nsedump\nseprg\nseprg_marker\nsedump\n", "", true},
      {"without systemd-inhibit nothing is held and nothing said", ready_machine + "logind\n", "",
       both, "PATH=/run/vel-machine/bin; export PATH", "", "", "0\n",
       "dir\nsedump\nseprg\nseprg_marker\nsedump\n", "", true},
      {"a refused hold is noted and the work goes on",
       ready_machine + "logind\nsystemd-inhibit refuse\n", "", both, "", "", "", "0\n",
       "dir\nsedump\nseprg\nseprg_marker\nsedump\n", refused, true},
      {"a folder every user may write to is not searched", logind, "", both,
       "chmod 0777 /run/vel-machine/bin; PATH=/run/vel-machine/bin; export PATH", "", "", "0\n",
       "dir\nsedump\nseprg\nseprg_marker\nsedump\n", "", true},
      {"a relative PATH entry is not searched", logind, "", both,
       "cd /run/vel-machine/bin && PATH=. && export PATH", "", "", "0\n",
       "dir\nsedump\nseprg\nseprg_marker\nsedump\n", "", true},
      {"the hold ends when nicmaint is killed during the programming",
       logind,
       paced_programming,
       {"-n", "@/image.bin"},
       "",
       "seprg",
       "kill",
       "137\n",
       "dir\n" + hold + "seprg\nhold end\n",
       "",
       true},
      {"the utility writes to standard error after its reader has gone",
       swapped_machine,
       "stderr_at = seprg\n" + paced_programming,
       {"-n", "@/image.bin"},
       "",
       "seprg",
       "stderr",
       "0\n",
       "dir\nseprg\nseprg_marker\nsedump\n",
       swap_start + unloading + restoring,
       true},
  };
  return rows;
}

TEST(FlashShelter, HoldsAndAVanishedErrorReader) {
  SKIP_WITHOUT_MACHINE();
  for (const shelter_row& row : shelter_rows()) {
    temp_dir dir;
    const std::string state = dir.file("state");
    // The utility is a wrapper that finds its tools whatever PATH nicmaint was given, and
    // notes how the simulated utility ended.
    write_file(dir.file("velcli.scenario"),
               "flash = " + dir.file("flash") + "\nlock_file = " + dir.file("lock") +
                   "\nphase_log = " + state + "/inhibit.log\nresume_file = " + state + "/resume\n" +
                   row.velcli);
    write_file(dir.file("velcli"),
               "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\nVELCLI_SCENARIO='" +
                   dir.file("velcli.scenario") + "' '" + build_path("bin/velcli") +
                   "'\necho $? >> \"$VEL_MACHINE_STATE/velcli-exits\"\n",
               0755);
    write_file(dir.file("scenario"), std::string("release ") + release + "\nvelcli " +
                                         dir.file("velcli") + "\n" + row.machine);
    const std::string image(4096, '\x5a');
    write_file(dir.file("image.bin"), image);

    std::vector<std::string> args = {"-g", dir.file("nicmaint.log")};
    for (const std::string& arg : row.args)
      args.push_back(in_folder(arg, dir.path()));
    args.push_back("eth1");
    testing_support::program_run run;
    run.argv = nicmaint_in_machine(dir.file("scenario"), state, shelter_script, args);
    run.env = {"BEFORE=" + row.before, "AT_PHASE=" + row.at_phase, "ACTION=" + row.action};
    run.unset = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "VELCLI_SCENARIO"};
    const testing_support::program_result machine = testing_support::run_program(run);
    ASSERT_EQ(machine.exit_code, 0) << row.name << "\n" << machine.err;

    const std::string out = file_or_empty(state + "/out");
    const std::string err = file_or_empty(state + "/err");
    EXPECT_EQ(file_or_empty(state + "/code"), row.code) << row.name << "\n" << err;
    EXPECT_EQ(file_or_empty(state + "/inhibit.log"), row.holds) << row.name;
    EXPECT_EQ(file_or_empty(dir.file("nicmaint.log")), row.log) << row.name;
    if (row.action == "stderr") {
      EXPECT_EQ(row.log.compare(0, err.size(), err), 0) << row.name << "\n" << err;
    } else if (row.action.empty()) {
      EXPECT_EQ(err, row.log) << row.name;
    }
    EXPECT_EQ(file_or_empty(state + "/left"), "") << row.name << ": processes left";
    EXPECT_EQ(file_or_empty(state + "/velcli-exits"), "0\n") << row.name;
    const std::string flash = file_or_empty(dir.file("flash"));
    EXPECT_EQ(flash.substr(0, image.size()) == image, row.programmed) << row.name;
    if (row.programmed && row.code == "0\n") {
      EXPECT_NE(out.find(upgraded), std::string::npos) << row.name << "\n" << out;
    }
    if (std::find(row.args.begin(), row.args.end(), "-o") != row.args.end()) {
      EXPECT_EQ(file_or_empty(dir.file("backup.img")).size(), 131072u) << row.name;
    }
  }
}

}  // namespace
