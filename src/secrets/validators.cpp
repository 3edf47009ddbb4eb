#include "secrets/validators.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>

#include "scanner/findings_report.hpp"

namespace tarvex::secrets {

namespace {

constexpr std::string_view kBase62 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) noexcept { return is_digit(c) || is_upper(c) || is_lower(c); }
bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_of(std::string_view text, bool (*pred)(char) noexcept) noexcept {
  return std::all_of(text.begin(), text.end(), pred);
}

// The number formed by `text`'s digits (at most 9 of them).
unsigned number_of(std::string_view text) noexcept {
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

bool starts_in(std::string_view digits, unsigned width, unsigned low, unsigned high) noexcept {
  if (digits.size() < width) return false;
  const unsigned prefix = number_of(digits.substr(0, width));
  return prefix >= low && prefix <= high;
}

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid(std::string_view value) noexcept {
  if (value.size() != 36) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? value[i] != '-' : !is_hex(value[i])) return false;
  }
  return true;
}

// Hexadecimal of a common digest length (MD5, SHA-1, SHA-224, SHA-256,
// SHA-384, SHA-512).
bool is_digest(std::string_view value) noexcept {
  constexpr std::array<std::size_t, 6> kLengths = {32, 40, 56, 64, 96, 128};
  return std::find(kLengths.begin(), kLengths.end(), value.size()) != kLengths.end() &&
         all_of(value, is_hex);
}

// a.b or a.b.c: an attribute or module path, as code reads a setting.
bool is_dotted_name(std::string_view value) noexcept {
  bool dot = false;
  bool at_start = true;
  for (char c : value) {
    if (c == '.') {
      if (at_start) return false;
      dot = true;
      at_start = true;
    } else if (is_alnum(c) || c == '_') {
      if (at_start && is_digit(c)) return false;
      at_start = false;
    } else {
      return false;
    }
  }
  return dot && !at_start;
}

// The part of a token that is random: after `skip` bytes, then after the
// first `skip_to`; at most its first kTokenHead bytes, where a placeholder
// shows itself ("your-key-here", "EXAMPLE", "xxxx"): the placeholder words
// come up by chance in long random text, and would turn real tokens away.
constexpr std::size_t kTokenHead = 40;
std::string_view token_body(const SecretRule& rule, std::string_view token) noexcept {
  std::string_view body = token.substr(std::min<std::size_t>(rule.skip, token.size()));
  if (rule.skip_to != 0) {
    const std::size_t at = body.find(rule.skip_to);
    if (at != std::string_view::npos) body.remove_prefix(at + 1);
  }
  return body;
}

// The value of "name = value": after the first ":" or "=", past spaces,
// quotes and the ">" of "=>".
Span assigned_value(std::string_view match, std::size_t start) noexcept {
  const std::size_t op = match.find_first_of(":=");
  std::size_t at = op == std::string_view::npos ? 0 : op + 1;
  while (at < match.size() &&
         std::string_view(" \t\"'>=").find(match[at]) != std::string_view::npos) {
    ++at;
  }
  return {start + at, start + match.size()};
}

std::optional<Span> confirm_pem(std::string_view text, std::size_t start, std::size_t end) {
  constexpr std::size_t kMaxKey = 64 * 1024;  // beyond any key's armour
  constexpr std::size_t kMinBody = 64;
  constexpr std::size_t kMinDistinct = 24;
  const std::string_view header = text.substr(start, end - start);
  // "-----BEGIN X PRIVATE KEY-----" -> "X PRIVATE KEY"
  const std::string_view label = header.substr(11, header.size() - 16);
  const std::string_view rest = text.substr(end, std::min(kMaxKey, text.size() - end));
  std::string footer = "-----END ";
  footer.append(label).append("-----");
  const std::size_t stop = rest.find(footer);
  const std::string_view body = rest.substr(0, stop == std::string_view::npos ? rest.size() : stop);
  // Base64 characters of the body, across line breaks written as such or as
  // "\n" inside a string literal, and the armour's "Name: value" lines.
  std::size_t count = 0;
  std::size_t body_end = 0;
  std::string head;  // its first kTokenHead characters
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (is_alnum(c) || c == '+' || c == '/' || c == '=') {
      if (head.size() < kTokenHead) head += c;
      ++count;
      body_end = i + 1;
    } else if (c == '\\' && i + 1 < body.size() && (body[i + 1] == 'n' || body[i + 1] == 'r')) {
      ++i;
    } else if (c == ':' || c == ',' || c == '-' || c == ' ' || c == '\t' || c == '\r' ||
               c == '\n') {
      // armour headers (Proc-Type: 4,ENCRYPTED) and line breaks
    } else {
      if (stop != std::string_view::npos) return std::nullopt;  // not a key's body
      break;
    }
  }
  // A documentation key ("XXXX...", "AAAA...") repeats a few characters; a
  // real body uses most of the alphabet. (The placeholder words would turn
  // away real keys: "xxx" stands somewhere in one key body in twenty.)
  std::bitset<128> seen;
  for (char c : body) seen.set(static_cast<unsigned char>(c) & 0x7F);
  if (count < kMinBody || seen.count() < kMinDistinct) return std::nullopt;
  // Documentation writes its fakes where the body starts ("EXAMPLEBAAKCAQEA").
  if (placeholder_value(head)) return std::nullopt;
  if (stop != std::string_view::npos) return Span{start, end + stop + footer.size()};
  return Span{start, end + body_end};
}

std::optional<Span> confirm_jwt(std::string_view match, std::size_t start) {
  const std::size_t first = match.find('.');
  const std::size_t second = match.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  if (!jwt_header_ok(match.substr(0, first))) return std::nullopt;
  const std::optional<std::string> claims =
      base64_decode(match.substr(first + 1, second - first - 1), true);
  if (!claims || claims->empty() || claims->front() != '{') return std::nullopt;
  return Span{start, start + match.size()};
}

std::optional<Span> confirm_discord(std::string_view match, std::size_t start) {
  const std::optional<std::string> id = base64_decode(match.substr(0, match.find('.')), true);
  if (!id || id->size() < 17 || id->size() > 20 || !all_of(*id, is_digit)) return std::nullopt;
  return Span{start, start + match.size()};
}

std::optional<Span> confirm_database_url(std::string_view match, std::size_t start) {
  const std::size_t scheme = match.find("://");
  const std::size_t colon = match.find(':', scheme + 3);
  const std::size_t at = match.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at <= colon + 1) {
    return std::nullopt;
  }
  const std::string_view password = match.substr(colon + 1, at - colon - 1);
  if (password.front() == '$' || password.front() == '%' || placeholder_value(password)) {
    return std::nullopt;
  }
  return Span{start, start + match.size()};
}

// Words joined by "-", "_", "." or " ", lower-case but for the first
// letter: a phrase ("role-secret-key", "Explicitly-provided").
bool is_phrase(std::string_view value) noexcept {
  if (value.empty() || !(is_lower(value.front()) || is_upper(value.front()))) return false;
  bool joined = false;
  for (char c : value.substr(1)) {
    if (c == '-' || c == '_' || c == '.' || c == ' ') {
      joined = true;
    } else if (!is_lower(c)) {
      return false;
    }
  }
  return joined;
}

// A value that names what it stands for ("token1234", "my-secret-key").
bool names_itself(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"passw", "passwd", "secret", "token", "apikey", "api_key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// An identifier without a digit: what code assigns (`find_token = _FIND_TOKEN`,
// `token: PageToken`), where a credential would have been quoted.
bool is_plain_identifier(std::string_view value) noexcept {
  return !value.empty() && !is_digit(value.front()) &&
         std::all_of(value.begin(), value.end(), [](char c) { return is_alnum(c) || c == '_'; }) &&
         std::none_of(value.begin(), value.end(), is_digit);
}

// Capitalised words run together ("ExclusiveStartTableName", "AWSAccessKeyId"):
// a name, where a random string of letters changes case every few letters.
bool is_camel_words(std::string_view value) noexcept {
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) {
        return is_upper(c) || is_lower(c) || c == '_';
      })) {
    return false;
  }
  std::size_t words = 1;
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (is_upper(value[i]) && is_lower(value[i - 1])) ++words;
  }
  return value.size() * 2 >= words * 9;  // 4.5 letters a word or more
}

std::optional<Span> confirm_generic(std::string_view text, std::string_view match,
                                    std::size_t start) {
  Span span = assigned_value(match, start);
  std::string_view value = match.substr(span.first - start);
  // The closing brackets of a call or a YAML flow mapping around the value
  // (`{password: s3cr3t-P4ss}`) are not part of it.
  while (!value.empty() && std::string_view(")]}").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
    --span.second;
  }
  if (value.size() < 8) return std::nullopt;
  // Code that fetches the value, template and environment references, globs.
  if (value.find_first_of("()[]{}<>$%*\\") != std::string_view::npos) return std::nullopt;
  if (std::string_view("@!&*#").find(value.front()) != std::string_view::npos) return std::nullopt;
  const char before = text[span.first - 1];
  const bool quoted = before == '"' || before == '\'';
  if ((!quoted && is_plain_identifier(value)) || is_camel_words(value) || is_phrase(value) ||
      names_itself(value) || is_dotted_name(value) || explained_value(value) ||
      placeholder_value(value)) {
    return std::nullopt;
  }
  return span;
}

// The candidate is a run of digits, spaces and dashes; the card is its
// longest start of 12 to 19 digits that ends a group, keeps one separator,
// and passes the checks.
std::optional<Span> confirm_card(std::string_view text, std::size_t start, std::size_t end) {
  constexpr std::size_t kMin = 12, kMax = 19;
  std::string digits;
  std::array<std::size_t, kMax> ends{};  // ends[i]: where the (i+1)th digit ends
  char separator = 0;
  for (std::size_t at = start; at < end && digits.size() < kMax; ++at) {
    const char c = text[at];
    if (is_digit(c)) {
      ends[digits.size()] = at + 1;
      digits += c;
      continue;
    }
    if (!is_digit(text[at - 1])) break;  // two separators in a row
    if (separator == 0) separator = c;
    if (c != separator) break;  // "1234 5678-..." mixes separators
  }
  // The digits of a decimal fraction (0.35714285714285715) are no card.
  const auto decimal_mark = [&](std::size_t at, std::size_t digit) {
    return (text[at] == '.' || text[at] == ',') && digit < text.size() && is_digit(text[digit]);
  };
  if (start >= 2 && decimal_mark(start - 1, start - 2)) return std::nullopt;
  for (std::size_t n = digits.size(); n >= kMin; --n) {
    const std::size_t stop = ends[n - 1];
    if (stop < text.size() && is_digit(text[stop])) continue;  // inside a group
    if (stop + 1 < text.size() && decimal_mark(stop, stop + 1)) continue;
    const std::string_view number = std::string_view(digits).substr(0, n);
    std::array<bool, 10> seen{};
    for (char c : number) seen[static_cast<std::size_t>(c - '0')] = true;
    // 4111 1111 1111 1111 and the like: issuers' published test numbers.
    if (std::count(seen.begin(), seen.end(), true) < 4) continue;
    if (card_issuer_ok(number) && luhn_ok(number)) return Span{start, stop};
  }
  return std::nullopt;
}

std::optional<Span> confirm_iban(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t length = iban_length(text.substr(start, 2));
  if (length == 0) return std::nullopt;
  std::string compact;
  std::size_t at = start;
  while (at < end && compact.size() < length) {
    if (text[at] != ' ') compact += text[at];
    ++at;
  }
  if (compact.size() != length || !iban_ok(compact)) return std::nullopt;
  return Span{start, at};
}

std::optional<Span> confirm_ssn(std::string_view match, std::size_t start) {
  std::string digits;
  for (char c : match) {
    if (is_digit(c)) digits += c;
  }
  if (!us_ssn_ok(digits)) return std::nullopt;
  // 111-22-3333, 555-55-5555: each group one repeated digit, as forms and
  // examples write a number.
  const auto repeated = [](std::string_view group) {
    return std::all_of(group.begin(), group.end(), [&](char c) { return c == group.front(); });
  };
  const std::string_view all(digits);
  if (repeated(all.substr(0, 3)) && repeated(all.substr(3, 2)) && repeated(all.substr(5))) {
    return std::nullopt;
  }
  return Span{start, start + match.size()};
}

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<Span> confirm_email(std::string_view text, std::size_t start, std::size_t end) {
  // The candidate runs over the domain's characters; a sentence's full stop
  // or a dash after it is not part of it.
  while (end > start && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
  const std::string_view match = text.substr(start, end - start);
  const std::size_t at = match.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view local = match.substr(0, at);
  if (local.empty() || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string domain(match.substr(at + 1));
  for (char& c : domain) {
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  // Labels of letters, digits and inner dashes; a top-level label of 2 to 24 letters.
  const std::size_t last_dot = domain.rfind('.');
  if (last_dot == std::string::npos) return std::nullopt;
  const std::string_view top = std::string_view(domain).substr(last_dot + 1);
  if (top.size() < 2 || top.size() > 24 || !all_of(top, is_lower)) return std::nullopt;
  for (std::size_t from = 0; from <= last_dot;) {
    const std::size_t dot = domain.find('.', from);
    const std::string_view label = std::string_view(domain).substr(from, dot - from);
    if (label.empty() || label.front() == '-' || label.back() == '-') return std::nullopt;
    from = dot + 1;
  }
  // The names reserved for documentation and testing (RFC 2606, RFC 6761).
  for (std::string_view reserved : {"example.com", "example.net", "example.org"}) {
    if (domain == reserved) return std::nullopt;
  }
  for (std::string_view reserved : {".example.com", ".example.net", ".example.org", ".example",
                                    ".test", ".invalid", ".localhost", ".local"}) {
    if (ends_with(domain, reserved)) return std::nullopt;
  }
  // The user and password of a URL ("scheme://user:pass@host") are not an address.
  constexpr std::size_t kLookBack = 256;
  const std::size_t from = start > kLookBack ? start - kLookBack : 0;
  const std::string_view before = text.substr(from, start - from);
  const std::size_t word = before.find_last_of(" \t\r\n\"'<>()[]{},;`");
  const std::string_view token = word == std::string_view::npos ? before : before.substr(word + 1);
  if (token.find("://") != std::string_view::npos) return std::nullopt;
  return Span{start, end};
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) noexcept {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char byte : bytes) crc = table[(crc ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string base62_checksum(std::uint32_t value) {
  std::string digits;
  do {
    digits += kBase62[value % 62];
    value /= 62;
  } while (value != 0);
  while (digits.size() < 6) digits += '0';
  std::reverse(digits.begin(), digits.end());
  return digits;
}

bool github_checksum_ok(std::string_view body) noexcept {
  if (body.size() != 36 || !all_of(body, is_alnum)) return false;
  return base62_checksum(crc32(body.substr(0, 30))) == body.substr(30);
}

bool luhn_ok(std::string_view digits) noexcept {
  if (digits.size() < 2 || !all_of(digits, is_digit)) return false;
  unsigned sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    unsigned d = static_cast<unsigned>(*it - '0');
    if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool card_issuer_ok(std::string_view digits) noexcept {
  if (!all_of(digits, is_digit)) return false;
  const std::size_t n = digits.size();
  const auto length_in = [n](std::size_t low, std::size_t high) { return n >= low && n <= high; };
  if (digits.front() == '4') return n == 13 || n == 16 || n == 19;  // Visa
  if (starts_in(digits, 2, 51, 55) || starts_in(digits, 4, 2221, 2720))
    return n == 16;                                                                  // Mastercard
  if (starts_in(digits, 2, 34, 34) || starts_in(digits, 2, 37, 37)) return n == 15;  // Amex
  if (starts_in(digits, 4, 6011, 6011) || starts_in(digits, 3, 644, 649) ||
      starts_in(digits, 2, 65, 65) || starts_in(digits, 6, 622126, 622925)) {
    return length_in(16, 19);  // Discover
  }
  if (starts_in(digits, 4, 3528, 3589)) return length_in(16, 19);  // JCB
  if (starts_in(digits, 2, 62, 62)) return length_in(16, 19);      // UnionPay
  if (starts_in(digits, 3, 300, 305) || starts_in(digits, 2, 36, 36) ||
      starts_in(digits, 2, 38, 39)) {
    return length_in(14, 19);  // Diners Club
  }
  for (unsigned prefix : {5018u, 5020u, 5038u, 5893u, 6304u, 6759u, 6761u, 6762u, 6763u}) {
    if (starts_in(digits, 4, prefix, prefix)) return length_in(12, 19);  // Maestro
  }
  return false;
}

std::size_t iban_length(std::string_view country) noexcept {
  // The IBAN registry's lengths by country.
  struct Entry {
    const char* country;
    std::uint8_t length;
  };
  // clang-format off
  static constexpr Entry kLengths[] = {
      {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16},
      {"BG", 22}, {"BH", 22}, {"BI", 27}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22},
      {"CY", 28}, {"CZ", 24}, {"DE", 22}, {"DJ", 27}, {"DK", 18}, {"DO", 28}, {"EE", 20},
      {"EG", 29}, {"ES", 24}, {"FI", 18}, {"FK", 18}, {"FO", 18}, {"FR", 27}, {"GB", 22},
      {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27}, {"GT", 28}, {"HR", 21}, {"HU", 28},
      {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IS", 26}, {"IT", 27}, {"JO", 30}, {"KW", 30},
      {"KZ", 20}, {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21},
      {"LY", 25}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MK", 19}, {"MN", 20}, {"MR", 27},
      {"MT", 31}, {"MU", 30}, {"NI", 28}, {"NL", 18}, {"NO", 15}, {"OM", 23}, {"PK", 24},
      {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"RU", 33},
      {"SA", 24}, {"SC", 31}, {"SD", 18}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27},
      {"SO", 23}, {"ST", 25}, {"SV", 28}, {"TL", 23}, {"TN", 24}, {"TR", 26}, {"UA", 29},
      {"VA", 22}, {"VG", 24}, {"XK", 20}, {"YE", 30},
  };
  // clang-format on
  for (const Entry& entry : kLengths) {
    if (country == entry.country) return entry.length;
  }
  return 0;
}

bool iban_ok(std::string_view compact) noexcept {
  if (compact.size() < 5 || iban_length(compact.substr(0, 2)) != compact.size()) return false;
  if (!is_digit(compact[2]) || !is_digit(compact[3])) return false;
  // The country and check digits move to the end; letters count as 10..35.
  unsigned remainder = 0;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[(i + 4) % compact.size()];
    if (is_digit(c)) {
      remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else if (is_upper(c)) {
      remainder = (remainder * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return remainder == 1;
}

bool us_ssn_ok(std::string_view digits) noexcept {
  if (digits.size() != 9 || !all_of(digits, is_digit)) return false;
  const unsigned area = number_of(digits.substr(0, 3));
  const unsigned group = number_of(digits.substr(3, 2));
  const unsigned serial = number_of(digits.substr(5, 4));
  if (area == 0 || area == 666 || area >= 900 || group == 0 || serial == 0) return false;
  // Voided after appearing on sample cards and in advertising, and the
  // sequence that stands for "a number" in forms and documentation.
  for (std::string_view voided : {"078051120", "219099999", "123456789"}) {
    if (digits == voided) return false;
  }
  return true;
}

std::optional<std::string> base64_decode(std::string_view text, bool url) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    unsigned v;
    if (is_upper(c)) {
      v = static_cast<unsigned>(c - 'A');
    } else if (is_lower(c)) {
      v = static_cast<unsigned>(c - 'a' + 26);
    } else if (is_digit(c)) {
      v = static_cast<unsigned>(c - '0' + 52);
    } else if (c == (url ? '-' : '+')) {
      v = 62;
    } else if (c == (url ? '_' : '/')) {
      v = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | v;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

bool jwt_header_ok(std::string_view segment) {
  std::optional<std::string> header = base64_decode(segment, true);
  if (!header) return false;
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(*header).get(root) != simdjson::SUCCESS) return false;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return false;
  std::string_view alg;
  return object["alg"].get_string().get(alg) == simdjson::SUCCESS;
}

bool looks_like_text(std::string_view decoded) noexcept {
  if (decoded.empty()) return false;
  std::size_t spaces = 0;
  for (char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ') ++spaces;
    if ((byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') || byte > 0x7E) return false;
  }
  return spaces * 24 >= decoded.size();
}

bool explained_value(std::string_view value) {
  if (is_digest(value) || is_uuid(value)) return true;
  for (bool url : {false, true}) {
    std::optional<std::string> decoded = base64_decode(value, url);
    if (decoded && looks_like_text(*decoded)) return true;
  }
  return false;
}

bool counting_value(std::string_view value) noexcept {
  // "1234567890", "abcd1234", "a1b2c3d4": each character follows the one
  // one or two places before it in the alphabet; in random text one in
  // fifteen or so does.
  if (value.size() < 8) return false;
  std::size_t steps = 0;
  for (std::size_t i = 1; i < value.size(); ++i) {
    const auto next = [&](std::size_t back) {
      return i >= back && value[i] == value[i - back] + 1 && is_alnum(value[i - back]);
    };
    if (next(1) || next(2)) ++steps;
  }
  return steps * 2 >= value.size();
}

bool placeholder_value(std::string_view value) {
  return scanner::is_placeholder(value, /*compensated=*/true) || counting_value(value);
}

std::optional<Span> confirm(const SecretRule& rule, std::string_view text, std::size_t start,
                            std::size_t end) {
  const std::string_view match = text.substr(start, end - start);
  switch (rule.check) {
    case Check::token:
      if (placeholder_value(token_body(rule, match).substr(0, kTokenHead))) return std::nullopt;
      return Span{start, end};
    case Check::github_checksum:
      if (!github_checksum_ok(token_body(rule, match)) ||
          placeholder_value(token_body(rule, match))) {
        return std::nullopt;
      }
      return Span{start, end};
    case Check::aws_access_key:
      if (placeholder_value(token_body(rule, match))) return std::nullopt;
      return Span{start, end};
    case Check::context_value: {
      const Span span = assigned_value(match, start);
      const std::string_view value = text.substr(span.first, span.second - span.first);
      if (is_digest(value) || placeholder_value(value)) return std::nullopt;
      return span;
    }
    case Check::pem_private_key: return confirm_pem(text, start, end);
    case Check::jwt: return confirm_jwt(match, start);
    case Check::discord_bot: return confirm_discord(match, start);
    case Check::database_url: return confirm_database_url(match, start);
    case Check::generic_password: return confirm_generic(text, match, start);
    case Check::card_number: return confirm_card(text, start, end);
    case Check::iban: return confirm_iban(text, start, end);
    case Check::us_ssn: return confirm_ssn(match, start);
    case Check::email: return confirm_email(text, start, end);
  }
  return std::nullopt;
}

}  // namespace tarvex::secrets
