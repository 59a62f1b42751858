// Broadcast: the node takes the transaction first, then the mirror.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "daemon/daemon.h"
#include "new_index/mempool.h"
#include "new_index/query.h"
#include "new_index/schema.h"

namespace quarvex::new_index {

Result<Txid> Query::broadcast_raw(std::string_view tx_hex) const {
  auto reply = daemon_->retry_request("sendrawtransaction", boost::json::array{tx_hex});
  if (!reply) return reply.take_error();
  if (!reply->is_string()) return Error("non-string txid");
  std::string_view text = reply->get_string();
  auto txid = Txid::from_hex(text);
  if (!txid) {
    return Error(ErrorKind::msg("failed to parse txid"),
                 Error::foreign(fmt::format("expected 64 hex digits, got {:?}", text)));
  }
  // The write lock is held through the node call of the insertion: no
  // synchronisation can run in between and take the transaction in twice
  // or remove it again before it is in.
  mempool_->write([&](Mempool& m) { m.add_by_txid(*daemon_, *txid); });
  return *txid;
}

}  // namespace quarvex::new_index
