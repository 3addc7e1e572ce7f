// The command language: one function per command, found through the table at the end.
// Every command's output begins with its echo; the prompt follows when it is done.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/velcli/session.h"

namespace velcli {

namespace {

const char* const known_tests[] = {"asftest", "intrtest", "memtest", "miitest",
                                   "pkttest", "regtest",  "cputest", "nictest"};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// dev N: selects device N; its prompt follows.
bool cmd_dev(session& s, const std::string& line, const std::string& args) {
  s.say(line + "\n");
  s.end_if("dev");
  char* end = nullptr;
  const long n = strtol(args.c_str(), &end, 10);
  if (args.empty() || *end != '\0' || n < 0 || n >= s.plan.devices)
    s.say("No such device " + args + "\n");
  else
    s.device = static_cast<int>(n);
  s.prompt();
  return true;
}

// errctrl a|c: whether a test stops at its first error (a) or runs all its loops (c).
bool cmd_errctrl(session& s, const std::string& line, const std::string& args) {
  s.say(line + "\n");
  s.end_if("errctrl");
  s.reach("errctrl");
  if (args == "a" || args == "c")
    s.error_control = args[0];
  else
    s.say("Unknown error control " + args + "\n");
  s.prompt();
  return true;
}

// loop N test: runs the test N times; each loop shows "Loop n", each scripted error an
// "** Error " line with its number at column 9.
bool cmd_loop(session& s, const std::string& line, const std::string& args) {
  s.say(line + "\n");
  std::istringstream fields(args);
  int loops = 0;
  std::string test;
  bool known = false;
  if (fields >> loops >> test) {
    for (const char* t : known_tests)
      known = known || test == t;
  }
  if (!known || loops < 1) {
    s.say("Unknown test or loop count: " + args + "\n");
    s.prompt();
    return true;
  }
  s.say(format("Running %s, %d loop(s), device %d\n", test.c_str(), loops, s.device));
  s.flood_if("loop");
  bool failed = false;
  // The CPU test loads its code from the working directory.
  if (test == "cputest" && (!file_exists("cpu05.bin") || !file_exists("cpu.bin"))) {
    s.say("** Error 404 cpu05.bin or cpu.bin is missing in the working directory\n");
    failed = true;
  }
  for (int loop = 1; loop <= loops && !(failed && s.error_control == 'a'); ++loop) {
    s.say(format("Loop %d\n", loop));
    s.reach("loop", test + " " + std::to_string(loop));
    s.hang_if("loop");
    if (s.plan.end_at == "loop" && (s.plan.end_test.empty() || s.plan.end_test == test))
      _exit(0);
    for (const scripted_error& e : s.plan.errors) {
      if (e.test == test && e.loop == loop) {
        s.say(format("** Error %d in %s at loop %d\n", e.number, test.c_str(), loop));
        failed = true;
      }
    }
  }
  s.say(format("Test %s %s.\n", test.c_str(), failed ? "failed" : "passed"));
  s.prompt();
  return true;
}

std::vector<dir_entry> listed_entries(const session& s) {
  if (s.plan.entries.empty())
    return s.flash.directory();
  std::vector<dir_entry> entries;
  for (const std::string& text : s.plan.entries) {
    std::istringstream fields(text);
    dir_entry e;
    std::string start, length;
    fields >> e.name >> start >> length;
    std::getline(fields >> std::ws, e.version);
    e.start = static_cast<uint32_t>(strtoul(start.c_str(), nullptr, 16));
    e.length = static_cast<uint32_t>(strtoul(length.c_str(), nullptr, 16));
    entries.push_back(e);
  }
  return entries;
}

// dir: two heading lines, then one line per entry: name at columns 6-14, start
// and length in hexadecimal from column 30, the version from column 60.
bool cmd_dir(session& s, const std::string& line, const std::string&) {
  s.say(line + "\n");
  if (!s.plan.dir_answer.empty()) {
    s.say(s.plan.dir_answer + "\n");
    s.prompt();
    return true;
  }
  s.flood_if("dir");
  const char* const columns = "%-6s%-9s%15s%-8s %-8s%13s%s\n";
  std::string out = format(columns, "Idx", "Name", "", "Start", "Length", "", "Version");
  out += format(columns, "---", "----", "", "--------", "--------", "", "-------");
  s.say(out);
  int index = 0;
  for (const dir_entry& e : listed_entries(s)) {
    s.say(format("%4d  %-9.9s%15s%08x %08x%13s%s\n", ++index, e.name.c_str(), "", e.start, e.length,
                 "", e.version.c_str()));
    s.end_if("dir");
    if (index == 1) {
      s.reach("dir");
      s.hang_if("dir");
    }
  }
  s.prompt();
  return true;
}

// sedump -lN file: writes the first N bytes of the flash to the file, after asking whether
// an existing file may be overwritten (the question follows the echo on its line).
bool cmd_sedump(session& s, const std::string& line, const std::string& args) {
  std::istringstream fields(args);
  std::string length_option, file;
  fields >> length_option >> file;
  char* end = nullptr;
  const long length = length_option.size() > 2 && length_option.compare(0, 2, "-l") == 0
                          ? strtol(length_option.c_str() + 2, &end, 10)
                          : -1;
  if (file.empty() || length < 0 || end == nullptr || *end != '\0') {
    s.say(line + "\nUsage: sedump -l<bytes> <file>\n");
    s.prompt();
    return true;
  }
  if (file_exists(file)) {
    s.say(line + file + " exists, overwrite?");
    const int answer = s.read_byte();
    if (answer < 0)
      _exit(0);
    s.say(std::string(1, static_cast<char>(answer)) + "\n");
    if (answer != 'y') {
      s.say("Not overwritten.\n");
      s.prompt();
      return true;
    }
  } else {
    s.say(line + "\n");
  }
  s.end_if("sedump");
  s.say(format("Reading %ld bytes of flash\n", length));
  // A read error halfway still ends at the prompt: the file is then short (or long).
  const long written = s.plan.dump_bytes >= 0 ? s.plan.dump_bytes : length;
  const std::string bytes = s.flash.first_bytes(static_cast<uint32_t>(written));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // Half of the file is there while the dump is under way, as with a real flash read.
  const std::streamsize half = static_cast<std::streamsize>(bytes.size() / 2);
  out.write(bytes.data(), half);
  out.flush();
  s.reach("sedump");
  out.write(bytes.data() + half, static_cast<std::streamsize>(bytes.size()) - half);
  out.close();
  if (!out)
    s.say("Cannot create " + file + "\n");
  else if (written != length)
    s.say(format("Read error at byte %ld\n", written));
  else
    s.say(format("Saved %ld bytes to %s\n", length, file.c_str()));
  s.prompt();
  return true;
}

// seprg file: programs the image, shows its progress, the serial number line, then the
// verification as characters without a newline until the prompt.
bool cmd_seprg(session& s, const std::string& line, const std::string& args) {
  s.say(line + "\n");
  std::ifstream in(args, std::ios::binary);
  if (args.empty() || !in) {
    s.say("Cannot open image " + args + "\n");
    s.prompt();
    return true;
  }
  std::ostringstream all;
  all << in.rdbuf();
  const std::string image = all.str();
  s.flood_if("seprg");
  s.say(format("Programming %s, %zu bytes, device %d\n", args.c_str(), image.size(), s.device));
  s.say("Erasing flash\n");
  s.say("Writing flash\n");
  s.end_if("seprg");
  s.reach("seprg");
  s.hang_if("seprg");
  // A write that went wrong: one byte of the flash differs from the image.
  std::string written = image;
  if (s.plan.corrupt_at >= 0 && static_cast<size_t>(s.plan.corrupt_at) < written.size())
    written[static_cast<size_t>(s.plan.corrupt_at)] =
        static_cast<char>(~written[static_cast<size_t>(s.plan.corrupt_at)]);
  if (!s.flash.program(written))
    s.say("Cannot store the flash image\n");
  if (!s.plan.no_marker) {
    // A marker_column moves the marker's text into the middle of a line of other text.
    std::string before(static_cast<size_t>(s.plan.marker_column), '-');
    before.replace(0, std::min(before.size(), size_t{16}), "step 4 of 5 ----", 0, before.size());
    s.say(before + (s.plan.progress_on_marker_line
                        ? "Restoring original Serial Number: VN0007100"
                        : "Restoring original Serial Number: VN0007100\n"));
  }
  if (s.plan.no_marker || !s.plan.progress_on_marker_line)
    s.say("Verifying");
  for (int percent = 20; percent <= 100; percent += 20) {
    s.say(format(" %d%%", percent));
    s.end_if("seprg_marker");
    if (percent == 20)
      s.reach("seprg_marker");
    usleep(2000);
  }
  if (!s.plan.prompt_after_progress)
    s.say("\n");
  if (!s.plan.after_progress.empty())
    s.say(s.plan.after_progress + "\n");
  s.prompt();
  return true;
}

bool cmd_quit(session& s, const std::string& line, const std::string&) {
  s.say(line + "\n");
  return false;
}

struct command_entry {
  const char* name;
  bool (*run)(session& s, const std::string& line, const std::string& args);
};

const command_entry commands[] = {
    {"dev", cmd_dev},       {"errctrl", cmd_errctrl}, {"loop", cmd_loop}, {"dir", cmd_dir},
    {"sedump", cmd_sedump}, {"seprg", cmd_seprg},     {"quit", cmd_quit},
};

}  // namespace

bool run_command(session& s, const std::string& line) {
  const size_t space = line.find(' ');
  const std::string name = line.substr(0, space);
  const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
  for (const command_entry& c : commands) {
    if (name == c.name)
      return c.run(s, line, args);
  }
  s.say(line + "\n");
  if (!line.empty())
    s.say("Unknown command " + name + "\n");
  s.prompt();
  return true;
}

}  // namespace velcli
