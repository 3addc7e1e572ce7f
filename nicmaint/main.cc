// nicmaint: maintains a Velantis adapter's flash firmware or runs its diagnostics through
// the core utility, after making sure a sufficient vel7100 driver serves the adapter.

#include <fcntl.h>
#include <libgen.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "nicmaint/child_start.h"
#include "nicmaint/coreutil/core_utility.h"
#include "nicmaint/interruption.h"
#include "nicmaint/log_file.h"
#include "nicmaint/netif/driver_swap.h"
#include "nicmaint/netif/interface.h"
#include "nicmaint/options.h"
#include "nicmaint/preflight.h"
#include "nicmaint/run_lock.h"
#include "nicmaint/run_report.h"
#include "nicmaint/settings.h"
#include "nicmaint/shutdown_inhibit.h"

namespace {

// The diagnostics options are always offered by this program.
constexpr int diag_enabled = 1;

// A run that was interrupted ends by the signal instead, whatever its exit code would be.
[[noreturn]] void close_log_and_exit(int code) {
  settle_log_file();
  if (interruption_noted() != 0)
    end_by_signal(interruption_noted());
  finish_run_report(code, 0);
  if (tool_settings.log_stream != nullptr) {
    fclose(tool_settings.log_stream);
    tool_settings.log_stream = nullptr;
  }
  exit(code);
}

// A standard descriptor closed at start would be handed out by the next open or pipe: the
// core utility's command pipe would become nicmaint's own standard output, or the log file
// its standard error. /dev/null takes each free one (the root directory, which reads and
// writes nothing, where /dev/null cannot be opened).
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1)
      continue;
    int held = open("/dev/null", O_RDWR);
    if (held < 0)
      held = open("/", O_RDONLY | O_DIRECTORY);
    // The lowest free descriptor is fd itself.
    if (held > fd)
      close(held);
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  // Every file that nicmaint or the core utility makes is root's alone: the flash backup
  // holds the adapter's addresses and settings. No core file of a root process is left in
  // the working folder either, not even by the re-raise of SIGQUIT.
  umask(077);
  forgo_core_files();
  const bool json = take_json_request(argc, argv);
  enable_shutdown_holds();
  const char* program_name = basename(argv[0]);

  // Answered before anything is read, checked or opened: no log, no lock, no backup.
  switch (find_long_request(argc, argv)) {
    case long_request::help:
      print_usage(diag_enabled, program_name);
      return 0;
    case long_request::version:
      print_version();
      return 0;
    case long_request::none:
      break;
  }
  if (json)
    begin_json_report();

  if (parse_options(argc, argv, diag_enabled) < 0) {
    print_usage(diag_enabled, program_name);
    close_log_and_exit(1);
  }
  // Before the checks, which may already rename a backup file. A run refused here has
  // changed nothing: it ends like a failed check.
  if (take_run_lock() < 0)
    close_log_and_exit(2);
  // From the lock on, an interruption lets the step in progress finish and the clean-up run
  // whole; the run then ends by the signal. The checks' probe of the -o path is thus always
  // removed, and an interruption before the checks renames nothing.
  note_interruptions();
  if (preflight_checks(diag_enabled) < 0 || interruption_noted() != 0)
    close_log_and_exit(2);
  // The lock is held and the log's folder checked: the log is emptied and written now.
  start_log_file();
  if (tool_settings.help_requested >= 0) {
    print_usage(diag_enabled, program_name);
    close_log_and_exit(0);
  }

  if_list list = nullptr;
  const int driver_result = prepare_driver();
  report_driver_stage(driver_result, reinterpret_cast<const char*>(cur_drvinfo.driver),
                      reinterpret_cast<const char*>(cur_drvinfo.version));
  if (driver_result < 0)
    close_log_and_exit(4);

  int run_result = -1;
  if (interruption_noted() == 0) {
    // The snapshot is taken with the driver the core utility will use already bound.
    scan_interfaces(&list);

    if_record* target = nullptr;
    const int device_number = find_interface(list, tool_settings.device_name, &target);
    report_device(device_number);
    if (device_number >= 0) {
      // A down target is up for the run while its record still describes it as down.
      if ((target->flags & IFF_UP) == 0) {
        target->flags |= IFF_UP;
        apply_interface(target);
        target->flags &= static_cast<uint16_t>(~IFF_UP);
      }
      if (interruption_noted() == 0)
        run_result = run_core_utility(device_number);
      if ((target->flags & IFF_UP) == 0)
        apply_interface(target);
    }
  }

  if (list != nullptr)
    free_if_list(&list);

  if (driver_result > 0) {
    emit_msg("Unloading the temporary vel7100 driver.\n");
    swap_driver(reinterpret_cast<const char*>(cur_drvinfo.driver), nullptr);
    if (driver_result > 1) {
      emit_msg("Restoring network configuration.\n");
      fflush(stderr);
      restart_network();
    }
  }

  close_log_and_exit(run_result < 0 ? 5 : 0);
}
