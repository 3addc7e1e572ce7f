// One run of the simulated utility: what it has read, what it shows, where it stands.
#pragma once

#include <string>
#include <string_view>

#include "sim/velcli/flash_image.h"
#include "sim/velcli/scenario.h"

namespace velcli {

struct session {
  scenario plan;
  flash_image flash;
  int device = 0;
  char error_control = 'a';  // 'a': a test stops at its first error; 'c': it runs all loops

  explicit session(scenario s) : plan(std::move(s)), flash(plan.flash_path) {}

  // Writes the text with one write, so a burst of output reaches the pipe at once.
  void say(std::string_view text) const;
  // The prompt, without a newline; whole, or one byte per write when the scenario says so.
  void prompt() const;
  // Ends the output here when the scenario names this point.
  void end_if(std::string_view point) const;
  // Stops answering here for good when the scenario names this point, as a utility stuck
  // on the adapter does: the phase line "hang POINT", then nothing more, its input unread.
  void hang_if(std::string_view point) const;
  // Notes the point in the phase log (with the detail, when given), then takes the time
  // that the scenario gives the point, or less once the resume file is there.
  void reach(std::string_view point, std::string_view detail = {}) const;
  // A flood of long lines when the scenario places it at this point.
  void flood_if(std::string_view point) const;

  // Reads one byte of standard input and records it; -1 at the end of the input.
  int read_byte() const;
  // Reads a command line up to its newline; false at the end of the input.
  bool read_line(std::string& line) const;
};

// Runs one command line (without its newline). False when the utility is to end.
bool run_command(session& s, const std::string& line);

}  // namespace velcli
