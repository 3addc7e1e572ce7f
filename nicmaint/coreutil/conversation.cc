#include "nicmaint/coreutil/conversation.h"

#include <unistd.h>

#include <string>

#include "nicmaint/coreutil/reader.h"

void send_command(int cmd_fd, std::string_view command) {
  ssize_t ignored = write(cmd_fd, command.data(), command.size());
  (void)ignored;
}

void drop_echo(int reply_fd, std::string_view command) {
  if (!command.empty() && command.back() == '\n')
    command.remove_suffix(1);
  // The echo is awaited like a prompt, so it needs the text as a C string.
  char echo[reply_buffer_size];
  size_t n = command.copy(echo, sizeof echo - 1);
  echo[n] = '\0';
  char unit[reply_buffer_size];
  read_reply(reply_fd, unit, 2048, echo);
}
