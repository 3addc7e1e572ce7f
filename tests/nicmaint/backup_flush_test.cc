// The backup reaches the disk before the flash is overwritten: nicmaint in the simulated
// machine with a recorder preloaded (tests/support/record_flush.cc) that notes each fsync
// and the write of "seprg" in the order they happen, and can make one fsync fail as a
// failing disk would.
#include <string>
#include <vector>

#include "tests/nicmaint/driver_swap_machine.h"

namespace {

using namespace machine_testing;
using testing_support::temp_dir;
using testing_support::write_file;

struct flush_run {
  machine_run got;
  std::string flushes;  // the recorder's lines
  std::string backup, folder;
};

// fail_at: "" for none, "file" or "folder" for the fsync that fails.
flush_run run_with_recorder(const std::string& fail_at) {
  temp_dir dir;
  const std::string scenario = dir.file("scenario");
  write_file(scenario, std::string("release ") + release + "\nvelcli " + velcli_wrapper(dir, "") +
                           "\n" + ready_machine);
  write_file(dir.file("image.bin"), std::string(4096, '\x5a'));
  flush_run run;
  run.backup = dir.file("backup.img");
  run.folder = dir.path();
  const std::string recorder = build_path("lib/librecord_flush.so");
  const std::string fail = fail_at == "file"     ? run.backup
                           : fail_at == "folder" ? run.folder
                                                 : std::string();
  // Under an emulator the target library reaches only target programs, through it.
  const std::string before_run =
      "if [ -n \"${VEL_MACHINE_EMULATED:-}\" ]; then export QEMU_SET_ENV=\"$QEMU_SET_ENV,"
      "LD_PRELOAD=$VEL_MACHINE_PRELOAD:" +
      recorder + "\"; else export LD_PRELOAD=\"$LD_PRELOAD:" + recorder +
      "\"; fi; export ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:verify_asan_link_order=0\" VEL_FLUSH_LOG='" +
      dir.file("flushes") + "' VEL_FLUSH_FAIL='" + fail + "';";
  run.got = run_in_machine(
      scenario, dir.file("state"), {"-o", run.backup, "-n", dir.file("image.bin"), "eth1"}, "",
      {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "VELCLI_SCENARIO"}, before_run);
  run.got.velcli = file_or_empty(dir.file("transcript"));
  run.flushes = file_or_empty(dir.file("flushes"));
  return run;
}

TEST(BackupFlush, TheBackupAndItsFolderAreFlushedBeforeSeprg) {
  SKIP_WITHOUT_MACHINE();
  const flush_run run = run_with_recorder("");

  EXPECT_EQ(run.got.result.exit_code, 0) << run.got.result.err;
  EXPECT_EQ(run.flushes, "fsync " + run.backup + "\nfsync " + run.folder + "\nwrite seprg\n");
  EXPECT_NE(run.got.velcli.find("seprg "), std::string::npos) << run.got.velcli;
}

TEST(BackupFlush, ABackupThatCannotBeFlushedStopsTheRun) {
  SKIP_WITHOUT_MACHINE();
  struct row {
    const char* fail_at;
    std::string flushes;  // with @f for the file and @d for the folder
  };
  const row rows[] = {
      {"file", "fsync @f\n"},
      {"folder", "fsync @f\nfsync @d\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.fail_at);
    const flush_run run = run_with_recorder(r.fail_at);

    std::string flushes = r.flushes;
    for (size_t at; (at = flushes.find("@f")) != std::string::npos;)
      flushes.replace(at, 2, run.backup);
    for (size_t at; (at = flushes.find("@d")) != std::string::npos;)
      flushes.replace(at, 2, run.folder);
    EXPECT_EQ(run.got.result.exit_code, 5);
    EXPECT_EQ(run.flushes, flushes);
    EXPECT_EQ(run.got.velcli.find("seprg"), std::string::npos) << run.got.velcli;
    const std::string failed = r.fail_at == std::string("file") ? run.backup : run.folder;
    // What did not reach the disk is no backup: it is put aside like one of the wrong size,
    // so that the next run with the same -o never moves it over the earlier backup.
    EXPECT_EQ(run.got.result.err, "The firmware saved to file " + run.backup +
                                      " cannot be flushed to disk (" + failed +
                                      ": Input/output error); nothing is programmed.\n"
                                      "What was saved is kept as " +
                                      run.backup + ".partial.\n");
    EXPECT_EQ(run.got.result.out.find("upgraded successfully"), std::string::npos);
  }
}

}  // namespace
