/*
 * Turns configuration text into settings in d_cfg, one entry at a time. The loop takes a name
 * token, hands the position just after it to the reader for that entry and goes on from the
 * position the reader returns, with the line number passed along by reference. A null position
 * stops the parse with -1. Settings stored before that point stay in d_cfg, so discarding them is
 * left to the caller.
 */
#include <cstring>

#include "evtrelay/config/entries.h"
#include "evtrelay/config/korvane_config.h"
#include "evtrelay/config/tokenizer.h"
#include "evtrelay/config/value_readers.h"

namespace evtrelay {

namespace {

// Reads a dump path and makes it end in "/". A path with no room left for the "/" is a
// parsing error: a cut path would name another directory.
scan_pos read_dump_path(scan_pos start, const char* end, char (&field)[token_size],
                        std::int32_t& line_no) {
  const std::int32_t entry_line = line_no;
  // The value is built in a local buffer, so field keeps its old contents when the path is
  // refused.
  char path[token_size];
  scan_pos r = get_config_string(start, end, path, line_no);
  if (r.is_null())
    return r;
  std::size_t len = std::strlen(path);
  if (len == 0 || path[len - 1] != '/') {
    // The "/" and the terminating zero need two bytes from index len on. With a token_size of
    // 1024, a length of 1022 just fits and 1023 is refused.
    if (len + 1 >= token_size) {
      // The value's line end is read by now; the fault lies on the entry's own line.
      line_no = entry_line;
      return scan_pos::null();
    }
    path[len] = '/';
    path[len + 1] = '\0';
  }
  std::memcpy(field, path, std::strlen(path) + 1);
  return r;
}

}  // namespace

int parse_config_entries(const char* buf, const char* buf_end, int update_sysconfig) {
  std::int32_t line_no = 1;
  char tok[token_size];
  scan_pos pos = scan_pos::at(buf);
  do {
    pos = get_token(pos, buf_end, tok, line_no);
    if (pos.is_end())
      return 0;
    if (pos.is_null()) {
      d_cfg.log_msg("Parsing error in configuration file near line %d", line_no);
      return -1;
    }
    // In a do loop, continue jumps to the test at the bottom, so a line end that is the last byte
    // ends the parse there.
    if (std::strcmp(tok, line_end_token) == 0)
      continue;

    if (std::strcmp(tok, "MinProcessors") == 0) {
      pos = get_config_num(pos, buf_end, d_cfg.min_processors, line_no);
      if (pos.is_null()) {
        d_cfg.log_msg("Parsing error for configuration file entry \"MinProcessors\", line %d",
                      line_no);
        return -1;
      }
      // The stored number is logged, not the text: 0 in the file is kept as 1 and reported as 1.
      d_cfg.log_msg("Configuring Minimum Processors to %d", d_cfg.min_processors);
    } else if (std::strcmp(tok, "MinEntitledCapacity") == 0) {
      pos = get_config_num(pos, buf_end, d_cfg.min_entitled_capacity, line_no);
      if (pos.is_null()) {
        d_cfg.log_msg("Parsing error for configuration file entry \"MinEntitledCapacity\", line %d",
                      line_no);
        return -1;
      }
      d_cfg.log_msg("Configuring Minimum Entitled Capacity to %d", d_cfg.min_entitled_capacity);
    } else if (std::strcmp(tok, "ScanlogDumpPath") == 0) {
      pos = read_dump_path(pos, buf_end, d_cfg.scanlog_dump_path, line_no);
      if (pos.is_null()) {
        d_cfg.log_msg("Parsing error for configuration file entry \"ScanlogDumpPath\", line %d",
                      line_no);
        return -1;
      }
      d_cfg.log_msg("Configuring Scanlog Dump Path to \"%s\"", d_cfg.scanlog_dump_path);
    } else if (std::strcmp(tok, "PlatformDumpPath") == 0) {
      pos = read_dump_path(pos, buf_end, d_cfg.platform_dump_path, line_no);
      if (pos.is_null()) {
        d_cfg.log_msg("Parsing error for configuration file entry \"PlatformDumpPath\", line %d",
                      line_no);
        return -1;
      }
      d_cfg.log_msg("Configuring Platform Dump Path to \"%s\"", d_cfg.platform_dump_path);
    } else if (std::strcmp(tok, "SENotification") == 0) {
      pos = get_config_SEN(pos, buf_end, line_no);
      // get_config_SEN has already given its own message.
      if (pos.is_null())
        return -1;
    } else if (std::strcmp(tok, "AutoRestartPolicy") == 0) {
      pos = config_restart_policy(pos, buf_end, line_no, update_sysconfig);
      if (pos.is_null())
        return -1;
    } else {
      d_cfg.log_msg("Configuration error: \"%s\", line %d, is not a valid configuration name", tok,
                    line_no);
      return -1;
    }
  } while (!pos.reached(buf_end));
  return 0;
}

}  // namespace evtrelay
