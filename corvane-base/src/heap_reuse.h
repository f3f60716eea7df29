// Process-wide heap setting for programs that build and drop large
// structures over and over (parse trees of big JSON documents, decode
// buffers).
//
// By default glibc hands freed memory back to the kernel as soon as the free
// top of the heap passes 128 KiB, and serves blocks from 128 KiB up with
// their own mappings that are unmapped on free. A program that builds a
// multi-megabyte tree, drops it and builds the next one then faults every
// page in again, which on virtual machines costs more than building the tree.
#pragma once

#include <cstddef>

namespace corvane {

// Keeps up to 128 MiB of freed heap for reuse and maps only blocks of 32 MiB
// and more on their own. Affects the whole process; idempotent; safe to call
// from any thread (glibc locks its arenas), best called once at start-up.
// Does nothing where the C library is not glibc.
void keep_freed_heap_for_reuse();

// Grows the calling thread's heap by `bytes` at once, without touching it.
// glibc otherwise grows the first thread's heap 128 KiB at a time, and the
// heap of any other thread a page at a time, one system call each; with
// freed heap kept (above) the grown part stays for the thread's later
// allocations. Pages are only backed once used. Safe from any thread; does
// nothing off glibc.
void reserve_thread_heap(std::size_t bytes);

}  // namespace corvane
