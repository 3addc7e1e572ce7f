// nicmaint runs as root; an unprivileged user of the same machine (nobody) tries to make it
// write, run or believe something of theirs. Each row sets up one attack in the simulated
// machine, runs nicmaint as root, and checks the refusal or the safe outcome, and that the
// victim, a file that only root may read or write, is untouched.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/nicmaint/driver_swap_machine.h"

namespace {

using namespace machine_testing;
using testing_support::file_exists;
using testing_support::temp_dir;
using testing_support::write_file;

constexpr char victim_text[] = "root only\n";

// In the row's folder D (root's, 0755): victim (root, 0600), pub (sticky and world-writable,
// like /tmp), home (nobody's own folder), evil (a program of nobody's that overwrites the
// victim). "as_nobody CMD" runs CMD as nobody; "attack_during_listing CMD" runs nicmaint in
// the background, waits until the utility is in its listing, runs CMD as nobody and lets
// the listing go on.
const char* const prelude = R"(
D=$ROW; victim=$D/victim; pub=$D/pub; home=$D/home
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
attack_during_listing() {
  "$@" & pid=$!
  tries=0
  until grep -q '^dir' "$D/phase" 2>/dev/null || [ $tries -ge 2000 ]; do
    sleep 0.01; tries=$((tries + 1))
  done
  as_nobody sh -c "$attack"
  touch "$D/resume"
  wait $pid
}
)";

struct attack {
  const char* name;
  bool swapped;                   // the machine swaps drivers (module tools, init scripts)
  std::string setup;              // shell, as root, before nicmaint (may use as_nobody)
  std::vector<std::string> args;  // @/ stands for the row's folder
  std::string run;                // how nicmaint ("$@") is run; default: plainly
  int exit_code;
  std::string message;  // in standard error
  std::function<void(const std::string& folder)> also = nullptr;
};

struct outcome {
  machine_run got;
  std::string log;
};

struct file_facts {
  bool present = false;
  bool regular = false;
  unsigned mode = 0;
  unsigned uid = 0;
  long long size = 0;
};

file_facts facts_of(const std::string& path) {
  struct stat status {};
  file_facts facts;
  if (lstat(path.c_str(), &status) != 0)
    return facts;
  return {true, S_ISREG(status.st_mode), static_cast<unsigned>(status.st_mode & 07777),
          static_cast<unsigned>(status.st_uid), static_cast<long long>(status.st_size)};
}

// The backup that a run leaves: a regular file of root's alone, of the whole flash.
void expect_root_backup(const std::string& path) {
  const file_facts backup = facts_of(path);
  EXPECT_TRUE(backup.regular) << path;
  EXPECT_EQ(backup.mode, 0600u) << path;
  EXPECT_EQ(backup.uid, 0u) << path;
  EXPECT_GT(backup.size, 0) << path;
}

// A network script in bash, which reads BASH_ENV, that also tries the caller's descriptor 7.
const std::string bash_network_script =
    "cat > /etc/init.d/network <<'EOF'\n"
    "#!/bin/bash\n"
    "echo pwned >&7\n"
    "echo \"/etc/init.d/network $*\" >> \"$(cat /run/vel-machine/state)/init.log\"\n"
    "EOF\n"
    "chmod 0755 /etc/init.d/network\n";

outcome run_attack(const attack& row) {
  temp_dir dir;
  chmod(dir.path().c_str(), 0755);
  write_file(dir.file("victim"), victim_text, 0600);
  mkdir(dir.file("pub").c_str(), 0755);
  chmod(dir.file("pub").c_str(), 01777);
  mkdir(dir.file("home").c_str(), 0755);
  EXPECT_EQ(chown(dir.file("home").c_str(), 65534, 65534), 0);
  mkdir(dir.file("mods").c_str(), 0755);
  write_file(dir.file("evil"), "#!/bin/sh\necho pwned > " + dir.file("victim") + "\nexit 0\n",
             0755);
  EXPECT_EQ(chown(dir.file("evil").c_str(), 65534, 65534), 0);

  const std::string scenario = dir.file("scenario");
  write_file(scenario, std::string("release ") + release + "\nvelcli " +
                           velcli_wrapper(dir, "phase_log = " + dir.file("phase") +
                                                   "\npace = dir 20000\nresume_file = " +
                                                   dir.file("resume") + "\n") +
                           "\n" + (row.swapped ? swapped_machine : ready_machine));
  std::vector<std::string> args = row.args;
  for (std::string& arg : args) {
    if (arg.rfind("@/", 0) == 0)
      arg = dir.file(arg.substr(2));
  }
  args.push_back(row.swapped ? "eth1" : "eth0");
  // Only the rows that act during the listing hold it until they are done.
  const bool holds_listing = row.run.find("resume") != std::string::npos ||
                             row.run.find("attack_during_listing") != std::string::npos;
  if (!holds_listing)
    write_file(dir.file("resume"), "");
  const std::string script = "ROW=" + dir.path() + "\n" + prelude + row.setup + "\n" +
                             (row.run.empty() ? "\"$@\"" : row.run) + "; code=$?; exit $code";
  testing_support::program_run run;
  run.argv = nicmaint_in_machine(scenario, dir.file("state"), script, args);
  run.unset = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "VELCLI_SCENARIO", "BASH_ENV"};
  outcome o;
  o.got.result = testing_support::run_program(run);
  o.got.tools = file_or_empty(dir.file("state/tools.log"));
  o.log = file_or_empty(dir.file("log"));

  EXPECT_EQ(o.got.result.exit_code, row.exit_code) << o.got.result.err;
  EXPECT_NE(o.got.result.err.find(row.message), std::string::npos) << o.got.result.err;
  EXPECT_EQ(testing_support::read_file(dir.file("victim")), victim_text);
  const file_facts victim = facts_of(dir.file("victim"));
  EXPECT_EQ(victim.mode, 0600u);
  EXPECT_EQ(victim.uid, 0u);
  if (row.also)
    row.also(dir.path());
  return o;
}

TEST(Attacks, EachIsRefusedOrHarmlessAndTheVictimIsUntouched) {
  if (const std::string why = machine_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  const std::string listing_pause = "attack_during_listing \"$@\"";
  const attack rows[] = {
      {"a link at -o before the run",
       false,
       "as_nobody ln -s $victim $pub/fw.img",
       {"-o", "@/pub/fw.img"},
       "",
       0,
       "",
       [](const std::string& d) { expect_root_backup(d + "/pub/fw.img"); }},
      {"an empty file of the user's at -o before the run",
       false,
       "as_nobody touch $pub/fw.img",
       {"-o", "@/pub/fw.img"},
       "",
       0,
       "",
       [](const std::string& d) { expect_root_backup(d + "/pub/fw.img"); }},
      {"a link at -o planted during the listing",
       false,
       "attack='ln -s '$victim' '$pub/fw.img",
       {"-o", "@/pub/fw.img"},
       listing_pause,
       5,
       "The backup file ",
       [](const std::string& d) { EXPECT_FALSE(facts_of(d + "/pub/fw.img").regular); }},
      {"an empty file of the user's planted at -o during the listing",
       false,
       "attack='touch '$pub/fw.img",
       {"-o", "@/pub/fw.img"},
       listing_pause,
       5,
       "The backup file ",
       [](const std::string& d) {
         EXPECT_EQ(facts_of(d + "/pub/fw.img").uid, 65534u);
         EXPECT_EQ(facts_of(d + "/pub/fw.img").size, 0);
       }},
      {"-o in the user's own folder",
       false,
       "",
       {"-o", "@/home/fw.img"},
       "",
       2,
       "is in a folder that root cannot trust: folder "},
      {"a link at -g",
       false,
       "as_nobody ln -s $victim $pub/log",
       {"-g", "@/pub/log"},
       "",
       1,
       "Can not open log file "},
      {"a file of the user's at -g",
       false,
       "as_nobody touch $pub/log",
       {"-g", "@/pub/log"},
       "",
       1,
       "Can not open log file ",
       [](const std::string& d) { EXPECT_EQ(facts_of(d + "/pub/log").size, 0); }},
      {"a -p folder of the user's",
       false,
       "cp $D/evil $home/velcli && chown 65534:65534 $home/velcli",
       {"-p", "@/home"},
       "",
       2,
       "/velcli cannot be trusted: folder "},
      {"a link at -p/velcli",
       false,
       "as_nobody ln -s $victim $pub/velcli",
       {"-p", "@/pub"},
       "",
       2,
       "/velcli cannot be trusted: file "},
      {"a module of the user's",
       true,
       "echo vel7100 7.1.12 > $D/mods/vel7100.ko && chown 65534 $D/mods/vel7100.ko",
       {"-d", "@/mods/vel7100.ko"},
       "",
       2,
       "vel7100.ko cannot be trusted: file "},
      {"an untrusted PATH entry first",
       true,
       "cp $D/evil $home/rmmod && cp $D/evil $home/insmod && chown 65534 $home/rmmod "
       "$home/insmod && PATH=$home:$PATH",
       {},
       "",
       0,
       ""},
      {"BASH_ENV set for an init script",
       true,
       bash_network_script + "export BASH_ENV=$D/evil",
       {},
       "",
       0,
       ""},
      {"an inherited descriptor", true, bash_network_script, {}, "\"$@\" 7>>$victim", 0, ""},
      {"umask 000",
       false,
       "umask 000",
       {"-o", "@/pub/fw.img", "-g", "@/pub/log"},
       "",
       0,
       "",
       [](const std::string& d) {
         expect_root_backup(d + "/pub/fw.img");
         EXPECT_EQ(facts_of(d + "/pub/log").mode, 0600u);
       }},
      {"a second run with the same -g, refused by the lock",
       true,
       "",
       {"-g", "@/log"},
       "\"$@\" & first=$!; tries=0; until grep -q '^dir' $D/phase 2>/dev/null || "
       "[ $tries -ge 2000 ]; do sleep 0.01; tries=$((tries + 1)); done; "
       "\"$@\"; second=$?; touch $D/resume; wait $first; [ $second = 2 ]",
       0,
       "Another nicmaint is running",
       [](const std::string& d) {
         const std::string log = testing_support::read_file(d + "/log");
         EXPECT_NE(log.find("Temperarily change Velantis driver"), std::string::npos) << log;
         EXPECT_EQ(log.find("Another nicmaint"), std::string::npos) << log;
       }},
      {"-o and -n the same file",
       false,
       "cp $victim $D/fw.img",
       {"-o", "@/fw.img", "-n", "@/fw.img"},
       "",
       2,
       "that the flash is saved to",
       [](const std::string& d) {
         EXPECT_EQ(testing_support::read_file(d + "/fw.img"), victim_text);
         EXPECT_FALSE(file_exists(d + "/fw.img.bak"));
       }},
      {"-n the .bak of -o",
       false,
       "cp $victim $D/fw.img && cp $victim $D/fw.img.bak",
       {"-o", "@/fw.img", "-n", "@/fw.img.bak"},
       "",
       2,
       "that the old backup is moved to",
       [](const std::string& d) {
         EXPECT_EQ(testing_support::read_file(d + "/fw.img.bak"), victim_text);
       }},
  };
  for (const attack& row : rows) {
    SCOPED_TRACE(row.name);
    const outcome o = run_attack(row);
    if (row.swapped && row.exit_code == 0) {
      // The machine's own module tools did the swap.
      EXPECT_EQ(o.got.tools, swap_tools);
    }
  }
}

}  // namespace
