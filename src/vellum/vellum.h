// Vellum: the envelope of every message between plugins, the agent and the cloud: ordered,
// named, multi-valued text headers and an opaque payload.
//
// Text form: "name:value\n" per value, one more "\n", then the payload bytes.
#ifndef ORVIX_VELLUM_VELLUM_H_
#define ORVIX_VELLUM_VELLUM_H_

#include <map>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvix::vellum {

struct VellumMessage;
base::Result<VellumMessage> Parse(std::shared_ptr<const std::string> bytes);

// One header: a lower-case name and its values; new values go to the front, so the first
// value (the winning one) is the most recently added.
class VellumHeader {
 public:
  VellumHeader() = default;
  VellumHeader(std::string_view name, std::vector<std::string> values);

  const std::string& GetHeaderName() const { return name_; }
  void SetHeaderName(std::string_view name);
  const std::vector<std::string>& GetHeaderValues() const { return values_; }
  void SetHeaderValues(std::vector<std::string> values) { values_ = std::move(values); }
  void AppendValue(std::string value);
  // The only value: "header values empty" / "header has multiple values".
  base::Result<std::string> GetValue() const;
  // The first value: "header values empty".
  base::Result<std::string> GetWinningValue() const;

  bool operator==(const VellumHeader&) const = default;

 private:
  friend class VellumHeaders;
  friend base::Result<VellumMessage> Parse(std::shared_ptr<const std::string> bytes);
  std::string name_;
  std::vector<std::string> values_;
};

// An ordered collection of headers, each name at most once. A copy is deep: changing it leaves
// the original alone. Only the sub-trees taken with GetSubTree share headers with their source.
class VellumHeaders {
 public:
  VellumHeaders() = default;
  VellumHeaders(const VellumHeaders& other);
  VellumHeaders& operator=(const VellumHeaders& other);
  VellumHeaders(VellumHeaders&&) noexcept = default;
  VellumHeaders& operator=(VellumHeaders&&) noexcept = default;

  // Adds the header's values in front of an existing header of that name, or inserts the header
  // at the front of the list.
  void Append(VellumHeader header);
  void AppendValue(std::string_view name, std::string value);
  void AppendValues(std::string_view name, std::vector<std::string> values);
  // Replaces any header of that name.
  void Set(VellumHeader header);
  // Removes the first header whose name equals `name` exactly.
  void Delete(std::string_view name);
  // The first header whose name equals `name` ignoring case: "can't get header value: %v".
  base::Result<std::shared_ptr<const VellumHeader>> Get(std::string_view name) const;
  base::Result<std::string> GetValue(std::string_view name) const;
  // The headers in list order, as `const VellumHeader&`.
  auto GetAllHeaders() const {
    return std::views::reverse(rev_) |
           std::views::transform([](const auto& h) -> const VellumHeader& { return *h; });
  }
  std::map<std::string, std::vector<std::string>> GetAllHeadersAsMap() const;
  // Headers named `prefix` or "<prefix>-...", in reverse order, shared:
  // "subtree not found for prefix: %v".
  base::Result<VellumHeaders> GetSubTree(std::string_view prefix) const;
  size_t size() const { return rev_.size(); }
  bool empty() const { return rev_.empty(); }

  // Same names with the same values, in the same order.
  friend bool operator==(const VellumHeaders& a, const VellumHeaders& b);

 private:
  friend base::Result<VellumMessage> Parse(std::shared_ptr<const std::string> bytes);
  VellumHeader* Find(std::string_view lower_name) const;
  // Inserts at the front of the list.
  void PushFront(std::shared_ptr<VellumHeader> header);

  // The list from its last header to its first, so that inserting at the front is a push_back.
  std::vector<std::shared_ptr<VellumHeader>> rev_;
  // Every header by its name. The keys view the headers' own names, which cannot change while
  // a collection holds them (only const access is handed out).
  std::map<std::string_view, std::shared_ptr<VellumHeader>, std::less<>> index_;
};

// Checks that the text form carries the headers unchanged, so that Parse(Serialize(m)) gives m
// back: a name holds no ":" and no line feed, each header has at least one value, and a value
// holds no line feed and no white space at either end (parsing trims it). Messages from outside
// (plugins, the agent's own producers) are checked with it where they enter.
base::Status CheckHeaders(const VellumHeaders& headers);

// A payload that may share its bytes with the buffer it was parsed from.
class Payload {
 public:
  Payload() = default;
  Payload(std::string bytes)  // NOLINT: a payload is naturally built from bytes
      : owner_(std::make_shared<const std::string>(std::move(bytes))),
        view_(*std::static_pointer_cast<const std::string>(owner_)) {}
  Payload(std::shared_ptr<const void> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::string str() const { return std::string(view_); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

struct VellumMessage {
  VellumHeaders Headers;
  Payload Message;

  friend bool operator==(const VellumMessage& a, const VellumMessage& b) {
    return a.Headers == b.Headers && a.Message.view() == b.Message.view();
  }
};

// The text form of a message.
std::string Serialize(const VellumMessage& message);
// Parses the text form; the payload shares `bytes`. "can't find end of the header" when the
// header block has no end.
base::Result<VellumMessage> Parse(std::shared_ptr<const std::string> bytes);
base::Result<VellumMessage> Parse(std::string bytes);

}  // namespace orvix::vellum

#endif  // ORVIX_VELLUM_VELLUM_H_
