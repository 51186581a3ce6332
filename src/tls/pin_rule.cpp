// Which of a peer's certificates count for an exact-certificate pin.
#include "tls/pin_rule.hpp"

namespace corvex::tls {

std::size_t provenBySignatures(std::size_t count, const IssuedBy& issuedBy) {
  if (count == 0) return 0;
  std::size_t proven = 1;  // the leaf
  while (proven < count && issuedBy(proven - 1, proven)) ++proven;
  return proven;
}

}  // namespace corvex::tls
