#include "corvane-objstore/src/http/curl_loader.h"

#include <dlfcn.h>

#include <mutex>

#include <fmt/core.h>

namespace corvane::http::curl_loader {

namespace {

// dlerror() text, or a fallback when the loader left none.
std::string loader_error_text() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown dynamic loader error");
}

Error load_error(const char* soname, std::string what) {
  return Error(ErrorKind::unsupported, fmt::format("cannot load {} (needed for HTTP): {}", soname, what));
}

template <typename Fn>
bool resolve(void* library, const char* symbol, Fn& slot) {
  void* address = ::dlsym(library, symbol);
  if (address == nullptr) return false;
  slot = reinterpret_cast<Fn>(address);
  return true;
}

}  // namespace

Result<std::shared_ptr<const CurlApi>> load_curl_api(const char* soname) {
  // dlerror() is per thread; clear any stale text first.
  ::dlerror();
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail(load_error(soname, loader_error_text()));
  // Never dlclose: handles and callbacks into the library may outlive any
  // owner we could pick, down to static destructors at exit.
  auto api = std::make_shared<CurlApi>();
  bool ok = true;
#define CORVANE_CURL_RESOLVE(field, symbol) ok = ok && resolve(library, #symbol, api->field)
  CORVANE_CURL_RESOLVE(global_init, curl_global_init);
  CORVANE_CURL_RESOLVE(easy_init, curl_easy_init);
  CORVANE_CURL_RESOLVE(easy_cleanup, curl_easy_cleanup);
  CORVANE_CURL_RESOLVE(easy_reset, curl_easy_reset);
  CORVANE_CURL_RESOLVE(easy_perform, curl_easy_perform);
  CORVANE_CURL_RESOLVE(easy_setopt, curl_easy_setopt);
  CORVANE_CURL_RESOLVE(easy_getinfo, curl_easy_getinfo);
  CORVANE_CURL_RESOLVE(easy_strerror, curl_easy_strerror);
  CORVANE_CURL_RESOLVE(slist_append, curl_slist_append);
  CORVANE_CURL_RESOLVE(slist_free_all, curl_slist_free_all);
  CORVANE_CURL_RESOLVE(multi_init, curl_multi_init);
  CORVANE_CURL_RESOLVE(multi_cleanup, curl_multi_cleanup);
  CORVANE_CURL_RESOLVE(multi_setopt, curl_multi_setopt);
  CORVANE_CURL_RESOLVE(multi_add_handle, curl_multi_add_handle);
  CORVANE_CURL_RESOLVE(multi_remove_handle, curl_multi_remove_handle);
  CORVANE_CURL_RESOLVE(multi_socket_action, curl_multi_socket_action);
  CORVANE_CURL_RESOLVE(multi_info_read, curl_multi_info_read);
#undef CORVANE_CURL_RESOLVE
  if (!ok) return fail(load_error(soname, loader_error_text()));
  return std::shared_ptr<const CurlApi>(std::move(api));
}

Result<const CurlApi*> curl_api() {
  // Function-local and never destroyed: a client destroyed during exit may
  // still need the table after other statics are gone.
  static const Result<const CurlApi*>* const loaded = [] {
    auto api = load_curl_api(kCurlSoname);
    if (!api) return new Result<const CurlApi*>(fail(std::move(api).error()));
    // Owned for the life of the process, like the library itself.
    const CurlApi* table = new CurlApi(**api);
    const CURLcode code = table->global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      return new Result<const CurlApi*>(fail(Error(
          ErrorKind::unsupported,
          fmt::format("initialise {} (needed for HTTP): {}", kCurlSoname, table->easy_strerror(code)))));
    }
    return new Result<const CurlApi*>(table);
  }();
  return *loaded;
}

}  // namespace corvane::http::curl_loader
