#include "MailAddress.h"

#include <cstddef>

#include "EncodedWordBytes.h"
#include "KelCodeHeader.h"

namespace kelvor {
namespace {

bool IsSpaceOrControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

bool IsSpecial(char c) {
  switch (c) {
    case '<':
    case '>':
    case ',':
    case ':':
    case ';':
    case '@':
    case '.':
      return true;
    default:
      return false;
  }
}

bool EndsAtom(char c) {
  return IsSpaceOrControl(c) || IsSpecial(c) || c == '(' || c == ')' || c == '"' || c == '[';
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsSpaceOrControl(s[b])) ++b;
  while (e > b && IsSpaceOrControl(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// A part as Windows-1251 text. Blanks that decoding brings to the ends go,
// as blanks around the raw part did; a control character that a word
// carries stays, for whoever shows the text to make visible.
std::string Decoded(std::string_view part) {
  std::string text = DecodeHeaderText(Trim(part));
  const std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

enum class TKind { Word, Quoted, Comment, Special };

struct TToken {
  TKind kind = TKind::Word;
  std::string_view raw;  // as written, quotes of a quoted string included
  std::string text;      // quoted string or comment: the content, quoted-pairs undone
  bool spaceBefore = false;
  char Special() const { return kind == TKind::Special ? raw[0] : '\0'; }
  bool IsWord() const { return kind == TKind::Word || kind == TKind::Quoted; }
};

// Splits an address-list value into tokens, one at a time.
class TTokenizer {
 public:
  explicit TTokenizer(std::string_view s) : s_(s) {}

  bool Next(TToken& t) {
    t.text.clear();
    t.spaceBefore = false;
    while (pos_ < s_.size() && (IsSpaceOrControl(s_[pos_]) || s_[pos_] == ')')) {
      t.spaceBefore = true;  // a stray ")" counts as a blank
      ++pos_;
    }
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '(') {
      ReadComment(t);
      return true;
    }
    std::size_t start = pos_;
    char c = s_[pos_];
    if (c == '"') {
      t.kind = TKind::Quoted;
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] != '"') {
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
        t.text += s_[pos_++];
      }
      if (pos_ < s_.size()) ++pos_;  // the closing quote, when there is one
    } else if (IsSpecial(c)) {
      t.kind = TKind::Special;
      ++pos_;
    } else if (c == '[') {
      t.kind = TKind::Word;  // a domain literal is one word
      while (pos_ < s_.size() && s_[pos_] != ']') ++pos_;
      if (pos_ < s_.size()) ++pos_;
    } else if (std::size_t end = EncodedWordEnd(s_, pos_)) {
      t.kind = TKind::Word;  // whole, even when its text holds specials
      pos_ = end;
    } else {
      t.kind = TKind::Word;
      while (pos_ < s_.size() && !EndsAtom(s_[pos_])) ++pos_;
    }
    t.raw = s_.substr(start, pos_ - start);
    return true;
  }

 private:
  // Nesting is counted, never recursed into; an unclosed comment runs to the
  // end of the value. The inner parentheses stay in the text.
  void ReadComment(TToken& t) {
    std::size_t start = pos_;
    t.kind = TKind::Comment;
    std::size_t depth = 1;
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '\\' && pos_ < s_.size()) {
        t.text += s_[pos_++];
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) break;
      t.text += c;
    }
    t.raw = s_.substr(start, pos_ - start);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The display-name reading of tokens: quoted strings unquoted, blanks (and
// comments) between words collapsed to one blank.
std::string NameText(const std::vector<TToken>& tokens, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    const TToken& t = tokens[i];
    if (t.spaceBefore && !out.empty()) out += ' ';
    if (t.kind == TKind::Quoted)
      out += t.text;
    else
      out.append(t.raw);
  }
  return out;
}

// The addr-spec reading: the tokens as written, without blanks or comments.
std::string AddressText(const std::vector<TToken>& tokens, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out.append(tokens[i].raw);
  return out;
}

// One mailbox being read: the tokens before "<", inside "<...>" and after ">".
class TMailboxReader {
 public:
  explicit TMailboxReader(std::vector<TMailAddress>& out) : out_(out) {}

  void Add(TToken&& t) {
    if (t.kind == TKind::Comment) {
      if (comment_.empty()) comment_ = Trim(t.text);
      return;
    }
    char sp = t.Special();
    if (inAngle_) {
      if (sp == '>') {
        inAngle_ = false;
      } else if (sp == ',' && angleIsRoute_ && !angleHasColon_) {
        angle_.push_back(std::move(t));  // <@a,@b:x@y>
      } else if (sp == ',' || sp == ';') {
        Emit();  // an angle left open ends with its mailbox
      } else if (sp != '<') {
        if (angle_.empty() && sp == '@') angleIsRoute_ = true;
        if (sp == ':') angleHasColon_ = true;
        angle_.push_back(std::move(t));
      }
      return;
    }
    if (sp == ',' || sp == ';') {
      Emit();
    } else if (sp == '<') {
      if (hasAngle_) {
        // "A <a@b> B <c@d>": the comma was forgotten; what followed the
        // first angle names the second mailbox.
        std::vector<TToken> next = std::move(trailing_);
        Emit();
        phrase_ = std::move(next);
      }
      hasAngle_ = inAngle_ = true;
    } else if (sp == ':' && !hasAngle_) {
      phrase_.clear();  // a group's name; its members follow
      comment_.clear();
    } else if (sp == '>' || sp == ':') {
      // stray: nothing to keep
    } else if (hasAngle_) {
      trailing_.push_back(std::move(t));
    } else {
      phrase_.push_back(std::move(t));
    }
  }

  void Emit() {
    TMailAddress a;
    if (hasAngle_) {
      std::size_t from = 0;
      for (std::size_t i = 0; i < angle_.size(); ++i)
        if (angle_[i].Special() == ':') from = i + 1;  // drop the route
      a.address = AddressText(angle_, from, angle_.size());
      a.name = NameText(phrase_, 0, phrase_.size());
    } else if (!phrase_.empty()) {
      // Missing angle brackets: "John Smith john@x". Words that follow each
      // other with only blanks between start new parts; the last part with an
      // "@" is the address, what comes before it the name.
      std::size_t partStart = 0, addrBegin = 0, addrEnd = 0;
      bool found = false;
      for (std::size_t i = 0; i <= phrase_.size(); ++i) {
        bool boundary = i == phrase_.size() || (i > 0 && phrase_[i].IsWord() &&
                                                phrase_[i].spaceBefore && phrase_[i - 1].IsWord());
        if (!boundary) continue;
        for (std::size_t j = partStart; j < i; ++j)
          if (phrase_[j].Special() == '@') {
            found = true;
            addrBegin = partStart;
            addrEnd = i;
          }
        partStart = i;
      }
      if (found) {
        a.address = AddressText(phrase_, addrBegin, addrEnd);
        a.name = NameText(phrase_, 0, addrBegin);
      } else {
        a.address = NameText(phrase_, 0, phrase_.size());  // a local name only
      }
    }
    a.address = Decoded(a.address);
    a.name = Decoded(a.name);
    if (a.name.empty() && !a.address.empty()) a.name = Decoded(comment_);
    if (!a.address.empty() || (hasAngle_ && !a.name.empty())) out_.push_back(std::move(a));
    phrase_.clear();
    angle_.clear();
    trailing_.clear();
    comment_.clear();
    hasAngle_ = inAngle_ = angleIsRoute_ = angleHasColon_ = false;
  }

 private:
  std::vector<TMailAddress>& out_;
  std::vector<TToken> phrase_, angle_, trailing_;
  std::string comment_;
  bool hasAngle_ = false, inAngle_ = false, angleIsRoute_ = false, angleHasColon_ = false;
};

bool NeedsQuotes(std::string_view name) {
  for (char c : name) switch (c) {
      case ',':
      case ';':
      case ':':
      case '<':
      case '>':
      case '@':
      case '(':
      case ')':
      case '[':
      case ']':
      case '\\':
      case '"':
        return true;
      default:
        break;
    }
  return false;
}

}  // namespace

std::vector<TMailAddress> ParseAddressList(std::string_view value) {
  std::vector<TMailAddress> out;
  TMailboxReader reader(out);
  TTokenizer tokenizer(value);
  TToken t;
  while (tokenizer.Next(t)) reader.Add(std::move(t));
  reader.Emit();
  return out;
}

std::string FormatAddress(const TMailAddress& a) {
  if (a.name.empty()) return a.address;
  std::string out;
  if (NeedsQuotes(a.name)) {
    out += '"';
    for (char c : a.name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    out = a.name;
  }
  out += " <";
  out += a.address;
  out += '>';
  return out;
}

}  // namespace kelvor
