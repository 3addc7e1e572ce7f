// The command line parser against arbitrary argument vectors. It runs in a private
// directory and no argument may hold a slash, so a -g log file can only be made there.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nicmaint/log_file.h"
#include "nicmaint/options.h"
#include "nicmaint/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/vel-fuzz-options.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0)
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"nicmaint"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c == '/' ? '_' : c);
    }
  }
  if (!current.empty())
    args.push_back(current);
  if (args.size() > 64)
    return 0;

  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  // The search for --help and --version reads the line without reordering it.
  const std::vector<char*> given = argv;
  find_long_request(static_cast<int>(args.size()), argv.data());
  if (argv != given)
    abort();

  // Taking --json out removes only words "--json", keeps the others in their order, and
  // leaves none that a second look would take.
  {
    std::vector<char*> taken_from = argv;
    int remaining = static_cast<int>(args.size());
    const bool taken = take_json_request(remaining, taken_from.data());
    size_t next = 0;
    for (int i = 0; i < remaining; ++i) {
      while (next < args.size() && argv[next] != taken_from[static_cast<size_t>(i)]) {
        if (args[next] != "--json")
          abort();
        ++next;
      }
      if (next == args.size())
        abort();
      ++next;
    }
    if (taken != (remaining != static_cast<int>(args.size())) || taken_from[remaining] != nullptr)
      abort();
    int again = remaining;
    if (take_json_request(again, taken_from.data()))
      abort();
  }

  reset_tool_settings();
  int result = parse_options(static_cast<int>(args.size()), argv.data(), 1);
  if (result != 0 && result != -1)
    abort();
  // Whatever was given, every text field stays a terminated text of its buffer.
  for (const char* field :
       {tool_settings.driver_path, tool_settings.log_path, tool_settings.new_fw_path,
        tool_settings.old_fw_path, tool_settings.install_dir}) {
    if (std::char_traits<char>::length(field) >= static_cast<size_t>(text_buffer_size))
      abort();
  }
  if (tool_settings.batch_mode < -1 || tool_settings.batch_mode > 2)
    abort();
  if (tool_settings.loop_count < -1 || tool_settings.loop_count == 0)
    abort();
  if ((tool_settings.test_mask & ~0xFFu) != 0)
    abort();
  if (tool_settings.log_stream != nullptr) {
    // Kept in memory until a run lock would be held: let go of with its file.
    drop_log_file();
    tool_settings.log_stream = nullptr;
    unlink(tool_settings.log_path);
  }
  return 0;
}
