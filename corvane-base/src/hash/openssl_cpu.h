// OpenSSL's processor feature probe, run on first use instead of at start-up.
//
// The static OpenSSL archive runs its probe (a series of cpuid instructions)
// from a start-up constructor. Where cpuid traps to a hypervisor each one
// costs microseconds, and most tessaly commands never hash. When the build
// links the archive, it wraps the start-up call (--wrap=OPENSSL_cpuid_setup,
// with CORVANE_OPENSSL_PROBE_WRAPPED defined) into a no-op; code that calls
// OpenSSL calls ensure_openssl_cpu_features() first. With a shared libcrypto
// the library probes at load as usual and the function does nothing.
#pragma once

namespace corvane::hash {

// Runs OpenSSL's feature probe once per process, before the first OpenSSL
// call that follows. Thread-safe; cheap after the first call. Without the
// probe OpenSSL still computes correct results through its generic code.
void ensure_openssl_cpu_features();

}  // namespace corvane::hash
