// The checks made before any driver or interface is touched.
#pragma once

// The -o and -n paths travel inside the core utility's one-line commands, which are built
// in 2048-byte buffers (2047 characters). Each path is bounded by the longest text it goes
// into, so no command is ever sent cut short:
//   -o: "sedump -l%d %s\n" is 9 + size + 1 + path + 1 characters; with the size at 10
//       digits and room for a sign that is 22 + path, so at most 2025 (the question
//       "%s exists, overwrite?", 19 + path, is shorter).
//   -n: "seprg %s\n" is 6 + path + 1 characters, so at most 2040.
inline constexpr int max_old_fw_path_length = 2025;
inline constexpr int max_new_fw_path_length = 2040;

// Runs every check, reporting each failure once; returns 0 when all passed, else -1.
// Afterwards install_dir is never empty. An existing -o file is moved to its ".bak"
// name and the -o path is left free.
int preflight_checks(int diag_enabled);
