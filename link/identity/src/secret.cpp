// Wiping secret bytes so the optimiser cannot drop the stores.
#include "link/identity/secret.h"

#include <openssl/crypto.h>

namespace varolink::crypto {

void wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace varolink::crypto
