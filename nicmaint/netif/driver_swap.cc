// Making sure a sufficient vel7100 driver serves the target, swapping one in for the run
// when the kernel's tg3 or an older vel7100 serves it.
#include "nicmaint/netif/driver_swap.h"

#include <net/if.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nicmaint/netif/command.h"
#include "nicmaint/netif/interface.h"
#include "nicmaint/run_report.h"
#include "nicmaint/settings.h"
#include "nicmaint/trust.h"

namespace {

// Versions up to 7.1.10 lack what the core utility needs.
constexpr int32_t newest_insufficient_code = 0x07010AFF;

// The kernel terminates these fields, but a copy with room for a terminator is cheap
// insurance against one that fills all 32 bytes.
struct drvinfo_text {
  char driver[sizeof cur_drvinfo.driver + 1];
  char version[sizeof cur_drvinfo.version + 1];
};

drvinfo_text text_of(const struct ethtool_drvinfo& info) {
  drvinfo_text text = {};
  memcpy(text.driver, info.driver, sizeof info.driver);
  memcpy(text.version, info.version, sizeof info.version);
  return text;
}

bool is_sufficient(const drvinfo_text& text) {
  return strcmp(text.driver, "vel7100") == 0 &&
         driver_version_code(text.version) > newest_insufficient_code;
}

bool is_readable(const char* path) {
  FILE* const file = fopen(path, "r");
  if (file == nullptr)
    return false;
  fclose(file);
  return true;
}

// Kernels after 2.4 name their modules .ko, older ones .o.
const char* module_suffix(const char* release) {
  return strncmp(release, "2.4.", 4) > 0 ? "ko" : "o";
}

// What root loads or runs must pass the rule of trust.h; a refusal names the file and why.
bool is_trusted(const char* path) {
  const trust_verdict verdict = check_trusted_file(path);
  if (!verdict.trusted())
    emit_msg("File %s cannot be trusted: %s.\n", path, verdict.reason);
  return verdict.trusted();
}

// Fills driver_path with the first template that names a readable file.
bool search_module() {
  struct utsname system_name;
  if (uname(&system_name) < 0)
    return false;
  const char* const suffix = module_suffix(system_name.release);
  for (const char* const* templ = tool_settings.driver_templates; (*templ)[0] != '\0'; ++templ) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The templates are the program's own constant table, never outside text.
    snprintf(tool_settings.driver_path, sizeof tool_settings.driver_path, *templ,
             system_name.release, suffix);
#pragma GCC diagnostic pop
    if (is_readable(tool_settings.driver_path))
      return true;
  }
  return false;
}

void take_down_up_interfaces(if_list list, int* result, bool* took_down) {
  for (if_record* record = list; record != nullptr; record = record->next) {
    if ((record->flags & IFF_UP) == 0)
      continue;
    record->flags &= static_cast<uint16_t>(~IFF_UP);
    const int applied = apply_interface(record);
    record->flags |= IFF_UP;
    if (applied < 0) {
      emit_msg("Unable to bring down %s.\n", record->name);
      *result = -2;
    } else {
      *took_down = true;
    }
  }
}

void restore_interfaces(if_list list, int* result) {
  for (const if_record* record = list; record != nullptr; record = record->next) {
    if (apply_interface(record) < 0) {
      emit_msg("Unable to restore network %s.\n", record->name);
      *result = -4;
    }
  }
}

// Runs the script's restart; a failure is reported with failure_message, or, for a script
// that a signal ended, with that message's words and the script and the signal named. A
// script that users other than root could change is not run.
bool run_init_script(const char* script, const char* failure_message) {
  if (!is_trusted(script)) {
    emit_msg("%s\n", failure_message);
    return false;
  }
  char command_line[text_buffer_size];
  snprintf(command_line, sizeof command_line, "%s restart > /dev/null 2>&1", script);
  const int status = run_shell(command_line);
  if (!command_failed(status))
    return true;
  char buffer[32];
  if (const char* signal_name = ending_signal(status, true, buffer))
    emit_msg("%s: %s was ended by %s.\n", failure_message, script, signal_name);
  else
    emit_msg("%s\n", failure_message);
  return false;
}

}  // namespace

int32_t driver_version_code(const char* text) {
  long components[3] = {0, 0, 0};
  const char* cursor = text;
  for (int i = 0; i < 3 && *cursor != '\0'; ++i) {
    char* end = nullptr;
    components[i] = strtol(cursor, &end, 10);
    if (*end == '\0')
      break;
    cursor = end + 1;  // exactly one separator is skipped, whatever it is
  }
  // Shifted as unsigned so that no component value can overflow; the result keeps the
  // bit pattern, so a major number of 128 or more reads as negative.
  const uint32_t code = (static_cast<uint32_t>(components[0]) << 24) |
                        (static_cast<uint32_t>(components[1]) << 16) |
                        (static_cast<uint32_t>(components[2]) << 8);
  return static_cast<int32_t>(code);
}

int prepare_driver() {
  if (get_driver_info(tool_settings.device_name, &cur_drvinfo) < 0) {
    emit_msg("No Velantis network interface found. Check if Velantis device driver loaded.\n");
    return -1;
  }
  const drvinfo_text current = text_of(cur_drvinfo);
  report_driver_found(current.driver, current.version);
  if (strcmp(current.driver, "vel7100") != 0 && strcmp(current.driver, "tg3") != 0) {
    emit_msg("No Velantis network interface found. Check if Velantis device driver loaded.\n");
    return -1;
  }
  if (is_sufficient(current))
    return 0;

  emit_msg(
      "The current Velantis device driver %s version %s does not support the functions "
      "required by this program. This program will unload the current Velantis driver and "
      "load a newer vel7100 driver.\n",
      current.driver, current.version);

  if (!is_set(tool_settings.driver_path)) {
    if (!search_module()) {
      tool_settings.driver_path[0] = '\0';
      emit_msg("Cannot find vel7100 in default locations.\n");
      return -1;
    }
    // The first module found is the one meant: a later one is never loaded in its stead.
    if (!is_trusted(tool_settings.driver_path))
      return -1;
  }

  emit_msg("Temperarily change Velantis driver to %s\n", tool_settings.driver_path);
  const int swapped = swap_driver(current.driver, tool_settings.driver_path);
  if (swapped < 0)
    return -1;

  if (get_driver_info(tool_settings.device_name, &cur_drvinfo) == 0 &&
      is_sufficient(text_of(cur_drvinfo)))
    return swapped;
  emit_msg("Velantis driver %s is not an uptodate vel7100 driver.\n", tool_settings.driver_path);
  return -1;
}

int swap_driver(const char* old_name, const char* new_path) {
  int result = 0;
  bool took_down = false;

  if (new_path != nullptr && !is_readable(new_path)) {
    emit_msg("vel7100 device driver %s does not exist. Install vel7100 driver first.\n", new_path);
    return -5;
  }
  if (new_path != nullptr && !is_trusted(new_path))
    return -5;

  if_list list = nullptr;
  if (scan_interfaces(&list) < 1) {
    emit_msg("Changing Velantis driver may change Ethernet numbering.\n");
    free_if_list(&list);
    return -1;
  }

  take_down_up_interfaces(list, &result, &took_down);

  // The unload is tried even when an interface refused to go down.
  const char* const rmmod_argv[] = {"rmmod", old_name, nullptr};
  if (command_failed(run_tool(rmmod_argv, true))) {
    emit_msg("Failed unloading Velantis device driver %s.\n", old_name);
    result = -3;
  }

  if (new_path != nullptr && result >= 0) {
    const char* const insmod_argv[] = {"insmod", new_path, nullptr};
    if (command_failed(run_tool(insmod_argv, false))) {
      emit_msg("Failed loading Velantis device driver %s.\n", new_path);
      result = -5;
    } else {
      restore_interfaces(list, &result);
    }
  }

  free_if_list(&list);
  if (result < 0)
    return result;
  return took_down ? 2 : 1;
}

int restart_network() {
  if (is_readable("/etc/init.d/coldplug"))
    run_init_script("/etc/init.d/coldplug", "Failed restarting coldplug");

  const char* script = nullptr;
  if (is_readable("/etc/init.d/network"))
    script = "/etc/init.d/network";
  else if (is_readable("/etc/rc.d/init.d/network"))
    script = "/etc/rc.d/init.d/network";
  else
    return -1;

  return run_init_script(script, "Failed restarting network") ? 0 : -1;
}
