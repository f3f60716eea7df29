// Processor features that select faster code paths at run time.
//
// Each check runs the first time it is asked, not at process start: reading
// the processor's identification traps to the hypervisor on virtual machines,
// and most commands never reach a path that needs the answer.
#pragma once

namespace corvane {

// True when the processor has AVX2 and the operating system saves the YMM
// registers, the same answer as the compiler's __builtin_cpu_supports("avx2").
// False on processors other than x86-64. Read once; thread safe.
bool cpu_has_avx2();

}  // namespace corvane
