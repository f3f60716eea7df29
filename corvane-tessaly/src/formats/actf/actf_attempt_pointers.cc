/*
 * Pairs every document with the JSON pointer of its attempt and its running index, in input order.
 */
#include "corvane-tessaly/src/formats/actf/actf_attempt_pointers.h"

#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {

std::vector<std::pair<std::string, std::size_t>> actf_attempt_pointers(const std::vector<StorylineDocument>& documents,
                                                                       std::size_t start) {
  std::vector<std::pair<std::string, std::size_t>> out;
  out.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const std::string& attempt = documents[i].attempt_id ? *documents[i].attempt_id : std::string("1");
    // pointer_append escapes the key, so attempt "a/b" gives "/attempts/a~1b"; equal attempt ids
    // give equal pointers.
    out.emplace_back(json::pointer_append("/attempts", attempt), start + i);
  }
  return out;
}

}  // namespace corvane::tessaly
