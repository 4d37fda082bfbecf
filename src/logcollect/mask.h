// Replaces secrets in a byte stream with "[***]", also where a secret is split between two
// pieces of the stream.
#ifndef ORVIX_LOGCOLLECT_MASK_H_
#define ORVIX_LOGCOLLECT_MASK_H_

#include <string>
#include <string_view>
#include <vector>

namespace orvix::logcollect {

inline constexpr std::string_view kMasked = "[***]";

class StreamMasker {
 public:
  // Empty secrets are ignored; where two overlap at one position, the longer one wins.
  explicit StreamMasker(std::vector<std::string> secrets);

  // Appends to `out` what can be passed on after `in`; the last bytes may be held back until
  // the next piece shows whether a secret begins there.
  void Feed(std::string_view in, std::string& out);
  // Passes on what is held back.
  void Finish(std::string& out);
  bool active() const { return !secrets_.empty(); }

 private:
  // Masks `pending_` up to `limit` (where a match may start) and moves it to `out`.
  void Drain(size_t limit, std::string& out);

  std::vector<std::string> secrets_;  // longest first
  size_t keep_ = 0;                   // the longest secret's length minus one
  std::string pending_;
};

}  // namespace orvix::logcollect

#endif  // ORVIX_LOGCOLLECT_MASK_H_
