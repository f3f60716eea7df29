#include "corvane-base/src/hash/openssl_cpu.h"

#include <mutex>

#if defined(CORVANE_OPENSSL_PROBE_WRAPPED)
// The link wraps the probe: the start-up call and OpenSSL's own init reach
// the no-op, and the original is called once, here.
extern "C" void __real_OPENSSL_cpuid_setup(void);
extern "C" void __wrap_OPENSSL_cpuid_setup(void) {}
#endif

namespace corvane::hash {

void ensure_openssl_cpu_features() {
#if defined(CORVANE_OPENSSL_PROBE_WRAPPED)
  static std::once_flag probed;
  std::call_once(probed, [] { __real_OPENSSL_cpuid_setup(); });
#endif
}

}  // namespace corvane::hash
