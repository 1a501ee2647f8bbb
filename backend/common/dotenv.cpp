#include "common/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <stdexcept>
#include <system_error>

#include "common/env.h"
#include "common/output.h"
#include "common/program_files.h"
#include "common/regular_file.h"
#include "common/text.h"

namespace tirsano::common {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (is_blank(s[b]) || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (is_blank(s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// What references may add to the values of one file, beyond the per-value
// bound: without it a megabyte of lines each naming a 64 KiB value would
// still expand to gigabytes.
constexpr std::size_t MAX_DOTENV_EXPANDED_TOTAL_BYTES = 1 << 20;

enum class ExpandFailure { none, value_too_long, file_too_long };

// `value` with its references resolved, or none (and why in `failure`) when
// the result would pass MAX_DOTENV_EXPANSION_BYTES or the text the file's
// references add would pass what is left of `budget`.
std::optional<std::string> expand(const std::string& value, const DotenvLookup& lookup,
                                  const std::map<std::string, std::string>& parsed, std::size_t& budget,
                                  ExpandFailure& failure) {
  std::string out;
  std::size_t added = 0;
  // Once no "}" follows, no later "${" can close either: not looking again
  // keeps a value of many open references linear.
  bool closable = true;
  size_t i = 0;
  while (i < value.size()) {
    if (closable && value[i] == '$' && i + 1 < value.size() && value[i + 1] == '{') {
      size_t close = value.find('}', i + 2);
      closable = close != std::string::npos;
      if (closable) {
        std::string inner = value.substr(i + 2, close - i - 2);
        std::string name = inner;
        std::optional<std::string> fallback;
        auto dash = inner.find(":-");
        if (dash != std::string::npos) {
          name = inner.substr(0, dash);
          fallback = inner.substr(dash + 2);
        }
        std::optional<std::string> found = lookup ? lookup(name) : std::nullopt;
        if (!found) {
          auto it = parsed.find(name);
          if (it != parsed.end()) found = it->second;
        }
        const std::string* text = nullptr;
        if (found && !found->empty()) {
          text = &*found;
        } else if (fallback) {
          text = &*fallback;
        } else if (found) {
          text = &*found;
        }
        if (text) {
          if (out.size() + text->size() > MAX_DOTENV_EXPANSION_BYTES) {
            failure = ExpandFailure::value_too_long;
            return std::nullopt;
          }
          added += text->size();
          if (added > budget) {
            failure = ExpandFailure::file_too_long;
            return std::nullopt;
          }
          out += *text;
        }
        i = close + 1;
        continue;
      }
    }
    out += value[i++];
  }
  // A long value written out in full is no expansion; one that references
  // made long is.
  if (added > 0 && out.size() > MAX_DOTENV_EXPANSION_BYTES) {
    failure = ExpandFailure::value_too_long;
    return std::nullopt;
  }
  budget -= added;
  return out;
}

std::string unescape_double(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      switch (n) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'a': out += '\a'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        default: out += '\\'; out += n; break;
      }
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text,
                                                             const DotenvLookup& lookup) {
  std::vector<std::pair<std::string, std::string>> result;
  std::map<std::string, std::string> parsed;
  std::size_t expansion_budget = MAX_DOTENV_EXPANDED_TOTAL_BYTES;
  // A byte-order mark, as some editors save one, is not part of the first name.
  size_t pos = text.size() - skip_utf8_bom(text).size();
  const size_t n = text.size();
  auto next_line_end = [&](size_t from) {
    size_t e = text.find('\n', from);
    return e == std::string::npos ? n : e;
  };
  while (pos < n) {
    size_t line_end = next_line_end(pos);
    std::string line = text.substr(pos, line_end - pos);
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] == '#' || line[i] == '\r') {
      pos = line_end + 1;
      continue;
    }
    if (line.compare(i, 7, "export ") == 0 || line.compare(i, 7, "export\t") == 0) {
      i += 7;
      while (i < line.size() && is_blank(line[i])) ++i;
    }
    size_t eq = line.find('=', i);
    if (eq == std::string::npos) {
      pos = line_end + 1;
      continue;  // a bare name has no value: nothing is set
    }
    std::string key = strip(line.substr(i, eq - i));
    if (key.size() >= 2 && (key.front() == '\'' || key.front() == '"') && key.back() == key.front())
      key = key.substr(1, key.size() - 2);
    // The value may be quoted and span lines; it starts in the whole text.
    size_t v = pos + eq + 1;
    while (v < n && is_blank(text[v])) ++v;
    std::string value;
    bool expandable = true;
    size_t resume = line_end + 1;
    if (v < n && (text[v] == '\'' || text[v] == '"')) {
      char q = text[v];
      size_t j = v + 1;
      std::string raw;
      bool closed = false;
      while (j < n) {
        if (q == '"' && text[j] == '\\' && j + 1 < n) {
          raw += text[j];
          raw += text[j + 1];
          j += 2;
          continue;
        }
        if (q == '\'' && text[j] == '\\' && j + 1 < n && (text[j + 1] == '\'' || text[j + 1] == '\\')) {
          raw += text[j + 1];
          j += 2;
          continue;
        }
        if (text[j] == q) {
          closed = true;
          break;
        }
        raw += text[j++];
      }
      if (closed) {
        value = q == '"' ? unescape_double(raw) : raw;
        expandable = q == '"';
        resume = next_line_end(j) + 1;
      } else {
        // Unterminated quote: take the rest of the line as it stands.
        value = strip(text.substr(v, line_end - v));
      }
    } else {
      std::string rest = text.substr(v, line_end - v);
      // A comment starts at a "#" that follows white space.
      for (size_t k = 0; k < rest.size(); ++k) {
        if (rest[k] == '#' && (k == 0 || is_blank(rest[k - 1]))) {
          rest = rest.substr(0, k);
          break;
        }
      }
      value = strip(rest);
    }
    if (expandable) {
      ExpandFailure failure = ExpandFailure::none;
      if (auto expanded = expand(value, lookup, parsed, expansion_budget, failure)) {
        value = std::move(*expanded);
      } else {
        // The value stays as written; its name is safe to show, its text may
        // be a secret.
        write_stderr_line("[warn] .env value of " + key + " left unexpanded: " +
                          (failure == ExpandFailure::value_too_long
                               ? std::string("it expands past 64 KiB")
                               : std::string("the file's values expand past 1 MiB")));
      }
    }
    if (!key.empty()) {
      parsed[key] = value;
      result.emplace_back(key, value);
    }
    pos = resume;
  }
  return result;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) dir = start;
  while (true) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    auto parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return std::nullopt;
}

std::filesystem::path program_dir() {
  std::string exe = running_program_path();
  if (exe.empty()) {
    std::error_code ec;
    return std::filesystem::current_path(ec);
  }
  return std::filesystem::path(exe).parent_path();
}

void load_dotenv_from(const std::filesystem::path& start) {
  auto file = find_dotenv(start);
  if (!file) return;
  const std::string path = file->string();
  RegularFileOpen opened = open_regular_file(path, O_RDONLY);
  if (!opened) throw std::runtime_error("cannot read " + opened.describe(path));
  // The size is checked before reading and again while reading, as the file
  // may grow; a sparse file of gigabytes costs nothing to refuse.
  struct stat st {};
  std::string text;
  bool too_large = ::fstat(opened.fd.get(), &st) == 0 && st.st_size > static_cast<off_t>(MAX_DOTENV_FILE_BYTES);
  if (!too_large) {
    if (const int err = read_to_end(opened.fd.get(), text, too_large, MAX_DOTENV_FILE_BYTES))
      throw std::runtime_error("cannot read " + path + ": " + std::generic_category().message(err));
  }
  if (too_large) {
    write_stderr_line("[warn] .env file over 1 MiB not read: " + path);
    return;
  }
  auto pairs = parse_dotenv(text, [](const std::string& name) { return env_get(name); });
  // A name given twice in the file takes its last value; the process wins.
  std::map<std::string, std::string> preset = env_snapshot();
  for (const auto& [k, v] : pairs) {
    if (!preset.count(k)) env_set_startup(k, v);
  }
}

void load_dotenv() { load_dotenv_from(program_dir()); }

}  // namespace tirsano::common
