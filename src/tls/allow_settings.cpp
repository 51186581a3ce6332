/*
 * Parses one side's allow-lists and refuses them where the side's other settings could not back
 * them. A parse error or an empty list is returned at once, so the later checks concern only sides
 * that list something. Both sides need TLS, and names and URIs also need a verified chain, while a
 * key digest does without.
 */
#include "tls/allow_settings.hpp"

#include "tls/server_context.hpp"

namespace corvex::tls {

Result<AllowList> listenAllowList(const config::TCPListen& listen) {
  Result<AllowList> allow = parseAllowList(listen.AllowNames, listen.AllowUris, listen.AllowKeys);
  if (!allow || allow->empty()) return allow;
  if (!listen.Certs || listen.Certs->empty()) {
    return Error{"allow-names, allow-uris and allow-keys need a TLS listener (certs)"};
  }
  const ClientAuthPolicy policy = clientAuthPolicy(listen.ClientAuth);
  if (policy == ClientAuthPolicy::None) {
    return Error{
        "allow-names, allow-uris and allow-keys need client certificates: set client-auth"};
  }
  // The other policies that ask for a certificate accept it without verifying its chain, which
  // suffices for allow-keys only.
  const bool chainVerified =
      policy == ClientAuthPolicy::VerifyIfGiven || policy == ClientAuthPolicy::RequireAndVerify;
  if (allow->listsNamesOrUris() && !chainVerified) {
    return Error{
        "allow-names and allow-uris need client-auth \"optional\" or \"required\": a name proves "
        "nothing in a certificate nobody verified; with \"request\" or \"any\" use allow-keys"};
  }
  return allow;
}

Result<AllowList> connectAllowList(const config::TCPConnect& connect) {
  Result<AllowList> allow =
      parseAllowList(connect.AllowNames, connect.AllowUris, connect.AllowKeys);
  if (!allow || allow->empty()) return allow;
  if (!connect.ConnectTLS) {
    return Error{"allow-names, allow-uris and allow-keys need a TLS connect side (tls)"};
  }
  // Only the exact value "skip" is refused here; lists holding nothing but keys pass even then.
  if (allow->listsNamesOrUris() && connect.ServerVerify == "skip") {
    return Error{
        "allow-names and allow-uris need the backend's chain verified: with server-verify "
        "\"skip\" use allow-keys"};
  }
  return allow;
}

}  // namespace corvex::tls
