#include "nicmaint/coreutil/diagnostics.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nicmaint/coreutil/conversation.h"
#include "nicmaint/coreutil/reader.h"
#include "nicmaint/interruption.h"
#include "nicmaint/run_report.h"
#include "nicmaint/settings.h"

namespace {

// Both tags count with their trailing space: "** Error" or "Loop" alone is an other line.
constexpr char error_tag[] = "** Error ";
constexpr char loop_tag[] = "Loop ";

// A decimal number as strtol reads it, kept within int so that a 64-bit long gives the same
// number as the 32-bit long of the target; no digits give 0.
int number_at(const char* text) {
  const long n = strtol(text, nullptr, 10);
  if (n > INT_MAX)
    return INT_MAX;
  if (n < INT_MIN)
    return INT_MIN;
  return static_cast<int>(n);
}

// A run that stops now says so once, at its end.
void report_output_ended() {
  if (!stopping())
    emit_msg("An unexpected error encountered when running the core diag utility.\n");
}

}  // namespace

int run_diagnostics(int cmd_fd, int reply_fd, const char* prompt) {
  if (tool_settings.loop_count == -1)
    tool_settings.loop_count = 1;
  if (tool_settings.batch_mode == -1)
    tool_settings.batch_mode = 0;
  const int batch_mode = tool_settings.batch_mode;

  char command[text_buffer_size];
  char unit[reply_buffer_size] = "";
  int result = 0;
  // Output that ended early fails the run, but the remaining tests are still tried, each
  // reporting it once, so it is kept apart from the result that stops the tests.
  bool output_ended = false;
  // Kept for the whole call and set only from "Loop " lines, so an error before a test's
  // first loop line reports the loop of the test before, or 0.
  int last_loop = 0;
  int error_number = 0;

  snprintf(command, sizeof command, "errctrl %s\n", batch_mode == 0 ? "a" : "c");
  send_command(cmd_fd, command);
  drop_echo(reply_fd, command);
  if (!wait_for_prompt(reply_fd, unit, prompt)) {
    report_output_ended();
    output_ended = true;
  }

  uint32_t bit = 1;
  for (int slot = 0; slot < test_slots && test_table[slot][0] != '\0'; ++slot, bit <<= 1) {
    // The check and the write are one step (the signals are blocked outside the reader's
    // wait): no test starts after an interruption, the first after errctrl included.
    if ((tool_settings.test_mask & bit) != 0 && interruption_noted() != 0)
      break;
    if ((tool_settings.test_mask & bit) != 0) {
      const char* name = test_table[slot];
      // A loop count and a name of the table always fit the command buffer.
      snprintf(command, sizeof command, "loop %d %s\n", tool_settings.loop_count, name);
      send_command(cmd_fd, command);
      report_test_started(name, tool_settings.loop_count);
      drop_echo(reply_fd, command);

      // A test runs until the utility is back at its prompt, errors or not.
      int n = read_reply(reply_fd, unit, reply_max, prompt);
      while (strcmp(unit, prompt) != 0) {
        if (begins_with(unit, error_tag)) {
          error_number = number_at(unit + strlen(error_tag));
          report_test_error(error_number, last_loop);
          if (batch_mode != 0)
            printf("Test %s found an error %d at loop %d.\n", name, error_number, last_loop);
          result = -1;
        } else if (begins_with(unit, loop_tag)) {
          last_loop = number_at(unit + strlen(loop_tag));
          report_test_loop(last_loop);
          show_unit(unit, n);
        } else if (batch_mode != 2) {
          show_unit(unit, n);
        }
        n = read_reply(reply_fd, unit, reply_max, prompt);
        if (n < 1) {
          report_output_ended();
          output_ended = true;
          break;
        }
      }
    }
    // A test in progress runs to its prompt; no later test starts after an interruption.
    if (result < 0 || interruption_noted() != 0)
      break;
  }
  return output_ended ? -1 : result;
}
