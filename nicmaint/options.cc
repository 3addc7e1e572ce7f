#include "nicmaint/options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nicmaint/log_file.h"
#include "nicmaint/settings.h"

namespace {

constexpr const char option_string[] = ":b:d:g:hl:n:o:p:t:";
constexpr int32_t max_loop_count = 2147483646;
constexpr int test_count = 8;

// Longer arguments are cut to what the buffer holds, without a message.
void copy_text(char (&field)[text_buffer_size], const char* argument) {
  size_t length = strlen(argument);
  if (length > text_buffer_size - 1)
    length = text_buffer_size - 1;
  memcpy(field, argument, length);
  field[length] = '\0';
}

// strtol with base 0, nothing may follow the number, and the value must fit 32 bits
// whatever the width of long (32 bits on the target, 64 here). An empty text is 0.
bool convert_integer(const char* text, int32_t* value) {
  char* end = nullptr;
  errno = 0;
  const long converted = strtol(text, &end, 0);
  if (errno == ERANGE || *end != '\0')
    return false;
  const int64_t wide = converted;
  if (wide < INT32_MIN || wide > INT32_MAX)
    return false;
  *value = static_cast<int32_t>(converted);
  return true;
}

// -d, -n, -o and -p: the first non-empty value counts.
int store_path(char (&field)[text_buffer_size], const char* option, const char* argument) {
  if (is_set(field)) {
    emit_msg("\"%s\" option specified multiple times.\n", option);
    return -1;
  }
  copy_text(field, argument);
  return 0;
}

int open_log(const char* argument) {
  if (is_set(tool_settings.log_path)) {
    emit_msg("\"%s\" option specified multiple times.\n", "-g");
    return -1;
  }
  copy_text(tool_settings.log_path, argument);
  if (!open_log_file(tool_settings.log_path)) {
    emit_msg("Can not open log file %s for writing.\n", tool_settings.log_path);
    tool_settings.log_path[0] = '\0';
    return -1;
  }
  return 0;
}

int store_batch_mode(const char* argument) {
  if (tool_settings.batch_mode != -1) {
    emit_msg("\"%s\" option specified multiple times.\n", "-b");
    return -1;
  }
  int32_t value = 0;
  if (!convert_integer(argument, &value)) {
    emit_msg("\"%s\" is not a valid integer\n", argument);
    return -1;
  }
  if (value < 0 || value > 2) {
    emit_msg("Invalid batch mode number %d. Valid modes are 0, 1, 2.\n", value);
    return -1;
  }
  tool_settings.batch_mode = value;
  return 0;
}

int store_loop_count(const char* argument) {
  if (tool_settings.loop_count != -1) {
    emit_msg("\"%s\" option specified multiple times. Previous value ignored.\n", "-l");
    return -1;
  }
  int32_t value = 0;
  if (!convert_integer(argument, &value)) {
    emit_msg("\"%s\" is not a valid integer\n", argument);
    return -1;
  }
  if (value < 1 || value > max_loop_count) {
    emit_msg("Invalid loop number %d. Valid loop numbers are [1..%d]\n", value, max_loop_count);
    return -1;
  }
  tool_settings.loop_count = value;
  return 0;
}

int select_test(const char* argument) {
  for (int slot = 0; slot < test_count; ++slot) {
    if (strcmp(argument, test_table[slot]) != 0)
      continue;
    const uint32_t bit = UINT32_C(1) << slot;
    if ((tool_settings.test_mask & bit) != 0) {
      // No line end: the next output continues on the same line.
      emit_msg("Test %s specified multiple times.", test_table[slot]);
      return -1;
    }
    tool_settings.test_mask |= bit;
    return 0;
  }
  emit_msg("Unknown test %s\n", argument);
  return -1;
}

// getopt_long's value for --no-verify: beyond every character.
constexpr int no_verify_option = 256;

int unknown_option(int letter) {
  emit_msg("Unknown option -%c.\n", letter);
  return -1;
}

}  // namespace

int parse_options(int argc, char** argv, int diag_enabled) {
  int result = 0;
  auto note = [&result](int outcome) {
    if (outcome < 0)
      result = -1;
  };

  // 0 rather than 1 makes glibc's getopt start afresh, so the parser can run again.
  // The one long option; --help and --version are answered before the command line is read.
  static const option long_options[] = {{"no-verify", no_argument, nullptr, no_verify_option},
                                        {nullptr, 0, nullptr, 0}};
  optind = 0;
  opterr = 0;
  int option = 0;
  while ((option = getopt_long(argc, argv, option_string, long_options, nullptr)) != -1) {
    switch (option) {
      case no_verify_option:
        // Only the whole word: getopt_long would also take an abbreviation.
        if (strcmp(argv[optind - 1], "--no-verify") == 0) {
          tool_settings.no_verify = 1;
        } else {
          emit_msg("Unknown option %s.\n", argv[optind - 1]);
          note(-1);
        }
        break;
      case 'b':
        note(diag_enabled ? store_batch_mode(optarg) : unknown_option('b'));
        break;
      case 'd':
        note(store_path(tool_settings.driver_path, "-d", optarg));
        break;
      case 'g':
        note(open_log(optarg));
        break;
      case 'h':
        if (tool_settings.help_requested != -1) {
          emit_msg("\"%s\" option specified multiple times.\n", "-h");
          note(-1);
        } else {
          tool_settings.help_requested = 1;
        }
        break;
      case 'l':
        note(diag_enabled ? store_loop_count(optarg) : unknown_option('l'));
        break;
      case 'n':
        note(store_path(tool_settings.new_fw_path, "-n", optarg));
        break;
      case 'o':
        note(store_path(tool_settings.old_fw_path, "-o", optarg));
        break;
      case 'p':
        note(store_path(tool_settings.install_dir, "-p", optarg));
        break;
      case 't':
        note(diag_enabled ? select_test(optarg) : unknown_option('t'));
        break;
      case ':':
        emit_msg("A parameter is required for option -%c.\n", optopt);
        note(-1);
        break;
      case '?':
        // A long option that is not known has no letter: its word is named instead.
        if (optopt == 0 || optopt == no_verify_option) {
          emit_msg("Unknown option %s.\n", argv[optind - 1]);
          note(-1);
        } else {
          note(unknown_option(optopt));
        }
        break;
      default:
        note(unknown_option(option));
        break;
    }
  }

  if (optind < argc) {
    tool_settings.device_name = argv[optind];
    for (int extra = optind + 1; extra < argc; ++extra)
      emit_msg("Extra parameter \"%s\" ignored.\n", argv[extra]);
  } else {
    emit_msg("Missing target network interface name.\n");
    note(-1);
  }

  // Only stored values count: a rejected -b or -l does not make a conflict.
  const bool flash_work = is_set(tool_settings.old_fw_path) || is_set(tool_settings.new_fw_path);
  const bool diagnostics = tool_settings.batch_mode != -1 || tool_settings.loop_count != -1 ||
                           tool_settings.test_mask != 0;
  if (flash_work && diagnostics) {
    emit_msg("Flash memory and diagnosis options can not be used at the same time\n");
    note(-1);
  }
  return result;
}

void print_usage(int diag_enabled, const char* program_name) {
  printf("Usage:\n");
  printf("    %s [-o old_firmware] [-n new_firmware] device\n", program_name);
  if (diag_enabled) {
    printf("    %s [-b batchmode] [-t test] [-l loop] device\n", program_name);
    printf(
        "        where test can be asftest, intrtest, memtest, miitest,\n"
        "              pkttest, regtest, cputest, or nictest\n");
    printf("              batchmode can be 0, 1, 2\n");
  }
}

long_request find_long_request(int argc, char** argv) {
  // The same option string as parse_options, so that an option's argument spelled --help
  // (a file after -o, say) is taken as that argument here too.
  static const option long_options[] = {{"help", no_argument, nullptr, 'H'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {nullptr, 0, nullptr, 0}};
  // getopt_long reorders what it reads, and a reordered line can read differently ("eth0 -b"
  // becomes "-b eth0"), so it reads a copy and parse_options gets the line as given.
  std::vector<char*> words(argv, argv + argc);
  words.push_back(nullptr);
  optind = 0;
  opterr = 0;
  long_request found = long_request::none;
  int option = 0;
  while (found == long_request::none &&
         (option = getopt_long(argc, words.data(), option_string, long_options, nullptr)) != -1) {
    // getopt_long also takes unambiguous abbreviations (--he); only the whole words count,
    // so that every other command line reads as it always did.
    const char* word = words[optind - 1];
    if (option == 'H' && strcmp(word, "--help") == 0)
      found = long_request::help;
    else if (option == 'V' && strcmp(word, "--version") == 0)
      found = long_request::version;
  }
  optind = 0;
  return found;
}

bool take_json_request(int& argc, char** argv) {
  static const option long_options[] = {{"json", no_argument, nullptr, 'J'},
                                        {nullptr, 0, nullptr, 0}};
  // Read from a copy, as find_long_request does; the words found are the same pointers.
  std::vector<char*> words(argv, argv + argc);
  words.push_back(nullptr);
  std::vector<const char*> found;
  optind = 0;
  opterr = 0;
  int option = 0;
  while ((option = getopt_long(argc, words.data(), option_string, long_options, nullptr)) != -1) {
    const char* word = words[optind - 1];
    if (option == 'J' && strcmp(word, "--json") == 0)
      found.push_back(word);
  }
  optind = 0;
  if (found.empty())
    return false;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    bool taken = false;
    for (const char* word : found)
      taken = taken || (i > 0 && argv[i] == word);
    if (!taken)
      argv[kept++] = argv[i];
  }
  for (int i = kept; i < argc; ++i)
    argv[i] = nullptr;
  argc = kept;
  return true;
}

void print_version() {
  printf("nicmaint (%s) %s\n", VEL_PACKAGE, VEL_VERSION);
}
