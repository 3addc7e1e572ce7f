// A scripted stand-in for the core utility, for the dialogue tests: a child process that
// reads the commands from the command pipe and answers each with the output its script
// gives, misbehaviours included. It records every byte the dialogue wrote to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace scripted {

// The bit of test_mask that selects the named test.
uint32_t bit_of(const std::string& test_name);

struct action {
  enum class kind { await, say, hold, quiet, hang_up, pause, read_back, dump };
  kind what;
  std::string text;
  std::string more = {};
  int milliseconds = 0;
  long long size = 0;
};

// Reads exactly the bytes of the text from the command pipe (a command, or the "y").
inline action await(std::string command) {
  return {action::kind::await, std::move(command)};
}
// Writes the text to the reply pipe with one write.
inline action say(std::string output) {
  return {action::kind::say, std::move(output)};
}
// Waits until the test releases it (see live_view::release).
inline action hold() {
  return {action::kind::hold, {}};
}
// Lets the dialogue run a moment, then records "<early: N bytes>" if it has written anything
// meanwhile: for what must not be written before the output that follows.
inline action quiet() {
  return {action::kind::quiet, {}};
}
// Leaves the file at the path with the size given, as the utility's dump writes it: into the
// file that stands there (the one the dialogue made), or a new one.
inline action dump(std::string path, long long size) {
  return {action::kind::dump, std::move(path), {}, 0, size};
}
// Closes the reply pipe: the dialogue meets end of data from here on.
inline action hang_up() {
  return {action::kind::hang_up, {}};
}

// The echo of a command, then its output: what the utility answers a command line with.
inline std::vector<action> answer(const std::string& command, const std::string& output) {
  return {await(command), say(command + output)};
}

// Waits the given time: a pause between two writes of the utility.
inline action pause(int milliseconds) {
  return {action::kind::pause, {}, {}, milliseconds};
}
// Reads one command line, "sedump -lN PATH", as the flash read-back sends it into a folder
// of its own; saves the contents at PATH, then answers with the echo and the output (where
// "READ_BACK" stands for PATH). The record shows the line with PATH as "READ_BACK", since
// the folder's name is made per run.
inline action read_back(std::string contents, std::string output) {
  return {action::kind::read_back, std::move(contents), std::move(output)};
}

using script = std::vector<action>;
inline void append(script& to, const script& more) {
  to.insert(to.end(), more.begin(), more.end());
}

struct outcome {
  int result = 0;
  std::string out;       // the dialogue's standard output
  std::string err;       // its standard error (emit_msg)
  std::string commands;  // every byte the dialogue wrote to the utility, in order
};

// What a test may watch while the dialogue runs (from a second thread).
struct live_view {
  std::string out_path;  // the file standard output goes to
  int reply_fd = -1;     // the dialogue's end of the reply pipe
  int release_fd = -1;   // one byte written here lets a held script go on

  std::string output_so_far() const;
  // Waits up to a few seconds for the text to appear on standard output.
  bool wait_for_output(const std::string& text) const;
  // Bytes written by the utility and not yet read by the dialogue.
  int unread_reply_bytes() const;
  void release() const;
};

using dialogue_fn = int (*)(int cmd_fd, int reply_fd, const char* prompt);

// Runs the dialogue against the scripted utility, with standard output and standard error
// captured. After the script the utility keeps its output open, as one waiting at its
// prompt does, until the command pipe is closed. The reader's buffer is reset first.
outcome run_dialogue(const script& steps, dialogue_fn dialogue, const char* prompt = "1:>",
                     const std::function<void(const live_view&)>& watcher = {});

// Runs the call with standard output and standard error captured; commands stays empty.
outcome capture_output(const std::function<int()>& call);

}  // namespace scripted
