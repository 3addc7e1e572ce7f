/*
 * Parses one SENotification block, from its opening brace to its closing one, and appends the
 * result to the chain in d_cfg. A local owner holds the entry while it is filled, so an early
 * return frees it, and it is linked only once the whole block has parsed and holds a cmd or args.
 * A null position means the block failed and its message has already been given.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "evtrelay/config/entries.h"
#include "evtrelay/config/korvane_config.h"
#include "evtrelay/config/tokenizer.h"
#include "evtrelay/config/value_readers.h"

namespace evtrelay {

namespace {

struct free_sen {
  void operator()(sen* entry) const { std::free(entry); }
};
using sen_ptr = std::unique_ptr<sen, free_sen>;

// Walks the links rather than the entries, so an empty chain needs no case of its own: link then
// still points to d_cfg.sen_chain and the assignment sets the head. The next of entry must already
// be null, since it becomes the end of the chain.
void link_at_end(sen* entry) {
  sen** link = &d_cfg.sen_chain;
  while (*link != nullptr)
    link = &(*link)->next;
  *link = entry;
}

}  // namespace

scan_pos get_config_SEN(scan_pos start, const char* end, std::int32_t& line_no) {
  // The token readers take line_no by reference and can move it on; this copy keeps the messages
  // at the line the entry began on.
  const std::int32_t sen_line_no = line_no;
  auto parse_error = [sen_line_no] {
    d_cfg.log_msg("Parsing error for configuration file entry \"SENotification\", line %d",
                  sen_line_no);
    return scan_pos::null();
  };

  // calloc leaves next, flags, cmd and args zero, and sets errno when it fails.
  sen_ptr entry(static_cast<sen*>(std::calloc(1, sizeof(sen))));
  if (!entry) {
    d_cfg.log_msg("Could not allocate space for Serviceable Event Notification, %s",
                  std::strerror(errno));
    return scan_pos::null();
  }

  char tok[token_size];
  scan_pos pos = get_token(start, end, tok, line_no);
  // The loop below skips line end tokens, but here one is an error like any other token that is
  // not the brace.
  if (!pos.is_position() || std::strcmp(tok, "{") != 0)
    return parse_error();

  for (;;) {
    pos = get_token(pos, end, tok, line_no);
    if (!pos.is_position())
      return parse_error();
    if (std::strcmp(tok, "}") == 0)
      break;
    if (std::strcmp(tok, "cmd") == 0) {
      // A repeat is recognized by the text already stored, so no separate flag is kept.
      if (entry->cmd[0] != '\0') {
        d_cfg.log_msg(
            "A Serviceable Event Notification entry can only specify one 'cmd' value, line %d",
            sen_line_no);
        return scan_pos::null();
      }
      pos = get_config_string(pos, end, entry->cmd, line_no);
      if (pos.is_null())
        return parse_error();
    } else if (std::strcmp(tok, "args") == 0) {
      if (entry->args[0] != '\0') {
        d_cfg.log_msg(
            "A Serviceable Event Notification entry can only specify one 'args' value, line %d",
            sen_line_no);
        return scan_pos::null();
      }
      pos = get_config_string(pos, end, entry->args, line_no);
      if (pos.is_null())
        return parse_error();
    } else if (std::strcmp(tok, line_end_token) != 0) {
      d_cfg.log_msg(
          "Parsing error for configuration file entry \"SENotification\", line %d, \"%s\" is "
          "not a valid option",
          sen_line_no, tok);
      return scan_pos::null();
    }
  }

  // One of the two is enough to keep an entry. An empty block is freed on return, but gives back a
  // position rather than null, so it does not count as a failure.
  if (entry->cmd[0] == '\0' && entry->args[0] == '\0') {
    d_cfg.log_msg(
        "The \"SENotification\" entry on line %d does not contain any valid data and is being "
        "skipped",
        sen_line_no);
    return pos;
  }
  // From here the chain owns the entry, and init_d_cfg releases it with free, which matches the
  // calloc above.
  sen* linked = entry.release();
  link_at_end(linked);
  d_cfg.log_msg("Configuring Serviceable Event Notification \"%s %s\"", linked->cmd, linked->args);
  return pos;
}

}  // namespace evtrelay
