/*
 * Answers whether AVX2 code may run by asking the processor and then the operating system, and
 * keeps the answer for the life of the process.
 */
#include "corvane-base/src/cpu_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace corvane {
namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
bool read_avx2() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  const unsigned int max_leaf = __get_cpuid_max(0, &ebx);
  // The compiler's runtime reports features only for these vendors.
  if (ebx != signature_INTEL_ebx && ebx != signature_AMD_ebx && ebx != signature_CENTAUR_ebx) return false;
  // Leaf 7, read below, exists only if the maximum reaches it.
  if (max_leaf < 7) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  // xgetbv is an illegal instruction unless the operating system has set OSXSAVE, so this test
  // must come before it.
  if ((ecx & bit_OSXSAVE) == 0) return false;
  unsigned int xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr unsigned int kSseAndYmmState = 0x2 | 0x4;
  if ((xcr0_low & kSseAndYmmState) != kSseAndYmmState) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & bit_AVX2) != 0;
}
#else
bool read_avx2() { return false; }
#endif

}  // namespace

bool cpu_has_avx2() {
  static const bool available = read_avx2();
  return available;
}

}  // namespace corvane
