#include "vellum/translate.h"

namespace orvix::vellum {

VellumMessage TranslateMsgToVellum(const quorvane::orvixclient::plugins::Message& message) {
  VellumMessage out;
  for (const auto& [key, header] : message.headers()) {
    if (header.values_size() > 0) {
      out.Headers.AppendValues(key, {header.values().begin(), header.values().end()});
    } else {
      out.Headers.AppendValue(key, "");
    }
  }
  out.Message = Payload(message.payload());
  return out;
}

quorvane::orvixclient::plugins::Message TranslateVellumToMsg(const VellumHeaders& headers,
                                                             std::string_view payload) {
  quorvane::orvixclient::plugins::Message out;
  auto& map = *out.mutable_headers();
  for (const auto& h : headers.GetAllHeaders()) {
    auto& entry = map[h->GetHeaderName()];
    entry.Clear();
    for (const auto& v : h->GetHeaderValues()) entry.add_values(v);
  }
  out.set_payload(std::string(payload));
  return out;
}

}  // namespace orvix::vellum
