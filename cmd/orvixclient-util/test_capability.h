// Test support: the file capability of a file in libcap's text form.
#ifndef ORVIXCLIENT_UTIL_TEST_CAPABILITY_H_
#define ORVIXCLIENT_UTIL_TEST_CAPABILITY_H_

#include <sys/capability.h>

#include <string>

namespace orvix::utilcmd::testing {

// "cap_net_raw=ep"; "" when the file carries none (or cannot be read).
inline std::string CapabilityOf(const std::string& path) {
  cap_t caps = ::cap_get_file(path.c_str());
  if (caps == nullptr) return "";
  char* text = ::cap_to_text(caps, nullptr);
  std::string out = text != nullptr ? text : "";
  ::cap_free(text);
  ::cap_free(caps);
  return out;
}

}  // namespace orvix::utilcmd::testing

#endif  // ORVIXCLIENT_UTIL_TEST_CAPABILITY_H_
