// The compiled part of spdlog, built from the system's headers into this
// program instead of loading the system's shared library. In compiled mode the
// headers only declare the logger, registry, formatter and sinks; the -inl.h
// headers included here define them once, and the sink templates are
// instantiated for the sinks the program and the default logger use.
#ifndef SPDLOG_COMPILED_LIB
#error "spdlog.cc is the compiled spdlog library: build it with SPDLOG_COMPILED_LIB"
#endif

#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/spdlog-inl.h>
#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/sinks/stdout_sinks-inl.h>

// The program logs through a standard-error sink; the registry's default
// logger writes to a colour sink on standard output.
template class SPDLOG_API spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stderr_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;
