// A minimal scanner for the flat XML answers of object-store REST APIs
// (listings and error bodies). It finds elements by tag name; it does not
// validate documents. Pure functions, thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::objstore {

// The inner text of every <tag>...</tag> element in `xml`, in order, raw
// (entities not decoded; nested markup kept).
std::vector<std::string_view> xml_elements(std::string_view xml, std::string_view tag);
// The decoded text of the first <tag> element, if any.
std::optional<std::string> xml_first_text(std::string_view xml, std::string_view tag);
// Decodes the five predefined entities and numeric character references.
std::string xml_unescape(std::string_view text);

}  // namespace corvane::objstore
