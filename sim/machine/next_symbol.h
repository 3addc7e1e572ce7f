// For a preloaded library: the function that a hooked name stands for in the libraries
// after it, so that a hook can hand the call on.
#pragma once

#include <dlfcn.h>
#include <string.h>

template <typename Function>
Function next_symbol(const char* name) {
  void* const symbol = dlsym(RTLD_NEXT, name);
  Function function = nullptr;
  // A data pointer cannot be cast to a function pointer in standard C++; its bytes can be
  // copied.
  static_assert(sizeof function == sizeof symbol);
  memcpy(&function, &symbol, sizeof function);
  return function;
}
