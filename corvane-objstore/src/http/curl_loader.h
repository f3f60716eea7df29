// Internal: libcurl loaded at run time. Not for use outside src/http (and
// its tests).
//
// The programs do not link libcurl: it and its ~25 dependent libraries
// (TLS, Kerberos, LDAP, SSH, ...) would cost every command ~15 ms of start-up,
// local-only ones included. The library is opened by its soname the first
// time a client performs an exchange, and every libcurl function the
// clients use is called through the table below. The curl headers still
// supply the types and constants, so the table matches the ABI of
// libcurl.so.4.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "corvane-base/src/error.h"

namespace corvane::http::curl_loader {

// The only library the clients load: the system libcurl, by soname.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// Entry points of one loaded libcurl. Every pointer is non-null.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
};

// Opens `soname` (dlopen, RTLD_NOW | RTLD_LOCAL) and resolves every entry
// point; does not call curl_global_init. The library is never closed, so the
// table stays valid for the life of the process. Fails (kind unsupported)
// with an error naming `soname` and the loader's text when the library
// cannot be opened or lacks a function. `soname` must be a compile-time
// library name, never a path taken from input or the environment. Thread
// safe.
Result<std::shared_ptr<const CurlApi>> load_curl_api(const char* soname);

// The process-wide table for kCurlSoname. The first call loads the library
// and runs curl_global_init once, before any handle exists; later calls
// (from any thread) return the same outcome, a failure included. Nothing
// here runs at static-initialisation or exit time, and curl_global_cleanup
// is never called (clients may still be destroyed during exit).
Result<const CurlApi*> curl_api();

}  // namespace corvane::http::curl_loader
