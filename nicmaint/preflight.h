// The checks made before any driver or interface is touched.
#pragma once

// Runs every check, reporting each failure once; returns 0 when all passed, else -1.
// Afterwards install_dir is never empty.
int preflight_checks(int diag_enabled);
