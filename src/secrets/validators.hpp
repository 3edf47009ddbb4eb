// The checks that confirm a candidate of the secret finder: checksums,
// decodable headers, issuer and country tables, and the filters that turn away
// documentation (placeholders, hashes, UUIDs, encoded prose).
//
// Each check is a pure function of the candidate's bytes; confirm() picks the
// one a rule names and says which bytes of the candidate are reported.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "secrets/secret_rules.hpp"

namespace tarvex::secrets {

// A byte span [first, second) of the text.
using Span = std::pair<std::size_t, std::size_t>;

// CRC-32 (IEEE 802.3, as zlib's crc32) of `bytes`.
[[nodiscard]] std::uint32_t crc32(std::string_view bytes) noexcept;

// `value` in base 62 (0-9, A-Z, a-z), left-padded with "0" to six digits: the
// checksum tail of source-hosting tokens.
[[nodiscard]] std::string base62_checksum(std::uint32_t value);

// A 36-character token body (after "ghp_" and the like): 30 random base62
// characters followed by base62_checksum(crc32(those 30)).
[[nodiscard]] bool github_checksum_ok(std::string_view body) noexcept;

// The Luhn check over a string of ASCII digits (at least two).
[[nodiscard]] bool luhn_ok(std::string_view digits) noexcept;

// Whether a card issuer (Visa, Mastercard, American Express, Discover,
// Diners Club, JCB, UnionPay) issues numbers with this prefix and length.
[[nodiscard]] bool card_issuer_ok(std::string_view digits) noexcept;

// The IBAN length of a country ("DE" -> 22), or 0 for a country without IBANs.
[[nodiscard]] std::size_t iban_length(std::string_view country) noexcept;

// An IBAN without spaces: known country, its length, and mod 97 == 1.
[[nodiscard]] bool iban_ok(std::string_view compact) noexcept;

// Nine ASCII digits that the US Social Security Administration could issue:
// area not 000, 666 or 900-999, group not 00, serial not 0000, and not one of
// the numbers it has voided after they were printed on sample cards.
[[nodiscard]] bool us_ssn_ok(std::string_view digits) noexcept;

// Standard (or URL-safe, with `url`) base64, padding optional; nullopt when
// `text` holds another character or has an impossible length.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text, bool url);

// A JWT's first segment: base64url that decodes to a JSON object with a
// string member "alg".
[[nodiscard]] bool jwt_header_ok(std::string_view segment);

// Decoded bytes that read as ordinary text: printable ASCII and whitespace,
// with at least one space in every 24 bytes (words, not a random string).
[[nodiscard]] bool looks_like_text(std::string_view decoded) noexcept;

// A value that a hash, a UUID or base64 of ordinary text also explains.
[[nodiscard]] bool explained_value(std::string_view value);

// Characters that count up ("123456789012", "abcd1234", "a1b2c3d4"): at
// least half of them follow the character one or two places before.
[[nodiscard]] bool counting_value(std::string_view value) noexcept;

// A value that documentation uses instead of a credential: the scan's
// placeholder rule (placeholder words, plain words, names, low entropy), also
// applied to tokens, or a counting value.
[[nodiscard]] bool placeholder_value(std::string_view value);

// What `rule` reports of the candidate text[start, end): the span to report,
// or nullopt when the candidate is not confirmed. The candidate's borders are
// checked by the caller.
[[nodiscard]] std::optional<Span> confirm(const SecretRule& rule, std::string_view text,
                                          std::size_t start, std::size_t end);

}  // namespace tarvex::secrets
