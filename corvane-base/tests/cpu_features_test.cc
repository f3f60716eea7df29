/*
 * Compares the AVX2 check with the compiler's own and checks that repeated calls agree.
 */
#include "corvane-base/src/cpu_features.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(CpuFeatures, Avx2MatchesTheCompilersRuntimeCheck) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Fills in the data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  EXPECT_EQ(cpu_has_avx2(), __builtin_cpu_supports("avx2") != 0);
#else
  // Other targets must report no AVX2.
  EXPECT_FALSE(cpu_has_avx2());
#endif
}

TEST(CpuFeatures, Avx2AnswerIsStable) {
  const bool first = cpu_has_avx2();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cpu_has_avx2(), first);
}

}  // namespace
}  // namespace corvane
