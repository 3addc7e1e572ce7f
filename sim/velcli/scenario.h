// The scenario of one run: how the simulated utility behaves and where it keeps its files.
// Read from the file named by VELCLI_SCENARIO, plain "key = value" lines.
#pragma once

#include <string>
#include <vector>

namespace velcli {

struct scripted_error {
  std::string test;
  int loop = 0;
  int number = 0;
};

// A point of the conversation that takes a chosen time.
struct paced_point {
  std::string point;
  int milliseconds = 0;
};

struct scenario {
  std::string flash_path;       // the simulated flash image; made with defaults when missing
  std::string lock_path;        // held while the utility runs
  std::string transcript_path;  // every byte read from standard input is appended here
  std::string end_at;           // the point where the output ends, empty for never
  std::string end_test;         // with end_at = loop: only in this test
  std::string hang_at;          // the point where the utility stops answering for good
  bool ignore_term = false;     // SIGTERM does not end it
  bool prompt_bytewise = false;
  bool no_marker = false;
  bool progress_on_marker_line = false;  // seprg: progress right after the serial number
  bool prompt_after_progress = false;    // seprg: no newline between progress and prompt
  int marker_column = 0;                 // seprg: text of this length before the marker
  std::string after_progress;            // seprg: a line between the progress and the prompt
  long corrupt_at = -1;                  // seprg: this byte of the image reaches the flash inverted
  long dump_bytes = -1;                  // sedump: writes this many bytes, not those asked for
  std::string dir_answer;                // dir: this one line instead of the listing
  std::string flood_at;                  // banner, dir, loop or seprg
  int flood_lines = 0;
  int flood_length = 0;
  int devices = 10000;               // dev accepts 0 to devices - 1
  std::vector<std::string> entries;  // directory entries replacing the image's own
  std::vector<scripted_error> errors;
  std::string phase_log;           // a line per point reached is appended here
  std::string resume_file;         // a paced point ends early once this file exists
  std::vector<paced_point> paces;  // how long each paced point takes
  std::string stderr_at;           // a line to standard error once this point is passed
};

// Defaults first (files beside the program), then the file's keys. Lines that are empty or
// start with '#' are skipped; an unknown key or a bad value is reported on standard error.
scenario load_scenario(const char* path, const std::string& program_dir);

}  // namespace velcli
