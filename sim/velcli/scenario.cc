/*
 * Turns a text file of key=value lines into the plan that the simulated utility follows. Defaults
 * are set first and each line then overrides or extends them, so a missing file or a line that
 * cannot be used costs a message on stderr at most, and the caller still gets a plan to run with.
 */
#include "sim/velcli/scenario.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velcli {

namespace {

// Carriage returns count as blanks, so a file with CRLF line ends gives the same values.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Any other spelling, "on" or "True" included, means no.
bool yes(const std::string& value) {
  return value == "1" || value == "yes" || value == "true";
}

// Base 0 lets the prefix choose: "16" and "0x10" both give 16, but "010" gives 8. Text without a
// number gives 0.
int number(const std::string& value) {
  return static_cast<int>(strtol(value.c_str(), nullptr, 0));
}

}  // namespace

scenario load_scenario(const char* path, const std::string& program_dir) {
  scenario s;
  s.flash_path = program_dir + "/velcli.flash";
  s.lock_path = program_dir + "/velcli.lock";
  if (path == nullptr || *path == '\0')
    return s;
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "velcli: cannot read scenario %s\n", path);
    return s;
  }
  std::string line;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#')
      continue;
    // Only the first '=' splits, so a value may hold more of them: "after_progress = a=b" gives
    // "a=b". A '#' inside a value stays as well, since comments are recognised only at the start
    // of a line.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      fprintf(stderr, "velcli: scenario line without '=': %s\n", line.c_str());
      continue;
    }
    const std::string key = trimmed(line.substr(0, eq));
    const std::string value = trimmed(line.substr(eq + 1));
    if (key == "flash") {
      s.flash_path = value;
    } else if (key == "lock_file") {
      s.lock_path = value;
    } else if (key == "transcript") {
      s.transcript_path = value;
    } else if (key == "end_at") {
      s.end_at = value;
    } else if (key == "ignore_term") {
      s.ignore_term = yes(value);
    } else if (key == "hang_at") {
      s.hang_at = value;
    } else if (key == "end_test") {
      s.end_test = value;
    } else if (key == "prompt_bytewise") {
      s.prompt_bytewise = yes(value);
    } else if (key == "no_marker") {
      s.no_marker = yes(value);
    } else if (key == "progress_on_marker_line") {
      s.progress_on_marker_line = yes(value);
    } else if (key == "prompt_after_progress") {
      s.prompt_after_progress = yes(value);
    } else if (key == "marker_column") {
      s.marker_column = number(value);
    } else if (key == "after_progress") {
      s.after_progress = value;
    } else if (key == "corrupt_at") {
      s.corrupt_at = strtol(value.c_str(), nullptr, 0);
    } else if (key == "dump_bytes") {
      s.dump_bytes = strtol(value.c_str(), nullptr, 0);
    } else if (key == "dir_answer") {
      s.dir_answer = value;
    } else if (key == "flood_at") {
      s.flood_at = value;
    } else if (key == "flood_lines") {
      s.flood_lines = number(value);
    } else if (key == "flood_length") {
      s.flood_length = number(value);
    } else if (key == "devices") {
      s.devices = number(value);
    } else if (key == "entry") {
      // Kept as text and split by the dir command. Repeated entry, pace and error lines add up in
      // file order, while for the other keys the last line wins.
      s.entries.push_back(value);
    } else if (key == "phase_log") {
      s.phase_log = value;
    } else if (key == "resume_file") {
      s.resume_file = value;
    } else if (key == "stderr_at") {
      s.stderr_at = value;
    } else if (key == "pace") {
      std::istringstream fields(value);
      paced_point p;
      if (fields >> p.point >> p.milliseconds)
        s.paces.push_back(p);
      else
        fprintf(stderr, "velcli: pace wants <point> <milliseconds>: %s\n", value.c_str());
    } else if (key == "error") {
      std::istringstream fields(value);
      scripted_error e;
      // "memtest 2 17" makes loop 2 of memtest report error 17. All three fields must parse, or
      // nothing is added.
      if (fields >> e.test >> e.loop >> e.number)
        s.errors.push_back(e);
      else
        fprintf(stderr, "velcli: error wants <test> <loop> <number>: %s\n", value.c_str());
    } else {
      fprintf(stderr, "velcli: unknown scenario key %s\n", key.c_str());
    }
  }
  // Done after the whole file is read, so that flood_lines and flood_at may come in either order;
  // a count alone floods at the banner.
  if (s.flood_lines > 0 && s.flood_at.empty())
    s.flood_at = "banner";
  return s;
}

}  // namespace velcli
