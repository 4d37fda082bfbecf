/*
 * Masks secrets in a stream by holding back the last (longest secret length − 1) bytes of what was
 * fed. A secret split across pieces is therefore found whole before any of its bytes are passed
 * on.
 */
#include "logcollect/mask.h"

#include <algorithm>

namespace orvix::logcollect {

StreamMasker::StreamMasker(std::vector<std::string> secrets) {
  for (auto& s : secrets) {
    // Empty and duplicate secrets are dropped.
    if (!s.empty() && std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) {
      secrets_.push_back(std::move(s));
    }
  }
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // E.g. secrets "abc" and "abcdef" give keep_ 5.
  if (!secrets_.empty()) keep_ = secrets_.front().size() - 1;
}

void StreamMasker::Feed(std::string_view in, std::string& out) {
  if (secrets_.empty()) {
    out.append(in);
    return;
  }
  pending_.append(in);
  // Only bytes at least keep_ before the end are drained, so any match starting there is complete
  // in pending_.
  if (pending_.size() > keep_) Drain(pending_.size() - keep_, out);
}

void StreamMasker::Finish(std::string& out) {
  Drain(pending_.size(), out);
  pending_.clear();
}

void StreamMasker::Drain(size_t limit, std::string& out) {
  // Matches starting before `limit` are complete in pending_ (it holds at least keep_ bytes
  // after limit, or everything there is).
  size_t pos = 0;
  while (pos < limit) {
    size_t best = std::string::npos;
    const std::string* which = nullptr;
    for (const auto& s : secrets_) {
      size_t at = pending_.find(s, pos);
      // The strict < combined with longest-first order lets the longer of two secrets starting at
      // one position win.
      if (at != std::string::npos && at < limit && (at < best)) {
        best = at;
        which = &s;
      }
    }
    if (which == nullptr) {
      out.append(pending_, pos, limit - pos);
      pos = limit;
      break;
    }
    out.append(pending_, pos, best - pos);
    out.append(kMasked);
    // A match may end past limit; the erase below removes it whole.
    pos = best + which->size();
  }
  pending_.erase(0, pos);
}

}  // namespace orvix::logcollect
