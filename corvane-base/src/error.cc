/*
 * Builds errors as a chain of messages and renders them. Constructors store the root cause,
 * context puts each outer message in front of it, and to_string joins them from front to back;
 * kind and detail are set apart from the chain.
 */
#include "corvane-base/src/error.h"

namespace corvane {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_request: return "invalid_request";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::unsupported: return "unsupported";
    case ErrorKind::resource_exhausted: return "resource_exhausted";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::internal: return "internal";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "internal";
}

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(ErrorKind kind, std::string message) : kind_(kind) {
  chain_.push_back(std::move(message));
}

Error::Error(Detail detail, std::string message) : detail_(detail) {
  chain_.push_back(std::move(message));
}

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  return *this;
}

// Inside the body *this is an lvalue, so the inner call picks the & overload instead of recursing.
Error&& Error::context(std::string message) && { return std::move(context(std::move(message))); }

Error& Error::with_kind(ErrorKind kind) & {
  kind_ = kind;
  return *this;
}

Error&& Error::with_kind(ErrorKind kind) && { return std::move(with_kind(kind)); }

Error&& Error::with_detail(Detail detail) && {
  detail_ = detail;
  return std::move(*this);
}

std::string Error::to_string() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace corvane
