// The firmware dialogue: listing, backup and programming of the adapter's flash.
#pragma once

int run_flash(int cmd_fd, int reply_fd, const char* prompt);

// After a run stopped during the backup, once the utility has ended: what it saved is put
// aside under a name that says it is partial, and the run says where the earlier backup is.
void settle_stopped_backup();
