// Translation between a Vellum message and the plugin API's Message.
#ifndef ORVIX_VELLUM_TRANSLATE_H_
#define ORVIX_VELLUM_TRANSLATE_H_

#include "orvix-client/grpc/plugins_service.pb.h"
#include "vellum/vellum.h"

namespace orvix::vellum {

// Each map entry becomes a header with the lower-cased key; an entry without values becomes a
// header with one empty value. The map has no order, so neither have the headers. A name or
// value the text form cannot carry unchanged (CheckHeaders) refuses the message:
// "invalid plugin message: ...".
base::Result<VellumMessage> TranslateMsgToVellum(
    const quorvane::orvixclient::plugins::Message& message);
// Each header becomes a map entry with its values in order.
quorvane::orvixclient::plugins::Message TranslateVellumToMsg(const VellumHeaders& headers,
                                                             std::string_view payload);

}  // namespace orvix::vellum

#endif  // ORVIX_VELLUM_TRANSLATE_H_
