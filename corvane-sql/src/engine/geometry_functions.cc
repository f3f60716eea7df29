/*
 * Carries out the geometry SQL functions by turning each argument into a GEOS geometry, calling
 * one entry point of the loaded library and handing its answer to SQLite. A callback goes through
 * a shared template or its own body, which returns NULL for NULL input, reads the arguments with
 * read_geometry and then calls GEOS with the thread's context. read_geometry has to come first,
 * since it tests that the library loaded before that context is touched. Failures go through
 * raise, which stores the Error in the ExecContext and also gives SQLite its text.
 */
#include "corvane-sql/src/engine/geometry_functions.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "corvane-sql/src/engine/callback_guard.h"
#include "corvane-sql/src/engine/exec_context.h"
#include "corvane-sql/src/engine/geos_library.h"

namespace corvane::sql {
namespace geometry_detail {

// One GEOS context per thread: GEOS contexts are not thread safe, and a
// session's statements may run on any thread.
class GeosThreadContext {
 public:
  // `api` is the loaded library; only called once geos_library() succeeded.
  explicit GeosThreadContext(const GeosLibrary& api) : api_(api), handle_(api.init_r()) {
    // GEOS keeps `this` and passes it back to the handlers, so the object has to stay at one
    // address for as long as the handle lives.
    api_.set_error_handler_r(handle_, &GeosThreadContext::on_error, this);
    api_.set_notice_handler_r(handle_, &GeosThreadContext::on_notice, this);
    wkt_ = api_.wkt_reader_create_r(handle_);
    wkb_ = api_.wkb_reader_create_r(handle_);
  }
  // The readers were created in the handle's context, so they go first and the handle last.
  ~GeosThreadContext() {
    api_.wkb_reader_destroy_r(handle_, wkb_);
    api_.wkt_reader_destroy_r(handle_, wkt_);
    api_.finish_r(handle_);
  }
  // A copy would destroy the same readers and handle twice, and GEOS would still report errors to
  // the first object.
  GeosThreadContext(const GeosThreadContext&) = delete;
  GeosThreadContext& operator=(const GeosThreadContext&) = delete;

  const GeosLibrary& api() const { return api_; }
  GEOSContextHandle_t handle() const { return handle_; }
  GEOSWKTReader* wkt() const { return wkt_; }
  GEOSWKBReader* wkb() const { return wkb_; }

  // The last error GEOS reported on this thread, cleared by the call.
  std::string take_error() {
    // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise a later
    // failure without a message could show leftover text.
    std::string out = std::move(last_error_);
    last_error_.clear();
    return out.empty() ? std::string("unknown GEOS failure") : out;
  }

  // This thread's context. Only called once geos_library() succeeded.
  static GeosThreadContext& current() {
    // Both dereferences are unchecked: the first takes the pointer out of the Result, the second
    // the library itself. The reference stays valid because geos_library() keeps its outcome for
    // the life of the process.
    thread_local GeosThreadContext context(**geos_library());
    return context;
  }

 private:
  // Each message replaces the one before, so take_error gives the latest. A null message is stored
  // as empty text, which take_error turns into its fallback.
  static void on_error(const char* message, void* self) {
    static_cast<GeosThreadContext*>(self)->last_error_ = message ? message : "";
  }
  // Notices are dropped, so they cannot overwrite the error text.
  static void on_notice(const char*, void*) {}

  const GeosLibrary& api_;
  GEOSContextHandle_t handle_;
  GEOSWKTReader* wkt_ = nullptr;
  GEOSWKBReader* wkb_ = nullptr;
  std::string last_error_;
};

// The context is looked up when the geometry is destroyed, not when it is read, so a GeometryPtr
// should stay on the thread that created it. unique_ptr does not call the deleter for null, so a
// failed read needs no special case.
struct GeometryDeleter {
  void operator()(GEOSGeometry* g) const {
    GeosThreadContext& geos = GeosThreadContext::current();
    geos.api().geom_destroy_r(geos.handle(), g);
  }
};
using GeometryPtr = std::unique_ptr<GEOSGeometry, GeometryDeleter>;

// The text is taken before `error` is moved away. SQLite copies the message during
// sqlite3_result_error, so the local string may end with this function.
void raise(sqlite3_context* ctx, Error error) {
  const std::string text = error.to_string();
  static_cast<ExecContext*>(sqlite3_user_data(ctx))->record_error(std::move(error));
  sqlite3_result_error(ctx, text.c_str(), -1);
}

// A short, printable rendering of a bad value for an error message.
std::string shown_text(std::string_view text) {
  // The limit counts bytes: a value of 80 bytes is shown whole, one of 200 as its first 80
  // followed by "...".
  constexpr std::size_t kShown = 80;
  if (text.size() <= kShown) return std::string(text);
  return std::string(text.substr(0, kShown)) + "...";
}

// read_geometry handles text and blobs itself, and its callers have returned on NULL already, so
// integers and floats are what arrives here.
const char* sqlite_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a number";
    default:
      return "a value";
  }
}

// Reads argument `v` as a geometry; on failure reports the error on `ctx`
// and returns null.
GeometryPtr read_geometry(sqlite3_context* ctx, const char* fn, sqlite3_value* v) {
  // This test guards GeosThreadContext::current(), which dereferences the library without
  // checking. The cached error is shared by all calls, so the function name is added to a copy.
  if (const Result<const GeosLibrary*>& api = geos_library(); !api) {
    raise(ctx, Error(api.error()).context(fn));
    return nullptr;
  }
  GeosThreadContext& geos = GeosThreadContext::current();
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_TEXT) {
    // sqlite3_value_text is NUL-terminated, as the WKT reader needs.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    // The byte count is asked for after sqlite3_value_text, because that call may convert the
    // value and change its length.
    const std::string_view view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    // The WKT reader takes a C string and would stop at an embedded NUL, accepting 'POINT(1 2)'
    // and ignoring whatever follows it. Such a value is refused instead.
    if (view.find('\0') != std::string_view::npos) {
      raise(ctx, Error(ErrorKind::invalid_request, fmt::format("{}: invalid WKT geometry '{}'", fn, shown_text(view))));
      return nullptr;
    }
    GEOSGeometry* g = geos.api().wkt_reader_read_r(geos.handle(), geos.wkt(), text ? text : "");
    if (g == nullptr) {
      raise(ctx, Error(ErrorKind::invalid_request,
                       fmt::format("{}: invalid WKT geometry '{}': {}", fn, shown_text(view), geos.take_error())));
    }
    // After a failed parse `g` is null here, so the caller gets an empty pointer and the error is
    // already set on `ctx`.
    return GeometryPtr(g);
  }
  if (type == SQLITE_BLOB) {
    // SQLite returns a null pointer for a zero-length blob. GEOS is not called then, so the
    // message says "empty value" instead of asking take_error for an error that was never
    // reported.
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(v));
    const auto size = static_cast<std::size_t>(sqlite3_value_bytes(v));
    GEOSGeometry* g = bytes ? geos.api().wkb_reader_read_r(geos.handle(), geos.wkb(), bytes, size) : nullptr;
    if (g == nullptr) {
      raise(ctx, Error(ErrorKind::invalid_request,
                       fmt::format("{}: invalid WKB geometry of {} bytes: {}", fn, size,
                                   bytes ? geos.take_error() : std::string("empty value"))));
    }
    return GeometryPtr(g);
  }
  raise(ctx, Error(ErrorKind::invalid_request,
                   fmt::format("{}: expected WKT text or WKB bytes, got {}", fn, sqlite_type_name(type))));
  return nullptr;
}

// Callers run this before reading any geometry, so NULL beside a malformed value gives NULL and
// not an error.
bool any_null(int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
  }
  return false;
}

using Predicate = decltype(&GEOSIntersects_r);

// `P` picks a field of GeosLibrary at compile time, while the address in that field is known only
// after the library is loaded. An empty pointer from read_geometry means the error is already
// raised, so the function just returns.
template <Predicate GeosLibrary::*P>
void binary_predicate(sqlite3_context* ctx, const char* fn, sqlite3_value** argv) {
  if (any_null(2, argv)) return sqlite3_result_null(ctx);
  GeometryPtr a = read_geometry(ctx, fn, argv[0]);
  if (!a) return;
  GeometryPtr b = read_geometry(ctx, fn, argv[1]);
  if (!b) return;
  GeosThreadContext& geos = GeosThreadContext::current();
  const char r = (geos.api().*P)(geos.handle(), a.get(), b.get());
  // GEOS predicates return 1 for true, 0 for false and 2 for an exception, so 2 must be caught
  // before the result is reduced to a boolean.
  if (r == 2) return raise(ctx, Error(ErrorKind::invalid_request, fmt::format("{}: {}", fn, geos.take_error())));
  sqlite3_result_int(ctx, r == 1 ? 1 : 0);
}

// The SQL name serves twice: it forms the callback's name and, as a string, the prefix of its
// error messages, so fn_st_within reports "st_within: ...".
#define CORVANE_GEOMETRY_PREDICATE(sql_name, geos_fn) \
  void fn_##sql_name(sqlite3_context* ctx, int, sqlite3_value** argv) { \
    binary_predicate<&GeosLibrary::geos_fn>(ctx, #sql_name, argv);     \
  }
CORVANE_GEOMETRY_PREDICATE(st_intersects, intersects_r)
CORVANE_GEOMETRY_PREDICATE(st_contains, contains_r)
CORVANE_GEOMETRY_PREDICATE(st_within, within_r)
CORVANE_GEOMETRY_PREDICATE(st_touches, touches_r)
CORVANE_GEOMETRY_PREDICATE(st_crosses, crosses_r)
CORVANE_GEOMETRY_PREDICATE(st_overlaps, overlaps_r)
CORVANE_GEOMETRY_PREDICATE(st_covers, covers_r)
CORVANE_GEOMETRY_PREDICATE(st_coveredby, covered_by_r)
#undef CORVANE_GEOMETRY_PREDICATE

void fn_st_distance(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (any_null(2, argv)) return sqlite3_result_null(ctx);
  GeometryPtr a = read_geometry(ctx, "st_distance", argv[0]);
  if (!a) return;
  GeometryPtr b = read_geometry(ctx, "st_distance", argv[1]);
  if (!b) return;
  GeosThreadContext& geos = GeosThreadContext::current();
  // Only an answer of 1 means empty. If the test itself fails it returns 2, and the call goes on
  // to distance_r, which reports its own failure.
  if (geos.api().is_empty_r(geos.handle(), a.get()) == 1 || geos.api().is_empty_r(geos.handle(), b.get()) == 1) {
    return sqlite3_result_null(ctx);
  }
  double distance = 0;
  // Here 0 means failure, unlike the predicates, where 0 is a plain false.
  if (geos.api().distance_r(geos.handle(), a.get(), b.get(), &distance) == 0) {
    return raise(ctx, Error(ErrorKind::invalid_request, fmt::format("st_distance: {}", geos.take_error())));
  }
  sqlite3_result_double(ctx, distance);
}

using Measure = decltype(&GEOSArea_r);

// The one-argument counterpart of binary_predicate: `M` selects the GEOS measure, which writes to
// `value` and returns 0 on failure.
template <Measure GeosLibrary::*M>
void unary_measure(sqlite3_context* ctx, const char* fn, sqlite3_value** argv) {
  if (any_null(1, argv)) return sqlite3_result_null(ctx);
  GeometryPtr g = read_geometry(ctx, fn, argv[0]);
  if (!g) return;
  GeosThreadContext& geos = GeosThreadContext::current();
  double value = 0;
  if ((geos.api().*M)(geos.handle(), g.get(), &value) == 0) {
    return raise(ctx, Error(ErrorKind::invalid_request, fmt::format("{}: {}", fn, geos.take_error())));
  }
  sqlite3_result_double(ctx, value);
}

void fn_st_area(sqlite3_context* ctx, int, sqlite3_value** argv) { unary_measure<&GeosLibrary::area_r>(ctx, "st_area", argv); }
// GEOS takes the perimeter as the length of a polygon: for 'POLYGON((0 0,1 0,1 1,0 1,0 0))'
// st_area gives 1 and st_length gives 4.
void fn_st_length(sqlite3_context* ctx, int, sqlite3_value** argv) {
  unary_measure<&GeosLibrary::length_r>(ctx, "st_length", argv);
}

}  // namespace geometry_detail

std::span<const GeometryFunction> geometry_functions() {
  using namespace geometry_detail;
  // The callbacks ignore argc and index argv directly, so each count here must match what its
  // function reads: 2 for the predicates and st_distance, 1 for the measures.
  static const GeometryFunction kGeometry[] = {
      {"st_intersects", 2, guarded_function<fn_st_intersects>},
      {"st_contains", 2, guarded_function<fn_st_contains>},
      {"st_within", 2, guarded_function<fn_st_within>},
      {"st_touches", 2, guarded_function<fn_st_touches>},
      {"st_crosses", 2, guarded_function<fn_st_crosses>},
      {"st_overlaps", 2, guarded_function<fn_st_overlaps>},
      {"st_covers", 2, guarded_function<fn_st_covers>},
      {"st_coveredby", 2, guarded_function<fn_st_coveredby>},
      {"st_distance", 2, guarded_function<fn_st_distance>},
      {"st_area", 1, guarded_function<fn_st_area>},
      {"st_length", 1, guarded_function<fn_st_length>},
  };
  return kGeometry;
}

}  // namespace corvane::sql
