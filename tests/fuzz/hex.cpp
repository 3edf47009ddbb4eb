// The hex codec. Read as text, the input must decode exactly when a plain
// digit-by-digit reader accepts it, to the same bytes, and re-encode to its
// own lower-cased form; hex_decode() and hex_decode_exact() must agree. Read
// as bytes, it must survive encode-then-decode unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/hex.hpp"

namespace {

// Checks the hex codec against a plain reference decoder, reading each fuzz input first as text
// and then as raw bytes. reference_decode walks the text two characters at a time through
// digit_value and refuses an odd length or any non-digit. lower gives the form that hex_encode
// must reproduce. The entry point compares hex_decode and hex_decode_exact with the reference,
// then encodes the bytes with hex_encode and hex_encode_to and decodes them back.
std::optional<unsigned> digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> reference_decode(std::string_view text) {
  // The length is refused before the loop, so text[i + 1] never reads past the end; "a" gives
  // nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto high = digit_value(text[i]), low = digit_value(text[i + 1]);
    if (!high || !low) return std::nullopt;
    // The first digit is the high nibble: "A5" gives 10 << 4 | 5 = 0xA5.
    bytes.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
  }
  return bytes;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto expected = reference_decode(text);
  const auto decoded = tarvex::hex_decode(text);
  FUZZ_CHECK(decoded.has_value() == expected.has_value(),
             "hex_decode accepts what the reference does");
  if (decoded) {
    FUZZ_CHECK(*decoded == *expected, "hex_decode gives the reference's bytes");
    // Decoding "AbCd" gives {0xAB, 0xCD}, which encodes to "abcd", the same as lower(text).
    FUZZ_CHECK(tarvex::hex_encode(*decoded) == lower(text),
               "re-encoding gives the lower-cased text");
  }
  // The fill makes any byte the decoder fails to write differ from the reference, unless that byte
  // is itself 0xA5.
  std::vector<std::uint8_t> exact(size / 2, 0xA5);
  const bool exact_ok = tarvex::hex_decode_exact(text, exact);
  FUZZ_CHECK(exact_ok == expected.has_value(), "hex_decode_exact agrees with hex_decode");
  if (exact_ok) FUZZ_CHECK(exact == *expected, "hex_decode_exact gives the same bytes");
  // A valid text never decodes to size / 2 + 1 bytes, so this call must fail for every input.
  std::vector<std::uint8_t> wrong_size(size / 2 + 1);
  FUZZ_CHECK(!tarvex::hex_decode_exact(text, wrong_size), "a size other than half the text fails");

  const std::span<const std::uint8_t> bytes(data, size);
  const std::string encoded = tarvex::hex_encode(bytes);
  FUZZ_CHECK(encoded.size() == 2 * size, "two digits per byte");
  for (const char c : encoded) {
    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "lower-case digits only");
  }
  // The buffer is sized to 2 * size up front because hex_encode_to takes only a pointer.
  std::string into(2 * size, '\0');
  tarvex::hex_encode_to(bytes, into.data());
  FUZZ_CHECK(into == encoded, "hex_encode_to writes what hex_encode returns");
  const auto round_trip = tarvex::hex_decode(encoded);
  // The four-iterator std::equal also requires equal lengths.
  FUZZ_CHECK(round_trip &&
                 std::equal(round_trip->begin(), round_trip->end(), bytes.begin(), bytes.end()),
             "encode then decode gives the bytes back");
  return 0;
}
