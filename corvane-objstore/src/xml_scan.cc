/*
 * Pulls element text out of XML by plain string search, without building a tree. xml_elements
 * returns views into the caller's buffer, so that buffer must outlive them; xml_first_text passes
 * the first of those views through xml_unescape, which returns an owned string.
 */
#include "corvane-objstore/src/xml_scan.h"

#include <cstdint>
#include <cstdlib>

#include "corvane-base/src/utf8.h"

namespace corvane::objstore {

std::vector<std::string_view> xml_elements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> out;
  std::string open = "<";
  open.append(tag);
  std::string close = "</";
  close.append(tag);
  close.push_back('>');
  std::size_t pos = 0;
  while (true) {
    pos = xml.find(open, pos);
    if (pos == std::string_view::npos) break;
    const std::size_t after_name = pos + open.size();
    if (after_name >= xml.size()) break;
    const char next = xml[after_name];
    // For the tag "Key" the search also hits "<KeyCount>"; the 'C' after the name rules it out,
    // and the scan resumes behind the matched prefix.
    if (next != '>' && next != ' ' && next != '/') {  // a longer tag name with this prefix
      pos = after_name;
      continue;
    }
    const std::size_t gt = xml.find('>', after_name);
    if (gt == std::string_view::npos) break;
    if (xml[gt - 1] == '/') {  // <tag/>
      // A self-closing element counts as present with empty text, so xml_first_text gives "" for
      // it and nullopt only when no element was found.
      out.emplace_back();
      pos = gt + 1;
      continue;
    }
    const std::size_t end = xml.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

std::optional<std::string> xml_first_text(std::string_view xml, std::string_view tag) {
  auto all = xml_elements(xml, tag);
  if (all.empty()) return std::nullopt;
  return xml_unescape(all.front());
}

std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const std::size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    const std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") out.push_back('&');
    else if (entity == "lt") out.push_back('<');
    else if (entity == "gt") out.push_back('>');
    else if (entity == "quot") out.push_back('"');
    else if (entity == "apos") out.push_back('\'');
    else if (entity.size() > 1 && entity[0] == '#') {
      // "&#x41;" leaves the digits "41" in base 16 and "&#65;" leaves "65" in base 10; both append
      // 'A'.
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const std::string digits(entity.substr(hex ? 2 : 1));
      append_utf8(out, static_cast<char32_t>(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10)));
    } else {
      out.append(text.substr(i, semi - i + 1));
    }
    // Decoded output is not scanned again, so "&amp;lt;" yields the text "&lt;" and not '<'.
    i = semi;
  }
  return out;
}

}  // namespace corvane::objstore
