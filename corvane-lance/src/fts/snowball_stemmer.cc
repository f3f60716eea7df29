// libstemmer is loaded at run time from the Debian shared library, so the
// table-store library does not need it on its link line.
#include "corvane-lance/src/fts/snowball_stemmer.h"

#include <dlfcn.h>
#include <libstemmer.h>

#include <memory>
#include <mutex>
#include <string>

#include "corvane-base/src/text.h"

namespace corvane::lance::fts {

namespace snowball_stemmer_detail {

struct StemmerApi {
  decltype(&sb_stemmer_new) create = nullptr;
  decltype(&sb_stemmer_delete) destroy = nullptr;
  decltype(&sb_stemmer_stem) stem = nullptr;
  decltype(&sb_stemmer_length) length = nullptr;
};

Result<const StemmerApi*> stemmer_api() {
  static std::once_flag once;
  static StemmerApi api;
  static std::string load_error;
  std::call_once(once, [] {
    void* lib = nullptr;
    for (const char* name : {"libstemmer.so.0d", "libstemmer.so.0", "libstemmer.so"}) {
      lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib) break;
    }
    if (!lib) {
      const char* why = ::dlerror();
      load_error = std::string("cannot load libstemmer: ") + (why ? why : "not found");
      return;
    }
    api.create = reinterpret_cast<decltype(api.create)>(::dlsym(lib, "sb_stemmer_new"));
    api.destroy = reinterpret_cast<decltype(api.destroy)>(::dlsym(lib, "sb_stemmer_delete"));
    api.stem = reinterpret_cast<decltype(api.stem)>(::dlsym(lib, "sb_stemmer_stem"));
    api.length = reinterpret_cast<decltype(api.length)>(::dlsym(lib, "sb_stemmer_length"));
    if (!api.create || !api.destroy || !api.stem || !api.length) {
      api = {};
      load_error = "libstemmer lacks the sb_stemmer functions";
    }
  });
  if (!api.create) return fail(ErrorKind::unsupported, load_error);
  return &api;
}

}  // namespace snowball_stemmer_detail

Result<StemFunction> snowball_stem_function(std::string_view language) {
  CORVANE_ASSIGN_OR_RETURN(const auto* api, snowball_stemmer_detail::stemmer_api());
  std::string algorithm = ascii_lower(language);
  sb_stemmer* raw = api->create(algorithm.c_str(), "UTF_8");
  if (raw == nullptr)
    return fail(ErrorKind::unsupported, "no Snowball stemmer for language " + std::string(language));
  std::shared_ptr<sb_stemmer> stemmer(raw, api->destroy);
  return StemFunction([api, stemmer](std::string_view word) -> std::string {
    const sb_symbol* out = api->stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                                     static_cast<int>(word.size()));
    if (out == nullptr) return std::string(word);  // out of memory: keep the word
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(api->length(stemmer.get())));
  });
}

}  // namespace corvane::lance::fts
