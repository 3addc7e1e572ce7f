// The firmware dialogue: listing, backup and programming of the adapter's flash.
#pragma once

int run_flash(int cmd_fd, int reply_fd, const char* prompt);
