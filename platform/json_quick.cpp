// The quick path of streams: a scan that builds the values it takes for certain exactly as the
// parser would, and gives up on everything else (the rule is in json_quick.hpp).
#include "platform/json_quick.hpp"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/hex.hpp"
#include "platform/json_build.hpp"

namespace ostrem_platform::json {

class QuickBuilder {
 public:
  // [begin, end) is the input; end[0] is 0 and kQuickPad bytes from `end` are readable.
  QuickBuilder(Document& doc, const ParseOptions& opt, const char* begin, const char* end)
      : doc_(doc),
        max_depth_(opt.max_depth),
        b_(begin),
        p_(begin),
        e_(end),
        root_(opt.select ? opt.select : &kWhole) {}

  // True when the value was built; used() bytes of the input are its text.
  bool run() { return build(root_, 1, nullptr, kNoParent); }
  size_t used() const { return static_cast<size_t>(p_ - b_); }
  // After run() failed: it stopped at the end of the bytes (inside the value, or right after a
  // number that more bytes could extend), not on anything in them.
  bool cut() const { return cut_; }

 private:
  static constexpr uint32_t kNoParent = UINT32_MAX;
  struct KeyAt {
    size_t off, len, begin, end;
  };

  size_t off() const { return static_cast<size_t>(p_ - b_); }
  // Gives up on the byte at `at`, noting whether that byte lies past the end.
  bool give_up(const char* at) {
    cut_ = at >= e_;
    return false;
  }
  // Whitespace; stops at the zero byte past the end at the latest.
  static const char* ws(const char* p) {
    while (static_cast<unsigned char>(*p) <= ' ' && is_ws(*p)) ++p;
    return p;
  }
  void ws() { p_ = ws(p_); }

  uint32_t add(Type t, size_t begin, const KeyAt* key, uint32_t parent) {
    if (parent != kNoParent) doc_.items_[parent].size++;
    Document::Item& it = doc_.items_.emplace_back();
    it.type = t;
    it.begin = begin;
    if (key) {
      it.has_key = true;
      it.key_off = key->off;
      it.key_len = key->len;
      it.key_begin = key->begin;
      it.key_end = key->end;
    }
    return static_cast<uint32_t>(doc_.items_.size() - 1);
  }

  // The run of plain string bytes from p: up to a quote, a backslash or a control byte (the
  // zero byte past the end is one).
  static const char* plain_run(const char* p) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1f);
    for (;; p += 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(b, control), control));
      if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop)))
        return p + __builtin_ctz(mask);
    }
#else
    while (*p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
#endif
  }

  // Four hex digits at p_ (after "\u"); -1 when they are not (given up on the first other byte).
  int hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_digit_value(p_[i]);  // the zero byte past the end stops it
      if (h < 0) {
        give_up(p_ + i);
        return -1;
      }
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  // A string from its opening quote at p_, decoded onto the end of `out` when given. Only the
  // one-character escapes are decoded; a code point escape gives up where it is built, and is
  // checked where it is skipped (a lone surrogate is a refusal: give up).
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = plain_run(p_);
      if (out) out->append(p_, static_cast<size_t>(run - p_));
      p_ = run;
      char c = *p_;
      if (c == '"') [[likely]] {
        ++p_;
        return true;
      }
      if (c != '\\') return give_up(p_);  // a control byte, or the end
      char d = p_[1];
      char decoded = 0;
      switch (d) {
        case '"':
          decoded = '"';
          break;
        case '\\':
          decoded = '\\';
          break;
        case '/':
          decoded = '/';
          break;
        case 'b':
          decoded = '\b';
          break;
        case 'f':
          decoded = '\f';
          break;
        case 'n':
          decoded = '\n';
          break;
        case 'r':
          decoded = '\r';
          break;
        case 't':
          decoded = '\t';
          break;
        case 'u': {
          if (out) return false;
          p_ += 2;
          int u = hex4();
          if (u < 0xD800 || u > 0xDBFF) {
            if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
            continue;
          }
          if (p_[0] != '\\') return give_up(p_);
          if (p_[1] != 'u') return give_up(p_ + 1);
          p_ += 2;
          int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          continue;
        }
        default:
          return give_up(p_ + 1);
      }
      if (out) out->push_back(decoded);
      p_ += 2;
    }
  }

  // A string without escapes from its opening quote at p_: its bytes between the quotes, p_
  // past it. Escaped: p_ is left at the quote. Bad: not a string the quick path takes, p_ where
  // it stopped.
  enum class Plain : uint8_t { Taken, Escaped, Bad };
  Plain plain_string(std::string_view& text) {
    const char* from = p_ + 1;
    const char* run = plain_run(from);
    if (*run == '"') [[likely]] {
      text = std::string_view(from, static_cast<size_t>(run - from));
      p_ = run + 1;
      return Plain::Taken;
    }
    if (*run == '\\') return Plain::Escaped;
    p_ = run;
    give_up(run);
    return Plain::Bad;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A number at p_ that is built: -?(0|[1-9][0-9]*) whose value fits 64 bits (unsigned, or
  // signed when negative), with no fraction or exponent; sets `negative` and `magnitude`.
  bool number(bool& negative, uint64_t& magnitude) {
    negative = *p_ == '-';
    if (negative) ++p_;
    if (!is_digit(*p_)) return give_up(p_);
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (is_digit(*p_)) ++p_;
    }
    magnitude = 0;
    for (const char* q = digits; q != p_; ++q) {
      if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<uint64_t>(*q - '0'), &magnitude))
        return false;
    }
    if (negative && magnitude > uint64_t{1} << 63) return false;
    if (p_ == e_ || *p_ == '.' || *p_ == 'e' || *p_ == 'E') return give_up(p_);
    return true;
  }

  // The length of `word` when the bytes at p start with it, else 0 (given up on the end when
  // they hold the start of it).
  size_t word_at(const char* p, std::string_view word) {
    size_t n = std::min(word.size(), static_cast<size_t>(e_ - p));
    bool prefix = memcmp(p, word.data(), n) == 0;
    if (prefix && n == word.size()) return n;
    give_up(prefix ? e_ : p);  // the bytes ended inside the word, or another byte came first
    return 0;
  }

  bool literal(std::string_view word) {
    size_t n = word_at(p_, word);
    p_ += n;
    return n != 0;
  }

  // The end of the string from its opening quote at p that is not built, or null with p_ where
  // it stopped when it is not one the quick path takes.
  const char* string_end(const char* p) {
    const char* q = plain_run(p + 1);
    if (*q == '"') [[likely]]
      return q + 1;
    p_ = p;
    return string(nullptr) ? p_ : nullptr;
  }

  // The end of the number or literal at p that is not built, or null with p_ where it stopped
  // when it is not one the quick path takes. A number: -?(0|[1-9][0-9]*) of at most 19 digits
  // (any such integer is one the parser takes), then a fraction of at most 18 digits, no
  // exponent; its value is not worked out.
  const char* scalar_end(const char* p) {
    auto word = [&](std::string_view w) -> const char* {
      size_t n = word_at(p, w);
      p_ = p;
      return n ? p + n : nullptr;
    };
    auto stop = [&](const char* at) -> const char* {
      p_ = at;
      give_up(at);
      return nullptr;
    };
    switch (*p) {
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default: {
        const char* q = p + (*p == '-');
        const char* digits = q;
        if (*q == '0') {
          ++q;
        } else {
          while (is_digit(*q)) ++q;
        }
        if (q == digits || q - digits > 19) return stop(q);
        if (*q == '.') {
          const char* frac = ++q;
          while (is_digit(*q)) ++q;
          if (q == frac || q - frac > 18) return stop(q);
        }
        if (q == e_ || *q == 'e' || *q == 'E') return stop(q);
        return q;
      }
    }
  }

  // A value that is not built, at nesting `depth`: checked and passed over, its containers
  // walked with a stack of their kinds rather than by recursion. Where it gives up, p_ is left
  // where it stopped.
  bool skip(size_t depth) {
    const char* p = p_;
    auto stop = [&](const char* at) {
      p_ = at;
      return give_up(at);
    };
    // Bit i: the container open at level i is an object. Deeper nesting than the stack holds
    // is left to the parser.
    constexpr size_t kLevels = 256;
    uint64_t objects[kLevels / 64] = {};
    size_t level = 0;  // containers open
    auto in_object = [&] { return (objects[(level - 1) / 64] >> ((level - 1) % 64)) & 1; };
    for (;;) {
      // At a value.
      switch (char c = *p) {
        case '{':
        case '[': {
          if (depth + level > max_depth_ || level == kLevels) return stop(p);
          bool object = c == '{';
          uint64_t bit = uint64_t{1} << (level % 64);
          if (object)
            objects[level / 64] |= bit;
          else
            objects[level / 64] &= ~bit;
          ++level;
          p = ws(p + 1);
          if (*p != (object ? '}' : ']')) {
            if (object) goto member;
            continue;
          }
          ++p;
          --level;
          break;
        }
        case '"':
          p = string_end(p);
          if (!p) return false;
          break;
        default:
          p = scalar_end(p);
          if (!p) return false;
          break;
      }
      // After a value.
      for (;;) {
        if (level == 0) {
          p_ = p;
          return true;
        }
        p = ws(p);
        if (*p == ',') {
          p = ws(p + 1);
          if (in_object()) goto member;
          break;
        }
        if (*p != (in_object() ? '}' : ']')) return stop(p);
        ++p;
        --level;
      }
      continue;
    member:
      if (*p != '"') return stop(p);
      p = string_end(p);
      if (!p) return false;
      p = ws(p);
      if (*p != ':') return stop(p);
      p = ws(p + 1);
    }
  }

  // skip() for any value; the strings, numbers and literals that most unbuilt members hold
  // are passed over here without setting up its walk.
  bool skip_value(size_t depth) {
    const char* q = nullptr;
    switch (*p_) {
      case '{':
      case '[':
        return skip(depth);
      case '"':
        q = string_end(p_);
        break;
      default:
        q = scalar_end(p_);
        break;
    }
    if (!q) return false;
    p_ = q;
    return true;
  }

  // Member names of one record tend to share their start ("st_dev", "st_ino"): their last four
  // bytes tell most of them apart before the whole names are compared.
  static bool same(std::string_view a, std::string_view b) {
    size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 4) {
      uint32_t x = 0, y = 0;
      memcpy(&x, a.data() + n - 4, 4);
      memcpy(&y, b.data() + n - 4, 4);
      if (x != y) return false;
    }
    return memcmp(a.data(), b.data(), n) == 0;
  }

  // A value that is built under `sel` (a container whose selection is null stands in: its item
  // is built without its children), `depth` its nesting (1 for the root).
  bool build(const Selection* sel, size_t depth, const KeyAt* key, uint32_t parent) {
    size_t begin = off();
    switch (*p_) {
      case '{': {
        if (depth > max_depth_) return false;
        uint32_t index = add(Type::Object, begin, key, parent);
        if (!sel) {
          if (!skip(depth)) return false;
          return close(index);
        }
        ++p_;
        ws();
        if (*p_ != '}') {
          for (;;) {
            if (*p_ != '"') return give_up(p_);
            KeyAt k{doc_.pool_.size(), 0, off(), 0};
            const Selection* member = sel;
            std::string_view name;
            Plain plain = sel->whole ? Plain::Escaped : plain_string(name);
            if (plain == Plain::Bad) return false;
            if (plain == Plain::Taken) {
              // Matched on the bytes in place: only a member that is built keeps its name.
              member = nullptr;
              if (sel->name_lengths & Selection::length_bit(name.size())) {
                for (const auto& m : sel->members) {
                  if (same(m.name, name)) {
                    member = m.value;
                    break;
                  }
                }
              }
              if (member) doc_.pool_.append(name);
            } else {
              if (!string(&doc_.pool_)) return false;
              if (!sel->whole) {
                member = nullptr;
                std::string_view decoded(doc_.pool_.data() + k.off, doc_.pool_.size() - k.off);
                for (const auto& m : sel->members) {
                  if (same(m.name, decoded)) {
                    member = m.value;
                    break;
                  }
                }
                if (!member) doc_.pool_.resize(k.off);  // the member is left out
              }
            }
            k.end = off();
            k.len = doc_.pool_.size() - k.off;
            ws();
            if (*p_ != ':') return give_up(p_);
            ++p_;
            ws();
            if (member ? !build(member, depth + 1, &k, index) : !skip_value(depth + 1))
              return false;
            ws();
            if (*p_ == '}') break;
            if (*p_ != ',') return give_up(p_);
            ++p_;
            ws();
          }
        }
        ++p_;
        return close(index);
      }
      case '[': {
        if (depth > max_depth_) return false;
        uint32_t index = add(Type::Array, begin, key, parent);
        if (!sel) {
          if (!skip(depth)) return false;
          return close(index);
        }
        ++p_;
        ws();
        if (*p_ != ']') {
          for (;;) {
            size_t pos = doc_.items_[index].size;
            const Selection* element = sel;
            if (!sel->whole) element = pos < sel->elements.size() ? sel->elements[pos] : nullptr;
            if (!build(element, depth + 1, nullptr, index)) return false;
            ws();
            if (*p_ == ']') break;
            if (*p_ != ',') return give_up(p_);
            ++p_;
            ws();
          }
        }
        ++p_;
        return close(index);
      }
      case '"': {
        size_t str_off = doc_.pool_.size();
        if (!string(&doc_.pool_)) return false;
        uint32_t index = add(Type::String, begin, key, parent);
        auto& it = doc_.items_[index];
        it.str_off = str_off;
        it.str_len = doc_.pool_.size() - str_off;
        return close(index);
      }
      case 't':
      case 'f': {
        bool b = *p_ == 't';
        if (!literal(b ? "true" : "false")) return false;
        doc_.items_[add(Type::Bool, begin, key, parent)].boolean = b;
        return close(static_cast<uint32_t>(doc_.items_.size() - 1));
      }
      case 'n':
        if (!literal("null")) return false;
        return close(add(Type::Null, begin, key, parent));
      default: {
        bool negative = false;
        uint64_t magnitude = 0;
        if (!number(negative, magnitude)) return false;
        bool below_zero = negative && magnitude != 0;
        uint32_t index =
            add(below_zero ? Type::NegativeInteger : Type::Integer, begin, key, parent);
        auto& it = doc_.items_[index];
        if (below_zero)
          it.num.i = static_cast<int64_t>(~magnitude + 1);
        else
          it.num.u = magnitude;
        return close(index);
      }
    }
  }

  // Ends the item at p_ (just past its last byte).
  bool close(uint32_t index) {
    auto& it = doc_.items_[index];
    it.end = off();
    it.next = static_cast<uint32_t>(doc_.items_.size());
    return true;
  }

  Document& doc_;
  size_t max_depth_;
  const char* b_;
  const char* p_;
  const char* e_;
  const Selection* root_;
  bool cut_ = false;
};

QuickScan quick_build(Document& doc, const ParseOptions& options, const char* begin,
                      const char* end) {
  QuickBuilder quick(doc, options, begin, end);
  bool built = quick.run();
  return {built, quick.used(), !built && quick.cut()};
}

}  // namespace ostrem_platform::json
