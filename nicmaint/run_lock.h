// One nicmaint run at a time on a machine.
#pragma once

// In root's own folder: in the world-writable /run/lock any user could make the file
// first, or lock it, and so refuse every run.
inline constexpr char run_lock_path[] = "/run/nicmaint.lock";

// Takes the exclusive lock of the run, without waiting, and holds it until the process
// ends (the kernel lets go of it however the process ends). -1 with a message when
// another run holds it or the lock file cannot be opened.
int take_run_lock();

// The same lock without a word: true when it is held now (taken here or before).
bool try_run_lock();
