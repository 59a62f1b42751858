// Prints every row of an index's three databases, one line per row:
// "<db> <key hex> <value hex>", databases in the order txstore, history,
// cache and rows in key order. Opens the databases read-only, so it runs on
// an index whose server is stopped. Used by the end-to-end tests to compare
// two indexes row for row.
//
// Usage: dump_index <newindex dir> [db name...]
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

void put_hex(const rocksdb::Slice& s, std::string& out) {
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s.data()[i]);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
}

int dump(const std::string& dir, const std::string& name) {
  rocksdb::Options opts;
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::OpenForReadOnly(opts, dir + "/" + name, &raw);
  if (!s.ok()) {
    std::fprintf(stderr, "cannot open %s/%s: %s\n", dir.c_str(), name.c_str(), s.ToString().c_str());
    return 1;
  }
  std::unique_ptr<rocksdb::DB> db(raw);
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
  std::string line;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    line.assign(name);
    line.push_back(' ');
    put_hex(it->key(), line);
    line.push_back(' ');
    put_hex(it->value(), line);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  if (!it->status().ok()) {
    std::fprintf(stderr, "scan of %s failed: %s\n", name.c_str(), it->status().ToString().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <newindex dir> [db...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> names;
  for (int i = 2; i < argc; ++i) names.emplace_back(argv[i]);
  if (names.empty()) names = {"txstore", "history", "cache"};
  for (const auto& n : names) {
    if (int rc = dump(argv[1], n); rc != 0) return rc;
  }
  return 0;
}
