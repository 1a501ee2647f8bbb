#include "net/websocket_extensions.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <vector>

namespace tirsano::net {
namespace {

constexpr std::string_view DEFLATE = "permessage-deflate";

struct Param {
  std::string name;  // lower-cased
  std::optional<std::string> value;
};
struct Element {
  std::string name;  // lower-cased
  std::vector<Param> params;
};

bool is_tchar(char c) {
  constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || symbols.find(c) != std::string_view::npos;
}

// The header grammar of RFC 6455 9.1: elements split by ",", parameters by
// ";", each value a token or a quoted string. Throws on anything else.
class ExtensionParser {
 public:
  explicit ExtensionParser(std::string_view text) : s_(text) {}

  std::vector<Element> parse() {
    std::vector<Element> elements;
    skip_space();
    if (at_end()) return elements;
    for (;;) {
      Element e;
      e.name = token();
      skip_space();
      while (take(';')) {
        skip_space();
        Param p;
        p.name = token();
        skip_space();
        if (take('=')) {
          skip_space();
          p.value = peek() == '"' ? quoted() : token();
          skip_space();
        }
        e.params.push_back(std::move(p));
      }
      elements.push_back(std::move(e));
      if (at_end()) return elements;
      if (!take(',')) throw std::invalid_argument("malformed extension list");
      skip_space();
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void skip_space() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  std::string token() {
    const std::size_t start = i_;
    while (!at_end() && is_tchar(s_[i_])) ++i_;
    if (i_ == start) throw std::invalid_argument("malformed extension list");
    std::string out(s_.substr(start, i_ - start));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }
  std::string quoted() {
    ++i_;
    std::string out;
    while (!at_end() && s_[i_] != '"') {
      if (s_[i_] == '\\') ++i_;
      if (at_end()) break;
      out.push_back(s_[i_++]);
    }
    if (!take('"')) throw std::invalid_argument("malformed extension list");
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// A window size: a decimal number 8..15 without leading zeros.
std::optional<int> window_bits(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 2 || (*value)[0] == '0') return std::nullopt;
  if (!std::all_of(value->begin(), value->end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  const int bits = std::stoi(*value);
  if (bits < 8 || bits > 15) return std::nullopt;
  return bits;
}

std::string shown(const Param& p) { return p.value ? p.name + "=" + *p.value : p.name; }

}  // namespace

std::optional<std::string> deflate_answer_fault(std::string_view offer, std::string_view answer) {
  std::vector<Element> offered;
  std::vector<Element> answered;
  try {
    offered = ExtensionParser(offer).parse();
  } catch (const std::invalid_argument&) {
  }
  try {
    answered = ExtensionParser(answer).parse();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  if (answered.empty()) return std::nullopt;
  if (answered.size() > 1) return "more than one extension accepted";
  const Element& accepted = answered.front();
  if (accepted.name != DEFLATE) return "extension " + accepted.name + " was not offered";
  const auto offer_it =
      std::find_if(offered.begin(), offered.end(), [](const Element& e) { return e.name == DEFLATE; });
  if (offer_it == offered.end()) return std::string(DEFLATE) + " was not offered";
  std::map<std::string, std::optional<std::string>> offer_params;
  for (const auto& p : offer_it->params) offer_params.emplace(p.name, p.value);

  std::map<std::string, int> seen;
  for (const auto& p : accepted.params) {
    if (++seen[p.name] > 1) return "parameter " + p.name + " given twice";
    if (p.name == "server_no_context_takeover" || p.name == "client_no_context_takeover") {
      if (p.value) return "parameter " + p.name + " takes no value: " + shown(p);
      continue;
    }
    if (p.name != "server_max_window_bits" && p.name != "client_max_window_bits")
      return "unknown parameter " + shown(p);
    const auto offered_param = offer_params.find(p.name);
    // The server may limit its own window unasked, never the client's.
    if (p.name == "client_max_window_bits" && offered_param == offer_params.end())
      return "parameter " + p.name + " was not offered";
    const auto bits = window_bits(p.value);
    if (!bits) return "invalid value: " + shown(p);
    if (offered_param != offer_params.end()) {
      const auto limit = window_bits(offered_param->second);
      if (limit && *bits > *limit) return "window larger than offered: " + shown(p);
    }
  }
  return std::nullopt;
}

}  // namespace tirsano::net
