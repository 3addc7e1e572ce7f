// Helpers for tests that run whole programs: real processes, real pipes, real files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

struct program_result {
  int exit_code = -1;  // the exit status, or 128 + the signal that ended the program
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
};

struct program_run {
  std::vector<std::string> argv;   // argv[0] is the path that is executed
  std::vector<std::string> env;    // NAME=value entries added to (or replacing) the environment
  std::vector<std::string> unset;  // names removed from the environment
  std::string input;               // written to standard input, which is then closed
  std::string cwd;                 // working directory of the child, when not empty
};

// Runs the program to its end and collects its output. Standard input, output and error
// are pipes; nothing is shared with the test process.
program_result run_program(const program_run& run);

// The command line that runs argv in a mount namespace of its own with an empty /run, so
// that parallel tests never share nicmaint's run lock /run/nicmaint.lock nor leave it on
// the host; argv itself where this process cannot make such a namespace (without root).
std::vector<std::string> in_private_run(const std::vector<std::string>& argv);

// A private temporary directory, removed with everything in it when the object goes.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sends one descriptor (standard error or output) into a temporary file for a while;
// finish() puts the descriptor back and returns what was written.
class capture_fd {
 public:
  explicit capture_fd(int fd);
  ~capture_fd();
  capture_fd(const capture_fd&) = delete;
  capture_fd& operator=(const capture_fd&) = delete;

  std::string finish();

 private:
  int fd_;
  FILE* file_;
  int saved_ = -1;
};

void write_file(const std::string& path, const std::string& content, int mode = 0644);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Where the build put its programs (build/bin), from the environment CTest sets.
std::string build_path(const std::string& relative);
std::string source_path(const std::string& relative);

}  // namespace testing_support
