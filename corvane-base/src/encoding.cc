/*
 * Turns bytes into hex or Base64 text and back. The two Base64 variants differ only in alphabet,
 * padding and reverse table, so they share one encoder and one decoder loop; the padded decoder
 * first strips and checks `=` because the shared loop knows only symbols. Decoding failures pass
 * through `invalid`, which stamps the same detail and kind on each.
 */
#include "corvane-base/src/encoding.h"

#include <array>

#include <fmt/core.h>

namespace corvane {
namespace encoding_detail {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values end at 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr auto kB64StdRev = reverse_table(kB64Std);
constexpr auto kB64UrlRev = reverse_table(kB64Url);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shows an offending character readably in an error message.
std::string describe_char(char c) {
  // char may be signed; without the cast a byte from 0x80 up could turn negative and print
  // wrongly.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("`{}`", c);
  return fmt::format("0x{:02x}", u);
}

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected<Error>(Error(Detail::invalid_data, std::move(message))
                                    .with_kind(ErrorKind::invalid_request));
}

// Packs three bytes into 24 bits and cuts them into four 6-bit symbols. A short tail is shifted to
// the same high position, leaving zero bits below: the lone byte 0x4D gives 19 and 16, in the
// standard alphabet `TQ`, then `==` when padded.
std::string b64_encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols (`text` holds no '='); `name` names the encoding
// in error messages.
Result<std::vector<std::uint8_t>> b64_decode_symbols(std::string_view text,
                                                     const std::array<std::uint8_t, 256>& rev,
                                                     const char* name) {
  // One leftover symbol carries 6 bits, too few for a byte; two give one byte and three give two.
  if (text.size() % 4 == 1) {
    return invalid(fmt::format("invalid {} length {}: a final group of one symbol", name,
                               text.size()));
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) {
      return invalid(
          fmt::format("invalid {} symbol {} at offset {}", name, describe_char(text[i]), i));
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Dropping the emitted bits keeps acc from overflowing and leaves just the unused tail bits
      // for the check after the loop.
      acc &= (1u << bits) - 1;
    }
  }
  // `TQ` decodes to 0x4D with four zero bits left, while `TR` leaves 1 and is rejected, though its
  // byte would be the same. A nonzero acc implies nonempty text, so size() - 1 cannot wrap.
  if (acc != 0) {
    return invalid(fmt::format("invalid {}: nonzero unused bits in the last symbol at offset {}",
                               name, text.size() - 1));
  }
  return out;
}

// The span borrows the characters of s and must not outlive them.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace encoding_detail

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = encoding_detail::kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = encoding_detail::kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(encoding_detail::as_bytes(bytes));
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return encoding_detail::invalid(
        fmt::format("hex text has an odd number of digits ({})", text.size()));
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = encoding_detail::hex_value(text[i]);
    if (v < 0) {
      return encoding_detail::invalid(fmt::format(
          "invalid hex digit {} at offset {}", encoding_detail::describe_char(text[i]), i));
    }
    // The even digit overwrites the byte with its high half and the odd one ORs in the low half:
    // `4d` gives 64, then 64 | 13 = 77.
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encoding_detail::b64_encode(bytes, encoding_detail::kB64Std, true);
}
std::string base64_encode(std::string_view bytes) {
  return base64_encode(encoding_detail::as_bytes(bytes));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return encoding_detail::invalid(
        fmt::format("invalid base64 length {}: padded base64 is a multiple of 4", text.size()));
  }
  // At most two `=` count as padding; a third stays in the symbols and is refused below. With the
  // length a multiple of 4, stripping one or two leaves 4k+3 or 4k+2 symbols; empty text decodes
  // to no bytes.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view symbols = text.substr(0, text.size() - pad);
  if (auto eq = symbols.find('='); eq != std::string_view::npos) {
    return encoding_detail::invalid(
        fmt::format("invalid base64: padding `=` before the end at offset {}", eq));
  }
  return encoding_detail::b64_decode_symbols(symbols, encoding_detail::kB64StdRev, "base64");
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encoding_detail::b64_encode(bytes, encoding_detail::kB64Url, false);
}
std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(encoding_detail::as_bytes(bytes));
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return encoding_detail::b64_decode_symbols(text, encoding_detail::kB64UrlRev, "base64url");
}

}  // namespace corvane
