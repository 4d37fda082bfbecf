#include "vellum/translate.h"

#include <unordered_map>

namespace orvix::vellum {

base::Result<VellumMessage> TranslateMsgToVellum(
    const quorvane::orvixclient::plugins::Message& message) {
  // Keys that differ only in case name one header. They are gathered first, so that a message
  // with many such keys costs one Append per header rather than one per key.
  std::unordered_map<std::string, std::vector<std::string>> gathered;
  std::vector<std::string> order;
  for (const auto& [key, header] : message.headers()) {
    std::string name = VellumHeader(key, {}).GetHeaderName();
    auto [it, added] = gathered.try_emplace(name);
    if (added) order.push_back(name);
    if (header.values_size() > 0) {
      it->second.insert(it->second.end(), header.values().begin(), header.values().end());
    } else {
      it->second.emplace_back();
    }
  }
  VellumMessage out;
  for (auto& name : order) out.Headers.AppendValues(name, std::move(gathered[name]));
  if (auto s = CheckHeaders(out.Headers); !s) return s.error().Wrap("invalid plugin message");
  out.Message = Payload(message.payload());
  return out;
}

quorvane::orvixclient::plugins::Message TranslateVellumToMsg(const VellumHeaders& headers,
                                                             std::string_view payload) {
  quorvane::orvixclient::plugins::Message out;
  auto& map = *out.mutable_headers();
  for (const VellumHeader& h : headers.GetAllHeaders()) {
    auto& entry = map[h.GetHeaderName()];
    entry.Clear();
    for (const auto& v : h.GetHeaderValues()) entry.add_values(v);
  }
  out.set_payload(std::string(payload));
  return out;
}

}  // namespace orvix::vellum
