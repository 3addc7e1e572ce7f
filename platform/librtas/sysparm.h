// The one call of the platform's run-time abstraction services library that we use:
// reads a firmware system parameter into data (at most length bytes). Negative on failure.
#pragma once

extern "C" int rtas_get_sysparm(unsigned int parameter, unsigned int length, char* data);
