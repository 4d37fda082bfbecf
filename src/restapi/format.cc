#include "restapi/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_set>

#include "base/strings.h"

namespace orvix::restapi {
namespace {

using nlohmann::json;

// The shortest text that reads back as the same double, in the style of "%g" with exponents
// from 1e+06 up and below 1e-04.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  const size_t e = s.find('e');
  const int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  char fixed[400];
  r = std::to_chars(fixed, fixed + sizeof(fixed), v, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

void AppendValueText(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
      out += "<nil>";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case json::value_t::number_float:
      out += FloatText(v.get<double>());
      return;
    case json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case json::value_t::object: {
      // The object's own order is by key, byte-wise.
      out += "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValueText(item, out);
      }
      out += ']';
      return;
    }
    case json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        AppendValueText(v[i], out);
      }
      out += ']';
      return;
    }
    default:
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

// Moves the incoming values in: the entries are this request's own copies.
void DeepMerge(json& dst, json&& src) {
  for (auto& [k, v] : src.get_ref<json::object_t&>()) {
    auto it = dst.find(k);
    if (v.is_object() && it != dst.end() && it->is_object()) {
      DeepMerge(*it, std::move(v));
    } else {
      dst[k] = std::move(v);
    }
  }
}

std::string CsvField(std::string text) {
  text = base::ToValidUTF8(text);
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Pads to a width counted in characters, not bytes, so non-ASCII names stay aligned.
std::string PadRight(const std::string& text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  std::string out = text;
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// The formatted answers of categories whose providers tell their generation, by category,
// format, header and selection.
struct CachedAnswer {
  diag::CategoryGeneration generation;
  std::string text;
};
struct AnswerCache {
  std::mutex mu;
  std::map<std::string, CachedAnswer> answers;
};
// The endpoints ask for a few fixed combinations; the bound is for other callers.
constexpr size_t kMaxCachedAnswers = 64;

AnswerCache& Answers() {
  static AnswerCache* cache = new AnswerCache();  // never destroyed: answers may be asked at exit
  return *cache;
}

}  // namespace

Format ParseFormat(const std::string& value) {
  if (value == "csv") return Format::kCSV;
  if (value == "text") return Format::kText;
  return Format::kJSON;
}

std::string ValueText(const nlohmann::json& value) {
  std::string out;
  AppendValueText(value, out);
  return out;
}

std::string FormatJSON(std::vector<diag::DataEntry> entries) {
  try {
    // The object's members are in key order and entries of one name fold into one member, so
    // the entries in name order (equal names as they came) are written out one name after the
    // other, without building the whole object first.
    std::vector<diag::DataEntry*> order;
    order.reserve(entries.size());
    for (auto& e : entries) order.push_back(&e);
    const auto by_name = [](const diag::DataEntry* a, const diag::DataEntry* b) {
      return a->Name < b->Name;
    };
    if (!std::is_sorted(order.begin(), order.end(), by_name)) {
      std::stable_sort(order.begin(), order.end(), by_name);
    }
    std::string out = "{";
    out.reserve(64 * order.size());
    nlohmann::detail::serializer<json> writer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ',
        json::error_handler_t::replace);
    for (size_t i = 0; i < order.size();) {
      size_t end = i + 1;
      while (end < order.size() && order[end]->Name == order[i]->Name) ++end;
      // A map merged into nothing is that map: a lone entry is written as it is.
      json merged;
      const json* member = &order[i]->Value;
      if (end - i > 1) {
        bool set = false;
        for (size_t k = i; k < end; ++k) {
          json& v = order[k]->Value;
          if (v.is_object()) {
            if (!set) merged = json::object();
            // A member that is not a map keeps its value when a map arrives for it.
            if (merged.is_object()) DeepMerge(merged, std::move(v));
          } else {
            merged = std::move(v);
          }
          set = true;
        }
        member = &merged;
      }
      if (i != 0) out += ',';
      // A provider's text is not trusted to be UTF-8: one bad byte must not blank the answer.
      writer.dump(json(order[i]->Name), false, false, 0);
      out += ':';
      writer.dump(*member, false, false, 0);
      i = end;
    }
    out += "}\n";
    return out;
  } catch (const std::exception&) {
    return "\n";
  }
}

std::string FormatCSV(const std::vector<diag::DataEntry>& entries, bool header) {
  std::string out;
  if (header) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out += ',';
      out += CsvField(entries[i].Name);
    }
    out += '\n';
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += CsvField(ValueText(entries[i].Value));
  }
  out += '\n';
  return out;
}

std::string FormatText(const std::vector<diag::DataEntry>& entries) {
  std::string out;
  std::unordered_set<std::string> seen;
  for (const auto& e : entries) {
    std::string line = base::ToValidUTF8(PadRight(e.Name, 50) + ValueText(e.Value)) + "\n";
    if (!seen.insert(line).second) continue;
    out += line;
  }
  out += '\n';
  return out;
}

std::string FormatEntries(Format format, std::vector<diag::DataEntry> entries, bool header) {
  switch (format) {
    case Format::kCSV:
      return FormatCSV(entries, header);
    case Format::kText:
      return FormatText(entries);
    case Format::kJSON:
      break;
  }
  return FormatJSON(std::move(entries));
}

std::vector<diag::DataEntry> SelectEntries(std::vector<diag::DataEntry> entries,
                                           const Selection& selection) {
  std::erase_if(entries, [&](const diag::DataEntry& e) {
    if (selection.skip_zeros && ValueText(e.Value) == "0") return true;
    return selection.names && !selection.names->contains(e.Name);
  });
  const auto by_name = [](const diag::DataEntry& a, const diag::DataEntry& b) {
    return a.Name < b.Name;
  };
  // Providers mostly give their entries in order already.
  if (!std::is_sorted(entries.begin(), entries.end(), by_name)) {
    std::stable_sort(entries.begin(), entries.end(), by_name);
  }
  return entries;
}

std::string FormatData(int category, Format format, bool header, const Selection& selection) {
  // While no provider of the category changed, the answer is the one formatted before.
  const std::optional<diag::CategoryGeneration> generation = diag::GenerationOf(category);
  if (!generation) {
    return FormatEntries(format, SelectEntries(diag::CollectDataEntries(category), selection),
                         header);
  }
  std::string key = std::to_string(category);
  key += {'/', static_cast<char>('0' + static_cast<int>(format)), header ? 'h' : '-',
          selection.skip_zeros ? 'z' : '-'};
  if (selection.names) {
    for (const std::string& name : *selection.names) (key += '\0') += name;
  }
  AnswerCache& cache = Answers();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.answers.find(key);
        it != cache.answers.end() && it->second.generation == *generation) {
      return it->second.text;
    }
  }
  // Collected after the generation was taken: a change in between only makes the next answer
  // collect again.
  std::string text =
      FormatEntries(format, SelectEntries(diag::CollectDataEntries(category), selection), header);
  std::lock_guard lock(cache.mu);
  if (cache.answers.size() >= kMaxCachedAnswers && !cache.answers.contains(key)) {
    cache.answers.clear();
  }
  cache.answers.insert_or_assign(std::move(key), CachedAnswer{*generation, text});
  return text;
}

}  // namespace orvix::restapi
