/*
 * Reads the claims of an ID token without checking its signature. The middle of the three
 * dot-separated segments is padded, base64url-decoded and parsed as JSON. Then the exp, iat and
 * orvix.orvix_client_id claims are read: absent or null claims keep their defaults, and wrongly
 * typed ones fail.
 */
#include "registration/id_token.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"

namespace orvix::registration {
namespace {

// A whole-number claim; absent or null reads as zero, anything else that is not an integer
// fails.
base::Status ReadInt(const nlohmann::json& j, const char* name, int64_t& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // A whole float such as 1700000000.0 is read as 1700000000, while 1.5 fails the round trip and
    // falls through to the error.
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return base::Error(base::Sprintf("json: cannot unmarshal %s into field %s of type int64",
                                   it->type_name(), name));
}

}  // namespace

base::Result<IDToken> ParseIDToken(std::string_view token) {
  auto parts = base::SplitString(token, '.');
  if (parts.size() != 3) return base::Error("invalid idToken format");
  std::string seg(parts[1]);
  // Restores stripped padding, so a 2-character segment "YQ" becomes "YQ==". A 5-character segment
  // gets three '=' and so fails below.
  if (size_t rem = seg.size() % 4; rem > 0) seg.append(4 - rem, '=');
  // Padded URL-safe base64: at most two '=' and only at the end.
  size_t data_len = seg.size();
  while (data_len > 0 && seg.size() - data_len < 2 && seg[data_len - 1] == '=') --data_len;
  std::optional<std::string> payload;
  // An '=' before data_len is either padding in the middle ("YQ=a", first '=' at 2 of 4) or a
  // third pad ("abcde===", data_len 6, first '=' at 5). In both cases payload stays empty and
  // decoding fails.
  if (seg.find('=') >= data_len)
    payload = base::Base64UrlDecode(std::string_view(seg).substr(0, data_len));
  if (!payload) return base::Error("illegal base64 data").Wrap("decode idToken");

  auto j = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error("invalid JSON").Wrap("unmarshal idToken");
  if (!j.is_object()) {
    return base::Error(base::Sprintf("json: cannot unmarshal %s into a token", j.type_name()))
        .Wrap("unmarshal idToken");
  }
  IDToken out;
  if (auto s = ReadInt(j, "exp", out.Exp); !s) return s.error().Wrap("unmarshal idToken");
  if (auto s = ReadInt(j, "iat", out.Iat); !s) return s.error().Wrap("unmarshal idToken");
  // An absent or null "orvix" leaves OrvixClientID empty, and other members of that object are
  // ignored.
  if (auto it = j.find("orvix"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return base::Error("json: cannot unmarshal " + std::string(it->type_name()) +
                         " into field orvix")
          .Wrap("unmarshal idToken");
    }
    if (auto id = it->find("orvix_client_id"); id != it->end() && !id->is_null()) {
      if (!id->is_string()) {
        return base::Error("json: cannot unmarshal " + std::string(id->type_name()) +
                           " into field orvix_client_id of type string")
            .Wrap("unmarshal idToken");
      }
      out.OrvixClientID = id->get<std::string>();
    }
  }
  return out;
}

}  // namespace orvix::registration
