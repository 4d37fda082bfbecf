// Fuzz target for the metadata readers: any bytes give a parsed document or an error value for
// every role, never a crash; parsed documents go through the signature and delegation checks.
#include <cstdint>
#include <string_view>

#include "tuf/metadata.h"

namespace {

using namespace orvix::tuf;

template <typename T>
void Exercise(const orvix::base::Result<Metadata<T>>& m, const Root* root) {
  if (!m || root == nullptr) return;
  for (const auto& [name, role] : root->roles) {
    (void)VerifyThreshold(m->envelope, root->keys, role, name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto root = ParseRootMetadata(bytes);
  const Root* r = root ? &root->signed_ : nullptr;
  Exercise(root, r);
  Exercise(ParseTimestampMetadata(bytes), r);
  Exercise(ParseSnapshotMetadata(bytes), r);
  auto targets = ParseTargetsMetadata(bytes);
  if (targets && targets->signed_.delegations) {
    for (const auto& role : targets->signed_.delegations->roles) {
      for (const auto& [name, _] : targets->signed_.targets) (void)role.IsDelegatedPath(name);
      (void)VerifyThreshold(targets->envelope, targets->signed_.delegations->keys, role.keys,
                            role.name);
    }
  }
  if (!root && !targets && bytes.size() < 64) (void)ParseExpires(bytes);
  return 0;
}
