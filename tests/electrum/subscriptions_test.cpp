// Status hashes and notifications, checked against independent
// computations.
#include "electrum/subscriptions.h"

#include <openssl/evp.h>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "electrum/values.h"
#include "util/json.h"

namespace quarvex::electrum {
namespace {

namespace json = boost::json;

// Compares the status hashes and JSON messages sent to Electrum clients with text assembled by
// hand. The first test joins a history into the status text and hashes it with OpenSSL, so an
// error in the project's own SHA-256 cannot cancel itself out. The second compares whole
// serialized strings, so member order and spacing count too. Both take their hashes from one
// filler whose first byte differs, because a uniform pattern would hide a reversed byte order.
bitcoin::Txid txid_of(uint8_t b) {
  bitcoin::Txid t;
  t.data.fill(b);
  t.data[0] = 0x01;  // display order differs from stored order
  return t;
}

// SHA-256 through OpenSSL's EVP interface, as lowercase hex.
std::string reference_sha256(const std::string& text) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

TEST(Status, DigestOfTheHistoryText) {
  const std::vector<HistoryHeight> history = {
      {txid_of(0xaa), 101}, {txid_of(0xbb), 102}, {txid_of(0xcc), -1}, {txid_of(0xdd), 0}};
  std::string text;
  // Each entry ends with a colon, the last included, and heights are signed decimals: the third
  // entry ends in ":-1:".
  for (const auto& e : history) text += e.txid.to_hex() + ":" + std::to_string(e.height) + ":";
  // Display order of a txid: its last stored byte first.
  ASSERT_EQ(txid_of(0xaa).to_hex().substr(62), "01");
  auto status = status_hash(history);
  ASSERT_TRUE(status);
  EXPECT_EQ(util::to_compact_json(status_value(status)), "\"" + reference_sha256(text) + "\"");
  // An empty history has no status at all, which is sent as null rather than as the hash of an
  // empty text.
  EXPECT_FALSE(status_hash({}));
  EXPECT_EQ(util::to_compact_json(status_value(std::nullopt)), "null");
}

TEST(Notifications, ExactForms) {
  bitcoin::BlockHeader header;
  header.version = 0x20000000;
  header.time = 1700000000;
  header.bits = 0x207fffff;
  header.nonce = 7;
  header.prev_blockhash = txid_of(0x11);
  header.merkle_root = txid_of(0x22);
  chain::HeaderEntry entry(42, header.block_hash(), header);
  auto bytes = header.encode();
  const std::string hex = bitcoin::hex_encode(bitcoin::ByteView(bytes.data(), bytes.size()));
  // A block header encodes to 80 bytes, hence 160 hex digits.
  ASSERT_EQ(hex.size(), 160u);
  EXPECT_EQ(util::to_compact_json(header_notification(entry)),
            R"({"jsonrpc":"2.0","method":"blockchain.headers.subscribe","params":[{"height":42,"hex":")" + hex +
                R"("}]})");
  EXPECT_EQ(util::to_compact_json(header_value(entry)), R"({"height":42,"hex":")" + hex + R"("})");

  const bitcoin::Hash256 sh = txid_of(0xab);
  // The null status must appear as a bare null, not a quoted string.
  EXPECT_EQ(util::to_compact_json(scripthash_notification(sh, nullptr)),
            R"({"jsonrpc":"2.0","method":"blockchain.scripthash.subscribe","params":[")" + sh.to_hex() +
                R"(",null]})");
  EXPECT_EQ(util::to_compact_json(branch_value(std::vector<bitcoin::Hash256>{sh})), "[\"" + sh.to_hex() + "\"]");
}

}  // namespace
}  // namespace quarvex::electrum
