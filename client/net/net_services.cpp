// The network transport's production services, one of each for the process, built on first use
// over the lower layers' instances.
#include "client/foundation/async/clock.h"
#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"

namespace kq {

RhttpClient& RhttpClient::instance() {
  static NoApiRealityRoute noReality;
  static RhttpClient client(Clock::system(), NameResolver::instance(), SecureSocketContextProvider::instance(),
                            CertificatePinning::instance(), noReality);
  return client;
}

}  // namespace kq
