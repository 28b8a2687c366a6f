// Which vector instruction set a kernel's inner loops may use.
//
//   #include "cpu_isa.h"
//   #if VELMO_X86_AVX2
//   __attribute__((target("avx2"))) void loop_avx2(...);   // compiled for AVX2, chosen at run time
//   #endif
//   static const bool avx2 = cpu_isa::avx2_enabled("VELMO_LSQ_GENERIC");
//
// avx2_enabled(env) is true when the processor has AVX2 and the environment variable `env` is
// unset, empty or "0"; a kernel reads it once, on its first call, so the variable must be set
// before then.
#pragma once

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELMO_X86_AVX2 1
#else
#define VELMO_X86_AVX2 0
#endif

namespace cpu_isa {

inline bool avx2_enabled(const char* generic_env) {
#if VELMO_X86_AVX2
  const char* generic = std::getenv(generic_env);
  if (generic && *generic && std::strcmp(generic, "0") != 0) return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  (void)generic_env;
  return false;
#endif
}

}  // namespace cpu_isa
