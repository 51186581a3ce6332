// Whether a side's allow-lists can prove anything with its other settings:
// names and URIs only in certificates whose chain is verified.
#pragma once

#include "config/model.hpp"
#include "core/error.hpp"
#include "tls/allow_list.hpp"

namespace corvex::tls {

/// The listen side's allow-lists; fails with the reason when an entry is
/// malformed or the side's client policy cannot back them.
Result<AllowList> listenAllowList(const config::TCPListen& listen);

/// The connect side's allow-lists, as listenAllowList.
Result<AllowList> connectAllowList(const config::TCPConnect& connect);

}  // namespace corvex::tls
