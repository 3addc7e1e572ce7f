// The settings record, the two constant tables and the message printer that every
// part of nicmaint shares.
#pragma once

#include <cstdint>
#include <cstdio>

// Paths, commands and reply lines live in buffers of this size: at most 2047
// characters and a terminator.
inline constexpr int text_buffer_size = 2048;

inline constexpr int test_name_size = 16;
inline constexpr int test_slots = 9;  // eight tests and the empty slot that ends the table

// Slot i is bit i of test_mask and also the running order of the tests.
extern const char test_table[test_slots][test_name_size];

// Where the vel7100 module file is looked for: each takes the kernel release, then the
// module suffix. An empty template ends the list.
extern const char* const driver_templates[5];

struct tool_settings_record {
  const char* const* driver_templates;
  char driver_path[text_buffer_size];
  char log_path[text_buffer_size];
  char new_fw_path[text_buffer_size];
  char old_fw_path[text_buffer_size];
  char install_dir[text_buffer_size];
  int32_t batch_mode;       // -1 until -b gives 0, 1 or 2
  FILE* log_stream;         // the -g file while it is open
  int32_t help_requested;   // -1 until -h sets 1
  int32_t loop_count;       // -1 until -l gives 1..2147483646
  uint32_t test_mask;       // bit i selects test_table[i]
  const char* device_name;  // the first operand, not a copy
  int32_t no_verify;        // 1 with --no-verify: the flash is not read back after programming
};

extern tool_settings_record tool_settings;

// Puts every field back to its value at program start. The program itself never needs
// it; tests and fuzzers that parse several command lines in one process do.
void reset_tool_settings();

// A text field counts as set when its first character is not the terminator.
inline bool is_set(const char* field) {
  return field[0] != '\0';
}

// Writes a message to the log file (flushed) when one is open, then to standard error.
// The format is always a fixed text of the program; outside texts are arguments only.
void emit_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
