// The -g log. Another run may be writing to the same file, so it is emptied only once this
// run holds the run lock: until then the messages are kept in memory (log_stream is a
// memory stream) and written out when the lock is taken. A run refused by the lock leaves
// the file as it was.
#pragma once

// Opens path for the log: never through a link, only a regular file of root's (or of the
// user running nicmaint), made 0600 when new, not emptied yet. False when it cannot be opened so;
// nothing is kept then.
bool open_log_file(const char* path);

// With the run lock held: empties the file, writes what was kept, and from then on
// log_stream writes to the file itself.
void start_log_file();

// Drops the log without writing to the file (its folder is not one root can trust).
void drop_log_file();

// At the end of the run, for a log still kept in memory: written when the run lock is held
// or free now (a run that ended before it took the lock), else dropped.
void settle_log_file();
