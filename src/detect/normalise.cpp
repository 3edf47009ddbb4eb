#include "detect/normalise.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "detect/confusables.hpp"

namespace tarvex::detect {

const char* confusable_prototype(char32_t code) noexcept {
  const Confusable* end = kConfusables + kConfusableCount;
  const Confusable* found = std::lower_bound(
      kConfusables, end, code, [](const Confusable& c, char32_t value) { return c.code < value; });
  return found != end && found->code == code ? found->prototype : nullptr;
}

namespace {

// A code point of the matching form and the source span it came from.
struct Piece {
  char32_t code;
  std::uint32_t begin;
  std::uint32_t end;
};

constexpr utf8proc_option_t kDecompose = static_cast<utf8proc_option_t>(
    UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE | UTF8PROC_LUMP);
constexpr utf8proc_option_t kCompose = static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE);

bool is_ascii_letter(char32_t c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_ascii_word(char32_t c) noexcept {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// Decodes the code point at `text[i]` (valid UTF-8); sets its length.
char32_t decode(std::string_view text, std::size_t i, std::size_t& length) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0) {
    length = 2;
    return ((lead & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  }
  if (lead < 0xF0) {
    length = 3;
    return ((lead & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  }
  length = 4;
  return ((lead & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
         (b(3) & 0x3Fu);
}

// Code points whose matching form is themselves (or a fixed offset away),
// in the scripts most text is written in: they skip utf8proc.
bool fast_form(char32_t c, char32_t& out) noexcept {
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) ||
      (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||
      (c >= 0x0621 && c <= 0x064A) || (c >= 0x0430 && c <= 0x044F) ||
      (c >= 0x0915 && c <= 0x0939 && c != 0x0929 && c != 0x0931 && c != 0x0934) ||
      (c >= 0x093E && c <= 0x094C)) {
    out = c;
    return true;
  }
  if (c >= 0x0410 && c <= 0x042F) {
    out = c + 0x20;
    return true;
  }
  return false;
}

bool is_nonspacing_mark(char32_t c) noexcept {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_MN;
}

class Builder {
 public:
  explicit Builder(std::vector<Piece>& pieces) : pieces_(pieces) {}

  void push(char32_t code, std::size_t begin, std::size_t end) {
    if (code < 0x80 ? is_ascii_space(code) : is_white_space(code)) {
      if (in_space_) {
        pieces_.back().end = static_cast<std::uint32_t>(end);
        return;
      }
      in_space_ = true;
      code = ' ';
    } else {
      in_space_ = false;
    }
    pieces_.push_back({code, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)});
  }

  // The last code point pushed (0 when none).
  char32_t last() const noexcept { return pieces_.empty() ? 0 : pieces_.back().code; }

  // Replaces the last code point (composed with what follows, up to `end`).
  void replace_last(char32_t code, std::size_t end) {
    pieces_.back().code = code;
    pieces_.back().end = static_cast<std::uint32_t>(end);
  }

 private:
  static bool is_ascii_space(char32_t c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
  std::vector<Piece>& pieces_;
  bool in_space_ = false;
};

// One unit (a code point and the combining marks after it) through utf8proc:
// decomposed, folded, ignorables dropped, Latin accents dropped, recomposed.
void push_unit(std::string_view text, std::size_t begin, std::size_t end, Builder& builder,
               std::vector<utf8proc_int32_t>& buffer) {
  buffer.clear();
  std::array<utf8proc_int32_t, 32> one;
  for (std::size_t i = begin; i < end;) {
    std::size_t length = 0;
    const char32_t c = decode(text, i, length);
    i += length;
    int last_class = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c),
                                                       one.data(), one.size(), kDecompose,
                                                       &last_class);
    if (n < 0 || static_cast<std::size_t>(n) > one.size()) continue;  // unassigned forms: dropped
    for (utf8proc_ssize_t k = 0; k < n; ++k) {
      const char32_t d = static_cast<char32_t>(one[static_cast<std::size_t>(k)]);
      const char32_t before = buffer.empty() ? builder.last() : static_cast<char32_t>(buffer.back());
      if (is_nonspacing_mark(d) && is_ascii_letter(before)) continue;
      buffer.push_back(static_cast<utf8proc_int32_t>(d));
    }
  }
  if (buffer.size() > 1) {
    const utf8proc_ssize_t n =
        utf8proc_normalize_utf32(buffer.data(), static_cast<utf8proc_ssize_t>(buffer.size()), kCompose);
    if (n >= 0) buffer.resize(static_cast<std::size_t>(n));
  }
  std::size_t k = 0;
  // A mark that a unit of its own begins with (a halfwidth voiced mark after
  // its kana) composes with the code point before it where it can.
  if (!buffer.empty() && utf8proc_get_property(buffer[0])->combining_class != 0 &&
      builder.last() >= 0x80) {
    std::array<utf8proc_int32_t, 2> pair{static_cast<utf8proc_int32_t>(builder.last()), buffer[0]};
    if (utf8proc_normalize_utf32(pair.data(), 2, kCompose) == 1) {
      builder.replace_last(static_cast<char32_t>(pair[0]), end);
      k = 1;
    }
  }
  for (; k < buffer.size(); ++k) builder.push(static_cast<char32_t>(buffer[k]), begin, end);
}

}  // namespace

namespace {

// One segment of the text (a run between ASCII spaces or punctuation that
// holds a non-ASCII byte), in its matching form, appended to `out`.
// Work space that normalise() lends to each segment.
struct Scratch {
  std::vector<Piece> pieces;
  std::vector<utf8proc_int32_t> buffer;
};

// A segment wholly of code points with a fixed matching form (fast_form:
// most words of the common scripts) holds no ASCII letter, no white space and
// no combining sequence, so its form is theirs, code point by code point.
bool simple_segment(std::string_view text, std::size_t from, std::size_t size, Normalised& out,
                    bool with_map) {
  const std::size_t mark = out.text.size();
  for (std::size_t i = from; i < size;) {
    std::size_t length = 0;
    char32_t form = 0;
    const char32_t code = decode(text, i, length);
    if (code < 0x80 || !fast_form(code, form)) {
      out.text.resize(mark);
      if (with_map) {
        out.begin.resize(mark);
        out.end.resize(mark);
      }
      return false;
    }
    if (form == code) {
      out.text.append(text.substr(i, length));
    } else {
      append_utf8(out.text, form);
    }
    if (with_map) {
      out.begin.resize(out.text.size(), static_cast<std::uint32_t>(i));
      out.end.resize(out.text.size(), static_cast<std::uint32_t>(i + length));
    }
    i += length;
  }
  return true;
}

void normalise_segment(std::string_view text, std::size_t from, std::size_t size,
                       Normalised& out, bool with_map, Scratch& scratch) {
  if (simple_segment(text, from, size, out, with_map)) return;
  std::vector<Piece>& pieces = scratch.pieces;
  std::vector<utf8proc_int32_t>& buffer = scratch.buffer;
  pieces.clear();
  Builder builder(pieces);
  for (std::size_t i = from; i < size;) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const char32_t lower = (byte >= 'A' && byte <= 'Z') ? byte + 32 : byte;
      builder.push(lower, i, i + 1);
      ++i;
      continue;
    }
    std::size_t length = 0;
    const char32_t code = decode(text, i, length);
    // The unit: this code point and the combining marks that follow it.
    std::size_t end = i + length;
    while (end < size && static_cast<unsigned char>(text[end]) >= 0x80) {
      std::size_t next_length = 0;
      const char32_t next = decode(text, end, next_length);
      char32_t ignored = 0;
      if (fast_form(next, ignored)) break;  // letters, never combining
      if (utf8proc_get_property(static_cast<utf8proc_int32_t>(next))->combining_class == 0) break;
      end += next_length;
    }
    char32_t fast = 0;
    if (end == i + length && fast_form(code, fast)) {
      builder.push(fast, i, end);
    } else {
      push_unit(text, i, end, builder, buffer);
    }
    i = end;
  }

  // Look-alikes: replaced in words that also hold an ASCII letter.
  const auto emit = [&](char32_t code, const Piece& source) {
    append_utf8(out.text, code);
    if (with_map) {
      out.begin.resize(out.text.size(), source.begin);
      out.end.resize(out.text.size(), source.end);
    }
  };
  const std::size_t count = pieces.size();
  for (std::size_t w = 0; w < count;) {
    const char32_t c = pieces[w].code;
    if (c < 0x80 && !is_ascii_word(c)) {
      emit(c, pieces[w]);
      ++w;
      continue;
    }
    std::size_t end = w;
    bool ascii_letter = false;
    bool other = false;
    while (end < count) {
      const char32_t d = pieces[end].code;
      if (d < 0x80) {
        if (!is_ascii_word(d)) break;
        ascii_letter = ascii_letter || is_ascii_letter(d);
      } else {
        other = true;
      }
      ++end;
    }
    // Only a word mixing ASCII letters with other letters is looked up.
    const bool replace = ascii_letter && other;
    for (; w < end; ++w) {
      const char* prototype = replace && pieces[w].code >= 0x80
                                  ? confusable_prototype(pieces[w].code)
                                  : nullptr;
      if (prototype == nullptr) {
        emit(pieces[w].code, pieces[w]);
      } else {
        for (const char* p = prototype; *p != '\0'; ++p) emit(static_cast<unsigned char>(*p), pieces[w]);
      }
    }
  }
}

}  // namespace

void normalise(std::string_view text, Normalised& out, bool with_map) {
  out.text.clear();
  out.begin.clear();
  out.end.clear();
  out.text.reserve(text.size() + text.size() / 4);
  const std::size_t size = text.size();
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto alnum = [](unsigned char c) { return c < 0x80 && is_ascii_word(c); };
  // ASCII outside the segments is kept as it is: patterns match it caseless
  // and accept any run of separators, so its case and spacing cannot
  // change a match. Only segments holding other characters are normalised.
  const auto copy = [&](std::size_t from, std::size_t to) {
    out.text.append(text.substr(from, to - from));
    if (!with_map) return;
    for (std::size_t k = from; k < to; ++k) {
      out.begin.push_back(static_cast<std::uint32_t>(k));
      out.end.push_back(static_cast<std::uint32_t>(k + 1));
    }
  };
  thread_local Scratch scratch;
  Scratch& work = scratch;
  std::size_t i = 0;
  while (i < size) {
    std::size_t j = i;
    while (j < size && byte(j) < 0x80) ++j;
    if (j == size) {
      copy(i, size);
      break;
    }
    std::size_t start = j;
    while (start > i && alnum(byte(start - 1))) --start;
    copy(i, start);
    std::size_t end = j;
    while (end < size && (byte(end) >= 0x80 || alnum(byte(end)))) ++end;
    normalise_segment(text, start, end, out, with_map, work);
    i = end;
  }
}

}  // namespace tarvex::detect
