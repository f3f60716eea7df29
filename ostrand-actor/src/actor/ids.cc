/*
 * Converts the naming types to and from text and bytes. Text paths go through ActorPath::parse,
 * which trims, splits and checks them and reports the first broken rule as an AddressError;
 * parse_user adds one more rule. Each decode must read the fields in the order its encode wrote
 * them, so the two change together.
 */
#include "ostrand-actor/src/actor/ids.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "corvane-base/src/uuid.h"

namespace ostrand {

// The largest value has 39 digits, so 40 bytes are enough. Digits come out lowest first and fill
// the buffer from its end; zero is handled apart because the loop would write nothing.
std::string u128_decimal(u128 v) {
  if (v == 0) return "0";
  char buf[40];
  int i = 40;
  while (v) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

std::optional<u128> parse_u128_decimal(std::string_view s) {
  if (s.empty() || s.size() > 39) return std::nullopt;
  u128 v = 0;
  const u128 max = ~u128{0};
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d against the maximum without overflowing. The maximum ends in 5: with its
    // first 38 digits in v, d = 5 passes, while d = 6 makes (max - d) / 10 one smaller than v and
    // is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {
std::string hex32(u128 v) {
  // Both halves are zero-padded, so the width is fixed: 1 prints as 31 zeros and a 1.
  return fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v));
}
}  // namespace

ActorId ActorId::generate() {
  corvane::Uuid u = corvane::new_uuid_v4();
  u128 v = 0;
  for (auto b : u.bytes) v = (v << 8) | b;
  return ActorId{v};
}
std::string ActorId::to_string() const { return hex32(value); }
Result<ActorId> ActorId::decode(Decoder& d) {
  auto v = d.u128();
  if (!v) return fail(v.error());
  return ActorId{*v};
}
std::string NodeId::to_string() const { return value == 0 ? std::string("0") : hex32(value); }
Result<NodeId> NodeId::decode(Decoder& d) {
  auto v = d.u128();
  if (!v) return fail(v.error());
  return NodeId{*v};
}

std::string address_error_text(AddressError e) {
  switch (e) {
    case AddressError::InvalidScheme: return "Invalid scheme, expected 'actor://'";
    case AddressError::InvalidFormat: return "Invalid address format";
    case AddressError::PathTooShort: return "Named actor path must have at least namespace/name";
    case AddressError::EmptySegment: return "Path segment cannot be empty";
    case AddressError::InvalidCharacter: return "Invalid character in path";
    case AddressError::PathTooLong: return "Path exceeds maximum length of 256 characters";
    case AddressError::SegmentTooLong: return "Segment exceeds maximum length of 64 characters";
    case AddressError::ReservedNamespace: return "Cannot use reserved system namespace for user actors";
  }
  return {};
}

namespace {
// Unicode alphanumeric by the C library's UTF-8 character classes.
bool is_alnum_cp(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  // Created once on first use and kept. If that fails, letters and digits outside ASCII are
  // refused.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!loc) return false;
  return iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

bool segment_chars_ok(std::string_view s) {
  // Validated first because the loop below reads continuation bytes by the lead byte's length with
  // no bounds check.
  if (!is_utf8(s)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = p[i];
    char32_t cp;
    int len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else { cp = c & 0x07; len = 4; }
    // Each continuation byte adds six bits: C3 A9 starts as 3, then 3 << 6 | 0x29 gives 0xE9.
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    i += len;
    if (cp == '-' || cp == '_') continue;
    if (!is_alnum_cp(cp)) return false;
  }
  return true;
}
}  // namespace

std::expected<ActorPath, AddressError> ActorPath::parse(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::unexpected(AddressError::PathTooShort);
  if (text.size() > 256) return std::unexpected(AddressError::PathTooLong);
  std::vector<std::string> segs;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    std::string_view seg = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty()) return std::unexpected(AddressError::EmptySegment);
    // The limit counts bytes: 33 letters of two bytes each make 66 and are refused.
    if (seg.size() > 64) return std::unexpected(AddressError::SegmentTooLong);
    if (!segment_chars_ok(seg)) return std::unexpected(AddressError::InvalidCharacter);
    segs.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Checked last, so a bad character in a lone segment is reported before the missing name.
  if (segs.size() < 2) return std::unexpected(AddressError::PathTooShort);
  return ActorPath{std::move(segs)};
}

std::expected<ActorPath, AddressError> ActorPath::parse_user(std::string_view text) {
  auto p = parse(text);
  // Only an exact first segment is refused: "system/x" fails, while "systems/x" and "x/system"
  // pass. front() is valid because parse yields at least two segments.
  if (p && p->segments.front() == "system") return std::unexpected(AddressError::ReservedNamespace);
  return p;
}

std::string ActorPath::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  return out;
}

void ActorPath::encode(Encoder& e) const {
  e.u64(segments.size());
  for (const auto& s : segments) e.text(s);
}

Result<ActorPath> ActorPath::decode(Decoder& d) {
  auto n = d.count();
  if (!n) return fail(n.error());
  ActorPath p;
  p.segments.reserve(Decoder::reserve_for(*n, sizeof(std::string)));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto s = d.text();
    if (!s) return fail(s.error());
    p.segments.push_back(std::move(*s));
  }
  return p;
}

std::string StopReason::to_string() const {
  switch (kind) {
    case Kind::Normal: return "Normal";
    case Kind::Failed: return "Failed: " + text;
    case Kind::Killed: return "Killed";
    case Kind::SystemShutdown: return "SystemShutdown";
  }
  return {};
}

void StopReason::encode(Encoder& e) const {
  // The enumerator's value is what gets written, so reordering Kind changes the format.
  e.u32(static_cast<std::uint32_t>(kind));
  if (kind == Kind::Failed) e.text(text);
}

Result<StopReason> StopReason::decode(Decoder& d) {
  // The 4 is the number of kinds and has to change with the enum.
  auto v = d.variant(4, "variant index 0 <= i < 4");
  if (!v) return fail(v.error());
  StopReason r{static_cast<Kind>(*v), {}};
  if (r.kind == Kind::Failed) {
    auto t = d.text();
    if (!t) return fail(t.error());
    r.text = std::move(*t);
  }
  return r;
}

std::string ActorAddress::request_path() const {
  if (auto* n = std::get_if<Name>(&v)) return "/actors/" + n->name;
  if (auto* i = std::get_if<Id>(&v)) return "/actors/" + i->id.to_string();
  // Named is the one alternative left here, so std::get matches.
  return "/named/" + std::get<Named>(v).path.to_string();
}

}  // namespace ostrand
