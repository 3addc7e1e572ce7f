#include "nicmaint/coreutil/conversation.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "nicmaint/coreutil/reader.h"

void send_command(int cmd_fd, std::string_view command) {
  ssize_t ignored = write(cmd_fd, command.data(), command.size());
  (void)ignored;
}

bool drop_echo(int reply_fd, std::string_view command) {
  if (!command.empty() && command.back() == '\n')
    command.remove_suffix(1);
  char echo[reply_buffer_size];
  size_t n = command.copy(echo, sizeof echo - 1);
  echo[n] = '\0';
  // Taken without its newline, which stays behind as the next unit: each dialogue's first
  // unit after a command is that bare newline. Output that is not the echo is left to be read
  // (and shown) as it is.
  return take_echo(reply_fd, echo);
}

bool wait_for_prompt(int reply_fd, char* unit, const char* prompt) {
  while (strcmp(unit, prompt) != 0) {
    if (read_reply(reply_fd, unit, reply_max, prompt) < 1)
      return false;
  }
  return true;
}

void show_unit(const char* unit, int n) {
  const size_t length =
      n > 0 && unit[n - 1] == '\0' ? static_cast<size_t>(n - 1) : static_cast<size_t>(n);
  fwrite(unit, 1, length, stdout);
  fflush(stdout);
}

bool begins_with(const char* unit, const char* text) {
  return strncmp(unit, text, strlen(text)) == 0;
}
