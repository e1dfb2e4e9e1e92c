// A broken property ends the run like a sanitizer finding, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KALDO_FUZZ_CHECK(condition)                                                         \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
