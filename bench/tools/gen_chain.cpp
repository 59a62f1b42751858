// Writes a synthetic regtest chain as node block files, for the indexing
// benchmarks.
//
// Shape: the first 100 blocks pay wide coinbases (1000 outputs each) that
// seed the spendable pool; then every block holds a coinbase and
// --txs-per-block transactions of 1-3 inputs (50/35/15%) and 2 outputs; 1%
// of transactions pay 100-300 outputs, 5% add an OP_RETURN output. 60% of
// the spends take an output younger than 10 blocks. 20% of the payments go
// to one of 1000 reused scripts. Inputs carry a P2WPKH-sized witness. No
// signature or proof of work is valid; the index checks neither.
//
// Output, in --out: blk00000.dat... (magic fabfb5da, u32 LE size, block;
// files of at most 128 MiB, no obfuscation) and headers.dat (the 80-byte
// headers in height order).
//
// --address-txs K adds one more output to every (N/K)-th transaction, K in
// all, paying one script of its own (printed as "address_script") that is
// never spent, so its history holds exactly K transactions; without it the
// chain is the same byte for byte.
//
// Usage: gen_chain --out DIR --txs N [--txs-per-block T] [--seed S] [--address-txs K]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bitcoin/block.h"
#include "bitcoin/encode.h"
#include "bitcoin/merkle.h"
#include "bitcoin/network.h"
#include "bitcoin/sha256.h"
#include "synth_script.h"

namespace {

using namespace quarvex::bitcoin;

struct Args {
  std::string out;
  uint64_t txs = 1000000;
  uint64_t per_block = 2000;
  uint64_t seed = 1;
  uint64_t address_txs = 0;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--out") a.out = v;
    else if (k == "--txs") a.txs = std::strtoull(v, nullptr, 10);
    else if (k == "--txs-per-block") a.per_block = std::strtoull(v, nullptr, 10);
    else if (k == "--seed") a.seed = std::strtoull(v, nullptr, 10);
    else if (k == "--address-txs") a.address_txs = std::strtoull(v, nullptr, 10);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  if (a.out.empty() || a.per_block == 0 || a.address_txs > a.txs) {
    std::fprintf(stderr,
                 "usage: gen_chain --out DIR --txs N [--txs-per-block T] [--seed S] [--address-txs K<=N]\n");
    std::exit(2);
  }
  return a;
}

class Writer {
 public:
  explicit Writer(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    headers_ = std::fopen((dir_ / "headers.dat").c_str(), "wb");
    open_next();
  }
  ~Writer() {
    std::fclose(file_);
    std::fclose(headers_);
  }
  void write(const Block& b) {
    buf_.clear();
    b.encode(buf_);
    if (written_ > 0 && written_ + buf_.size() + 8 > (128u << 20)) open_next();
    const auto& magic = chain_params(Network::Regtest).magic;
    uint8_t head[8];
    std::memcpy(head, magic.data(), 4);
    const uint32_t n = static_cast<uint32_t>(buf_.size());
    for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    std::fwrite(head, 1, 8, file_);
    std::fwrite(buf_.data(), 1, buf_.size(), file_);
    written_ += 8 + buf_.size();
    auto h = b.header.encode();
    std::fwrite(h.data(), 1, h.size(), headers_);
  }

 private:
  void open_next() {
    if (file_) std::fclose(file_);
    char name[32];
    std::snprintf(name, sizeof name, "blk%05d.dat", index_++);
    file_ = std::fopen((dir_ / name).c_str(), "wb");
    written_ = 0;
  }
  std::filesystem::path dir_;
  FILE* file_ = nullptr;
  FILE* headers_ = nullptr;
  int index_ = 0;
  size_t written_ = 0;
  Bytes buf_;
};

Bytes p2wpkh(uint64_t n) { return quarvex::bench::synth_p2wpkh(n); }

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  std::mt19937_64 rng(args.seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };

  std::vector<Bytes> hot;
  for (uint64_t i = 0; i < 1000; ++i) hot.push_back(p2wpkh(~i));
  // Far from both the hot scripts (~i) and the counter's range.
  const Bytes address_script = p2wpkh(uint64_t{1} << 62);
  const uint64_t address_every = args.address_txs ? args.txs / args.address_txs : 0;
  uint64_t address_paid = 0;
  uint64_t script_counter = 0;
  auto next_script = [&]() -> Bytes {
    if (chance(0.2)) return hot[rng() % hot.size()];
    return p2wpkh(script_counter++);
  };

  // Spendable outputs: one list per recent block, and an older pool.
  std::deque<std::vector<OutPoint>> recent;
  std::vector<OutPoint> old;
  auto take = [](std::vector<OutPoint>& v, size_t i) {
    OutPoint p = v[i];
    v[i] = v.back();
    v.pop_back();
    return p;
  };

  Writer out(args.out);
  BlockHash prev = chain_params(Network::Regtest).genesis_hash;
  {
    // The genesis block itself, so the files hold the whole chain.
    auto g = hex_decode(chain_params(Network::Regtest).genesis_block_hex);
    auto b = Block::decode(*g);
    out.write(*b);
  }
  uint64_t made = 0;
  uint32_t time = 1735689600;
  uint64_t height = 1;
  uint64_t inputs = 0, outputs = 0;
  while (made < args.txs) {
    Block b;
    b.header.version = 0x20000000;
    b.header.prev_blockhash = prev;
    b.header.time = time += 600;
    b.header.bits = 0x207fffff;

    std::vector<OutPoint> created;
    Transaction cb;
    TxIn cin;
    cin.previous_output = OutPoint::null();
    cin.script_sig = Bytes{0x03, static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
                           static_cast<uint8_t>(height >> 16)};
    cb.input.push_back(cin);
    const size_t cb_outs = height <= 100 ? 1000 : 1;
    for (size_t i = 0; i < cb_outs; ++i) cb.output.push_back(TxOut{50000, next_script()});
    b.txdata.push_back(cb);
    const Txid cbid = cb.txid();
    for (size_t i = 0; i < cb_outs; ++i) created.push_back(OutPoint{cbid, static_cast<uint32_t>(i)});

    if (height > 100) {
      for (uint64_t t = 0; t < args.per_block && made < args.txs; ++t) {
        Transaction tx;
        tx.version = 2;
        const double r = std::uniform_real_distribution<double>(0, 1)(rng);
        const size_t nin = r < 0.5 ? 1 : r < 0.85 ? 2 : 3;
        for (size_t i = 0; i < nin; ++i) {
          std::vector<OutPoint>* from = nullptr;
          if (chance(0.6) && !recent.empty()) {
            auto& blk = recent[rng() % recent.size()];
            if (!blk.empty()) from = &blk;
          }
          if (from == nullptr && !old.empty()) from = &old;
          if (from == nullptr || from->empty()) break;
          TxIn in;
          in.previous_output = take(*from, rng() % from->size());
          in.sequence = 0xfffffffd;
          in.witness = {Bytes(72, 0x30), Bytes(33, 0x02)};
          tx.input.push_back(std::move(in));
        }
        if (tx.input.empty()) break;
        const size_t nout = chance(0.01) ? 100 + rng() % 201 : 2;
        for (size_t i = 0; i < nout; ++i) tx.output.push_back(TxOut{1000 + rng() % 100000, next_script()});
        if (chance(0.05)) tx.output.push_back(TxOut{0, Bytes{0x6a, 0x04, 0xca, 0xfe, 0xba, 0xbe}});
        const bool pays_address =
            address_every != 0 && made % address_every == 0 && address_paid < args.address_txs;
        const size_t spendable = tx.output.size();
        if (pays_address) {
          tx.output.push_back(TxOut{5000, address_script});
          ++address_paid;
        }
        const Txid txid = tx.txid();
        for (size_t i = 0; i < spendable; ++i) {
          if (tx.output[i].script_pubkey[0] != 0x6a) created.push_back(OutPoint{txid, static_cast<uint32_t>(i)});
        }
        inputs += tx.input.size();
        outputs += tx.output.size();
        b.txdata.push_back(std::move(tx));
        ++made;
      }
    }
    std::vector<Hash256> ids;
    for (const auto& tx : b.txdata) ids.push_back(tx.txid());
    b.header.merkle_root = merkle_root(ids);
    out.write(b);
    prev = b.block_hash();

    recent.push_back(std::move(created));
    if (recent.size() > 10) {
      auto& oldest = recent.front();
      old.insert(old.end(), oldest.begin(), oldest.end());
      recent.pop_front();
    }
    ++height;
  }
  std::printf("{\"blocks\": %llu, \"txs\": %llu, \"inputs\": %llu, \"outputs\": %llu",
              static_cast<unsigned long long>(height), static_cast<unsigned long long>(made),
              static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(outputs));
  if (args.address_txs) {
    std::printf(", \"address_txs\": %llu, \"address_script\": \"%s\"",
                static_cast<unsigned long long>(address_paid), hex_encode(address_script).c_str());
  }
  std::printf("}\n");
  return 0;
}
