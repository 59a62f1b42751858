/*
 * Turns the command line into a checked, read-only Config, or into an Exit that carries a status,
 * a text and the stream to print it on. One option table drives the parser, the help listing and
 * the masking of the cookie argument, while a second table holds the names and defaults of the
 * networks. The arguments are first collected as plain text by option name, and then parse_args
 * converts them in a fixed order in which the first error wins. Printing, ending the process,
 * masking and logger setup are left to Config::from_args, so parse_args can be called without
 * those effects.
 */
#include "config.h"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "util/log.h"
#include "util/socket.h"

namespace quarvex::config {

namespace {

constexpr std::string_view kAppName = "Quarvex";
constexpr std::string_view kVersion = "0.4.1";
constexpr std::string_view kBinName = "quarvex";

// One row per network. cli_name is what --network accepts and also names the database
// subdirectory, debug_name is for the printed configuration, and node_chain is matched against a
// chain name in the node's spelling. The params hold the default ports for node RPC, Electrum,
// HTTP and monitoring, then the network's subdirectory below the node's data directory.
struct NetworkEntry {
  Network network;
  std::string_view cli_name;
  std::string_view debug_name;
  std::string_view node_chain;
  NetworkParams params;
};

constexpr std::array<NetworkEntry, 5> kNetworks = {{
    {Network::Bitcoin, "mainnet", "Bitcoin", "main", {8332, 50001, 3000, 4224, ""}},
    {Network::Testnet, "testnet", "Testnet", "test", {18332, 60001, 3001, 14224, "testnet3"}},
    {Network::Testnet4, "testnet4", "Testnet4", "testnet4", {48332, 40001, 3004, 44224, "testnet4"}},
    {Network::Regtest, "regtest", "Regtest", "regtest", {18443, 60401, 3002, 24224, "regtest"}},
    {Network::Signet, "signet", "Signet", "signet", {38332, 60601, 3003, 54224, "signet"}},
}};

// The enum's numeric value is the row index, so the rows of kNetworks must stay in the order of
// the Network enumerators. A value past the table makes at() throw.
const NetworkEntry& entry(Network n) { return kNetworks.at(static_cast<size_t>(n)); }

// The network whose `field` equals `value` (exact, case-sensitive).
std::optional<Network> find_network(std::string_view NetworkEntry::*field, std::string_view value) {
  for (const auto& e : kNetworks) {
    if (e.*field == value) return e.network;
  }
  return std::nullopt;
}

// One declared option. `name` is the internal name values are looked up by.
struct OptionDecl {
  std::string_view flag;  // "--db-dir", or "-v"
  std::string_view name;
  bool takes_value;
  std::string_view parser_default;  // shown in the help listing; "" = none
  std::string help;
};

// Built from the network table, so a new row shows up in the help text by itself.
std::string network_help() {
  std::string names;
  for (const auto& e : kNetworks) {
    if (!names.empty()) names += ", ";
    names += e.cli_name;
  }
  return fmt::format("Select network type ({})", names);
}

// The table is built on the first call and lives until the process ends, so pointers and
// references to its entries may be kept. A new option needs a row here and a read of its internal
// name in parse_args; parsing and help then follow from the row.
const std::vector<OptionDecl>& options() {
  static const std::vector<OptionDecl> kOptions = {
      {"-v", "verbosity", false, "", "Increase logging verbosity"},
      {"--timestamp", "timestamp", false, "", "Prepend log lines with a timestamp"},
      {"--db-dir", "db_dir", true, "", "Directory to store index database (default: ./db/)"},
      {"--daemon-dir", "daemon_dir", true, "", "Data directory of Bitcoind (default: ~/.bitcoin/)"},
      {"--blocks-dir", "blocks_dir", true, "",
       "Analogous to bitcoind's -blocksdir option, this specifies the directory containing the "
       "raw blocks files (blk*.dat) (default: ~/.bitcoin/blocks/)"},
      {"--cookie", "cookie", true, "",
       "JSONRPC authentication cookie ('USER:PASSWORD', default: read from ~/.bitcoin/.cookie)"},
      {"--network", "network", true, "", network_help()},
      {"--electrum-rpc-addr", "electrum_rpc_addr", true, "",
       "Electrum server JSONRPC 'addr:port' to listen on (default: '127.0.0.1:50001' for "
       "mainnet, '127.0.0.1:60001' for testnet3, '127.0.0.1:40001' for testnet4 and "
       "'127.0.0.1:60401' for regtest)"},
      {"--http-addr", "http_addr", true, "",
       "HTTP server 'addr:port' to listen on (default: '127.0.0.1:3000' for mainnet, "
       "'127.0.0.1:3001' for testnet3 and '127.0.0.1:3004' for testnet4 and '127.0.0.1:3002' "
       "for regtest)"},
      {"--daemon-rpc-addr", "daemon_rpc_addr", true, "",
       "Bitcoin daemon JSONRPC 'addr:port' to connect (default: 127.0.0.1:8332 for mainnet, "
       "127.0.0.1:18332 for testnet3 and 127.0.0.1:48332 for testnet4 and 127.0.0.1:18443 for "
       "regtest)"},
      {"--daemon-parallelism", "daemon_parallelism", true, "4",
       "Number of JSONRPC requests to send in parallel"},
      {"--monitoring-addr", "monitoring_addr", true, "",
       "Prometheus monitoring 'addr:port' to listen on (default: 127.0.0.1:4224 for mainnet, "
       "127.0.0.1:14224 for testnet3 and 127.0.0.1:44224 for testnet4 and 127.0.0.1:24224 for "
       "regtest)"},
      {"--jsonrpc-import", "jsonrpc_import", false, "",
       "Use JSONRPC instead of directly importing blk*.dat files. Useful for remote full node or "
       "low memory system"},
      {"--lightmode", "light_mode", false, "", "Enable light mode for reduced storage"},
      {"--address-search", "address_search", false, "", "Enable prefix address search"},
      {"--index-unspendables", "index_unspendables", false, "",
       "Enable indexing of provably unspendable outputs"},
      {"--cors", "cors", true, "", "Origins allowed to make cross-site requests"},
      {"--precache-scripts", "precache_scripts", true, "",
       "Path to file with list of scripts to pre-cache"},
      {"--utxos-limit", "utxos_limit", true, "500",
       "Maximum number of utxos to process per address. Lookups for addresses with more utxos "
       "will fail. Applies to the Electrum and HTTP APIs."},
      {"--electrum-txs-limit", "electrum_txs_limit", true, "500",
       "Maximum number of transactions returned by Electrum history queries. Lookups with more "
       "results will fail."},
      {"--electrum-banner", "electrum_banner", true, "",
       "Welcome banner for the Electrum server, shown in the console to clients."},
      {"--enable-json-rpc-logging", "enable_json_rpc_logging", false, "", "turns on rpc logging"},
      {"--hide-json-rpc-logging-parameters", "hide_json_rpc_logging_parameters", false, "",
       "disables parameter printing in rpc logs"},
      {"--anonymize-json-rpc-logging-source-ip", "anonymize_json_rpc_logging_source_ip", false, "",
       "enables ip anonymization in rpc logs"},
      {"--initial-sync-compaction", "initial_sync_compaction", false, "",
       "Perform compaction during initial sync (slower but less disk space required)"},
      {"--db-block-cache-mb", "db_block_cache_mb", true, "8",
       "RocksDB block cache size in MB per database"},
      {"--db-parallelism", "db_parallelism", true, "2",
       "RocksDB parallelism level. Set to number of CPU cores for optimal performance"},
      {"--db-write-buffer-size-mb", "db_write_buffer_size_mb", true, "256",
       "RocksDB write buffer size in MB per database. RAM usage = size * max_write_buffers(2) * "
       "3_databases"},
      {"--zmq-addr", "zmq_addr", true, "", "Optional zmq socket address of the bitcoind daemon"},
      {"--http-socket-file", "http_socket_file", true, "",
       "HTTP server 'unix socket file' to listen on (default disabled, enabling this disables the "
       "http server)"},
  };
  return kOptions;
}

// Only the full flag matches, so an abbreviation such as --db is unknown. The result is null for
// an unknown flag.
const OptionDecl* find_flag(std::string_view flag) {
  for (const auto& o : options()) {
    if (o.flag == flag) return &o;
  }
  return nullptr;
}

// Meant for names written in this code, not for user input: a name without a row is a fatal fault
// here, while a user's unknown flag is reported through find_flag and an Exit.
const OptionDecl& decl_of(std::string_view name) {
  for (const auto& o : options()) {
    if (o.name == name) return o;
  }
  fatal(fmt::format("undeclared option {}", name));
}

std::string usage_error(std::string_view what) {
  return fmt::format(
      "error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.", what, kBinName);
}

// What the parser collected: values of options that take one, counts of
// switches (-v may repeat; every other option at most once).
struct Matches {
  // The keys are views of the names in the option table, which outlives any Matches. Values are
  // kept as raw text, and checking them is left to parse_args.
  std::map<std::string_view, std::string> values;
  std::map<std::string_view, unsigned> counts;

  // Null means the option was not given, while an option given with an empty value yields a
  // pointer to an empty string. The pointer is into the map and must not outlive this object.
  const std::string* value(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
  bool has(std::string_view name) const { return counts.count(name) != 0; }
  unsigned count(std::string_view name) const {
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
  }
};

// Help and version are requests instead of settings, so they are kept apart from Matches. Help
// wins when both are given, in either order.
enum class Special { None, Help, Version };

// Parses the arguments; an Exit for usage errors.
std::variant<Matches, Exit> parse_matches(const std::vector<std::string>& args, Special& special) {
  // A help or version request is only noted and the scan goes on. A usage error anywhere in the
  // arguments therefore wins over it: "--help --bogus" reports the unknown flag.
  Matches m;
  auto add = [&](const OptionDecl& o, std::optional<std::string> value) -> std::optional<Exit> {
    // The first use of a name creates its count at 0, so a nonzero count means a repeat. Switches
    // and options with values are both counted, which lets the once-only rule cover both.
    unsigned& n = m.counts[o.name];
    if (n != 0 && o.name != "verbosity") {
      return Exit{1, false,
                  usage_error(fmt::format("the option '{}' was given more than once", o.flag))};
    }
    ++n;
    if (value) m.values[o.name] = std::move(*value);
    return std::nullopt;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      special = Special::Help;
      continue;
    }
    if (arg == "--version" || arg == "-V") {
      // The test keeps an earlier help request from being replaced by a later version request.
      if (special == Special::None) special = Special::Version;
      continue;
    }
    // Neither a bare "--" nor a bare "-" is long enough for the two option branches, so both end
    // as unexpected arguments, as does an empty string. There is no end-of-options marker.
    if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-') {
      std::string_view flag = arg;
      std::optional<std::string> inline_value;
      // The split is at the first equals sign, so the value may contain more of them:
      // "--cookie=a:b=c" gives the value "a:b=c". With "--cors=" the value is present but empty,
      // and the next argument is not consumed.
      if (auto eq = flag.find('='); eq != std::string_view::npos) {
        inline_value = std::string(flag.substr(eq + 1));
        flag = flag.substr(0, eq);
      }
      const OptionDecl* o = find_flag(flag);
      if (o == nullptr || o->flag == "-v") {
        return Exit{1, false, usage_error(fmt::format("unexpected argument '{}'", flag))};
      }
      if (!o->takes_value) {
        // Tests for the presence of a value and not its content, so even "--timestamp=" is
        // refused.
        if (inline_value) {
          return Exit{1, false,
                      usage_error(fmt::format("the switch '{}' takes no value", o->flag))};
        }
        if (auto e = add(*o, std::nullopt)) return *e;
        continue;
      }
      if (!inline_value) {
        // The next argument is the value even when it begins with '-',
        // so that "--utxos-limit -1" is an invalid number, not a usage error.
        if (i + 1 >= args.size()) {
          return Exit{1, false,
                      usage_error(fmt::format("the option '{} <{}>' needs a value", o->flag,
                                              o->name))};
        }
        // Advancing i consumes the value, so the loop does not read it again as an option.
        // hide_cookie_argument has to skip in the same way.
        inline_value = args[++i];
      }
      if (auto e = add(*o, std::move(inline_value))) return *e;
      continue;
    }
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      // Short switches, possibly bundled: -vvv.
      for (size_t k = 1; k < arg.size(); ++k) {
        char c = arg[k];
        if (c == 'v') {
          // Verbosity is exempt from the once-only rule in add, so "-vv" and "-v -v" both count as
          // 2.
          if (auto e = add(*find_flag("-v"), std::nullopt)) return *e;
        } else if (c == 'h') {
          special = Special::Help;
        } else if (c == 'V') {
          if (special == Special::None) special = Special::Version;
        } else {
          return Exit{1, false, usage_error(fmt::format("unexpected argument '-{}'", c))};
        }
      }
      continue;
    }
    return Exit{1, false, usage_error(fmt::format("unexpected argument '{}'", arg))};
  }
  return m;
}

// Accepts decimal digits with at most one leading plus sign. An empty text, a lone "+", a minus
// sign, a space or a number above 64 bits gives nothing; leading zeros are allowed, so "007" is 7.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since the product could wrap unnoticed. With v at
    // 1844674407370955161, a next digit 5 just reaches UINT64_MAX and passes, while a 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// For values of the wrong form. It names the option from its table row, so the message shows the
// flag as the user types it.
Exit invalid_value(const OptionDecl& o, std::string_view value) {
  return Exit{1, false,
              fmt::format("error: invalid value for '{} <{}>': The argument '{}' isn't a valid "
                          "value\n\nFor more information, try '--help'.",
                          o.flag, o.name, value)};
}

// The option's value (or its parser default) as a u64.
std::variant<uint64_t, Exit> number(const Matches& m, std::string_view name) {
  // The default goes through the same parser as a given value. An option read here therefore needs
  // a numeric parser_default in its row, or leaving it out would be reported as an invalid value.
  const OptionDecl& o = decl_of(name);
  const std::string* given = m.value(name);
  std::string_view text = given ? std::string_view(*given) : o.parser_default;
  auto v = parse_u64(text);
  if (!v) return invalid_value(o, text);
  return *v;
}

// A size in MiB whose byte count must fit in 64 bits: the store shifts it
// left by 20, and a wrapped size would silently configure a tiny cache.
std::variant<uint64_t, Exit> mebibytes(const Matches& m, std::string_view name) {
  auto v = number(m, name);
  // The largest size accepted is 17592186044415; one more, shifted left by 20, would be 2^64 and
  // wrap to 0. If number has already failed, get_if yields null and its Exit is passed on
  // unchanged.
  if (auto* n = std::get_if<uint64_t>(&v); n && *n > (UINT64_MAX >> 20)) {
    const OptionDecl& o = decl_of(name);
    return Exit{1, false,
                fmt::format("error: invalid value for '{} <{}>': {} MB does not fit in 64 bits "
                            "when counted in bytes",
                            o.flag, o.name, *n)};
  }
  return v;
}

// A HOME that is unset or empty falls through to the user database, looked up by the real user id.
// The environment comes in as a function, so a caller can supply its own values.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and reports that through a null result,
  // so both are tested. The strings in pw point into buf, so the directory is copied into a path
  // before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::string quote_path(const std::filesystem::path& p) { return debug_quote(p.string()); }

std::string_view level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Error: return "Error";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Info: return "Info";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Trace: return "Trace";
  }
  return "Error";
}

// Prints an optional as None or Some(...). The show function is called only when there is a value,
// so it need not handle absence.
template <class T, class F>
std::string optional_debug(const std::optional<T>& v, F&& show) {
  if (!v) return "None";
  return fmt::format("Some({})", show(*v));
}

// Overwrites the --cookie value in the process's own argument memory, which
// other local users can read (ps, /proc/<pid>/cmdline). Scans like the
// parser, so that only the text the parser took as the cookie is touched.
void hide_cookie_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Only long options can take a value, so short switches are passed over without looking at the
    // next argument.
    if (arg.size() <= 2 || arg.substr(0, 2) != "--") continue;
    auto eq = arg.find('=');
    std::string_view flag = arg.substr(0, eq);
    const OptionDecl* o = find_flag(flag);
    if (o == nullptr || !o->takes_value) continue;
    char* value = nullptr;
    if (eq != std::string_view::npos) {
      value = argv[i] + eq + 1;
    } else if (i + 1 < argc) {
      // Skips the value of every option that takes one, not just the cookie's. In
      // "--electrum-banner --cookie=a:b" the second argument is the banner's text and must not be
      // taken for a cookie.
      value = argv[++i];
    }
    // Overwrites in place at the same length, so the terminating null stays where it was and the
    // neighbouring arguments are untouched.
    if (value != nullptr && o->name == "cookie") std::memset(value, '*', std::strlen(value));
  }
}

}  // namespace

std::string_view network_debug_name(Network n) { return entry(n).debug_name; }
std::string_view network_cli_name(Network n) { return entry(n).cli_name; }
std::string_view network_node_chain(Network n) { return entry(n).node_chain; }

// The node's names differ from the command-line names for two networks: "main" and "test" are
// found here, while "mainnet" and "testnet" are found only by network_from_cli_name.
std::optional<Network> network_from_node_chain(std::string_view chain) {
  return find_network(&NetworkEntry::node_chain, chain);
}
std::optional<Network> network_from_cli_name(std::string_view name) {
  return find_network(&NetworkEntry::cli_name, name);
}

// The reference points into the constant table and stays valid for the whole run.
const NetworkParams& network_params(Network n) { return entry(n).params; }

// Reads the file anew on each call and caches nothing, so a cookie that the node rewrote at its
// restart is picked up by the next call. The content is returned exactly as read, without
// trimming, and an empty file is not an error.
Result<std::string> CookieFile::get() const {
  std::filesystem::path path = daemon_dir_ / ".cookie";
  auto fail = [&](int err) {
    return Error(ErrorKind::connection(fmt::format("failed to read cookie from {}", quote_path(path))),
                 Error::foreign(std::system_category().message(err)));
  };
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is passed as an argument, so its value is taken before the formatting inside fail could
  // change it.
  if (!fd.valid()) return fail(errno);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// A cookie from the command line takes precedence, and then the file is never read. The file
// getter gets daemon_dir with the network's subdirectory already appended by parse_args.
std::shared_ptr<const CookieGetter> Config::cookie_getter() const {
  if (cookie) return std::make_shared<StaticCookie>(*cookie);
  return std::make_shared<CookieFile>(daemon_dir);
}

// An address literal returns at once without asking the resolver. Anything else is split at its
// last colon and looked up, which can block on the network. Each failure gives the same message
// with the role in it, so the user learns which address is wrong but not the cause.
Result<util::SocketAddr> str_to_socketaddr(std::string_view text, std::string_view role) {
  if (auto lit = util::SocketAddr::parse_literal(text)) return *lit;
  auto fail = [&] { return Error(fmt::format("unable to resolve {} address", role)); };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail();
  std::string host(text.substr(0, colon));
  // parse_u64 takes the one leading plus sign allowed.
  auto port = parse_u64(text.substr(colon + 1));
  // The range must be checked here, because the later cast to 16 bits would turn 65537 into port
  // 1.
  if (!port || *port > 65535) return fail();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return fail();
  std::optional<util::SocketAddr> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      last = util::SocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
    }
  }
  freeaddrinfo(res);
  if (!last) return fail();
  // The resolver leaves the port at 0; put the requested one in.
  sockaddr_storage ss{};
  // The copy gives a writable buffer that is large enough and suitably aligned for both address
  // families. The port is at a different type's field in each, and must be in network byte order.
  std::memcpy(&ss, last->sockaddr_ptr(), last->sockaddr_len());
  if (ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(*port));
  } else {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(*port));
  }
  return util::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), last->sockaddr_len());
}

// The entries come from the option table in its order. Help and version have no rows there,
// because the parser handles them itself, so their lines are added by hand at the end.
std::string help_text() {
  std::string out = fmt::format("{} {}\n\nUsage: {} [OPTIONS]\n\nOptions:\n", kAppName, kVersion,
                                kBinName);
  for (const auto& o : options()) {
    std::string head = o.flag == "-v" ? "  -v" : fmt::format("      {}", o.flag);
    if (o.takes_value) head += fmt::format(" <{}>", o.name);
    out += head + "\n";
    out += fmt::format("          {}", o.help);
    if (!o.parser_default.empty()) out += fmt::format(" [default: {}]", o.parser_default);
    out += "\n";
  }
  out += "  -h, --help\n          Print help\n";
  out += "  -V, --version\n          Print version\n";
  return out;
}

// The numbered steps decide which error is reported when several values are wrong: a bad address
// is reported before a bad number, for example. Nothing is printed here; every outcome other than
// a Config comes back as an Exit.
std::variant<Config, Exit> parse_args(const std::vector<std::string>& args, const EnvLookup& env) {
  // 1. The command line itself.
  Special special = Special::None;
  auto parsed = parse_matches(args, special);
  if (auto* e = std::get_if<Exit>(&parsed)) return *e;
  // Comes before any value is checked, so "--network nowhere --help" still prints the help.
  if (special == Special::Help) return Exit{0, true, help_text()};
  if (special == Special::Version) return Exit{0, true, fmt::format("{} {}", kAppName, kVersion)};
  const Matches& m = std::get<Matches>(parsed);

  Config c;
  // 2. Network.
  std::string net_name = m.value("network") ? *m.value("network") : "mainnet";
  auto net = network_from_cli_name(net_name);
  if (!net) return Exit{1, false, fmt::format("unsupported Bitcoin network: {}", debug_quote(net_name))};
  c.network_type = *net;
  const NetworkParams& params = network_params(*net);
  // The network name is appended to a given --db-dir as well, so the networks never share a
  // database directory: "--db-dir /data --network signet" gives /data/signet.
  c.db_path = std::filesystem::path(m.value("db_dir") ? *m.value("db_dir") : "./db") / net_name;

  // 3. Addresses, in this order.
  auto resolve = [&](std::string_view name, uint16_t port, std::string_view role,
                     util::SocketAddr& out) -> std::optional<Exit> {
    // Without the option the address is the loopback address with the network's default port, so a
    // server listens beyond the local machine only when told to.
    std::string text = m.value(name) ? *m.value(name) : fmt::format("127.0.0.1:{}", port);
    auto r = str_to_socketaddr(text, role);
    if (!r) return Exit{1, false, r.error().display()};
    out = *r;
    return std::nullopt;
  };
  if (auto e = resolve("daemon_rpc_addr", params.daemon_rpc_port, "Bitcoin RPC", c.daemon_rpc_addr)) return *e;
  if (auto e = resolve("electrum_rpc_addr", params.electrum_port, "Electrum RPC", c.electrum_rpc_addr)) return *e;
  if (auto e = resolve("http_addr", params.http_port, "HTTP Server", c.http_addr)) return *e;
  // There is no default for this one: without the option zmq_addr is left unset.
  if (const std::string* z = m.value("zmq_addr")) {
    auto r = str_to_socketaddr(*z, "ZMQ addr");
    if (!r) return Exit{1, false, r.error().display()};
    c.zmq_addr = *r;
  }
  // The path is only stored. The HTTP address has been resolved by now in any case, so a bad
  // --http-addr fails even when a socket file is given.
  if (const std::string* f = m.value("http_socket_file")) c.http_socket_file = std::filesystem::path(*f);
  if (auto e = resolve("monitoring_addr", params.monitoring_port, "Prometheus monitoring", c.monitoring_addr)) return *e;

  // 4. The node's directories.
  if (const std::string* d = m.value("daemon_dir")) {
    c.daemon_dir = *d;
  } else {
    auto home = home_dir(env);
    // The home directory is needed only for the default path, so a missing one is no error when
    // --daemon-dir is given.
    if (!home) return Exit{1, false, "no homedir"};
    c.daemon_dir = *home / ".bitcoin";
  }
  // The subdirectory is added to a given --daemon-dir too: "/node" becomes "/node/signet" on
  // signet, and both the cookie file and the default blocks directory are then looked for below
  // it. A given --blocks-dir is used unchanged.
  if (!params.daemon_subdir.empty()) c.daemon_dir /= std::string(params.daemon_subdir);
  c.blocks_dir = m.value("blocks_dir") ? std::filesystem::path(*m.value("blocks_dir"))
                                       : c.daemon_dir / "blocks";

  // 5. Credentials and banner.
  if (const std::string* k = m.value("cookie")) c.cookie = *k;
  c.electrum_banner = m.value("electrum_banner")
                          ? *m.value("electrum_banner")
                          : fmt::format("Welcome to quarvex-vantaro {}", kVersion);

  // 6. Logging.
  unsigned v = m.count("verbosity");
  // Counts 0 to 3 are cast directly, so the numbering of the LogLevel enumerators sets their
  // meaning. The cap keeps larger counts, such as 6 from "-vvvvvv", from becoming a value outside
  // the enum.
  c.log.level = v >= 4 ? LogLevel::Trace : static_cast<LogLevel>(v);
  c.log.timestamp = m.has("timestamp");

  // 7. Numbers.
  for (auto [name, field] : {std::pair{"daemon_parallelism", &c.daemon_parallelism},
                             std::pair{"utxos_limit", &c.utxos_limit},
                             std::pair{"electrum_txs_limit", &c.electrum_txs_limit}}) {
    // The loop writes through pointers to the fields of c, so the three fields must share one
    // type. A value is stored only after the Exit case has been ruled out. Zero is accepted.
    auto n = number(m, name);
    if (auto* e = std::get_if<Exit>(&n)) return *e;
    *field = std::get<uint64_t>(n);
  }

  // 8. The event-log switches.
  c.rpc_logging.enabled = m.has("enable_json_rpc_logging");
  c.rpc_logging.hide_params = m.has("hide_json_rpc_logging_parameters");
  c.rpc_logging.anonymize_ip = m.has("anonymize_json_rpc_logging_source_ip");
  // The two modifiers only shape the RPC log, so giving either without the main switch is an error
  // and not silently ignored.
  if (!c.rpc_logging.enabled && (c.rpc_logging.hide_params || c.rpc_logging.anonymize_ip)) {
    return Exit{1, false,
                "Flags '--hide-json-rpc-logging-parameters' or "
                "'--anonymize-json-rpc-logging-source-ip' require '--enable-json-rpc-logging'."};
  }

  // 9. Switches and texts.
  c.jsonrpc_import = m.has("jsonrpc_import");
  c.light_mode = m.has("light_mode");
  c.address_search = m.has("address_search");
  c.index_unspendables = m.has("index_unspendables");
  if (const std::string* s = m.value("cors")) c.cors = *s;
  // Only the path is kept, so a missing or unreadable file is not noticed at this point.
  if (const std::string* s = m.value("precache_scripts")) c.precache_scripts = *s;
  c.initial_sync_compaction = m.has("initial_sync_compaction");

  // 10. Database tuning.
  {
    // The two sizes go through mebibytes because they are later counted in bytes; db_parallelism
    // below is a plain count and needs only number.
    auto n = mebibytes(m, "db_block_cache_mb");
    if (auto* e = std::get_if<Exit>(&n)) return *e;
    c.db_block_cache_mb = std::get<uint64_t>(n);
  }
  {
    auto n = number(m, "db_parallelism");
    if (auto* e = std::get_if<Exit>(&n)) return *e;
    c.db_parallelism = std::get<uint64_t>(n);
  }
  {
    auto n = mebibytes(m, "db_write_buffer_size_mb");
    if (auto* e = std::get_if<Exit>(&n)) return *e;
    c.db_write_buffer_size_mb = std::get<uint64_t>(n);
  }
  return c;
}

// Writes all settings on one line. The list is kept by hand, so a new Config field has to be added
// here to be seen, and a secret one must be reduced to its presence, as the cookie is.
std::string Config::to_debug_string() const {
  auto quoted = [](const auto& s) { return debug_quote(std::string_view(s)); };
  auto addr = [](const util::SocketAddr& a) { return a.to_string(); };
  std::string out = "Config { ";
  // Only the level and the timestamp come from the settings; the other words are fixed text.
  // Doubled braces are how fmt prints a single one.
  out += fmt::format(
      "log: LogSettings {{ level: {}, timestamp: {}, color: Auto, show_level: true, "
      "show_module_names: false, quiet: false }}",
      level_name(log.level), log.timestamp ? "Millisecond" : "Off");
  out += fmt::format(", network_type: {}", network_debug_name(network_type));
  out += fmt::format(", db_path: {}", quote_path(db_path));
  out += fmt::format(", daemon_dir: {}", quote_path(daemon_dir));
  out += fmt::format(", blocks_dir: {}", quote_path(blocks_dir));
  out += fmt::format(", daemon_rpc_addr: {}", addr(daemon_rpc_addr));
  out += fmt::format(", daemon_parallelism: {}", daemon_parallelism);
  // The credentials never appear in clear, only whether they were given.
  out += fmt::format(", cookie: {}", cookie ? "Some(<redacted>)" : "None");
  out += fmt::format(", electrum_rpc_addr: {}", addr(electrum_rpc_addr));
  out += fmt::format(", http_addr: {}", addr(http_addr));
  out += fmt::format(", http_socket_file: {}", optional_debug(http_socket_file, quote_path));
  out += fmt::format(", monitoring_addr: {}", addr(monitoring_addr));
  out += fmt::format(", jsonrpc_import: {}", jsonrpc_import);
  out += fmt::format(", light_mode: {}", light_mode);
  out += fmt::format(", address_search: {}", address_search);
  out += fmt::format(", index_unspendables: {}", index_unspendables);
  out += fmt::format(", cors: {}", optional_debug(cors, quoted));
  out += fmt::format(", precache_scripts: {}", optional_debug(precache_scripts, quoted));
  out += fmt::format(", utxos_limit: {}", utxos_limit);
  out += fmt::format(", electrum_txs_limit: {}", electrum_txs_limit);
  out += fmt::format(", electrum_banner: {}", quoted(electrum_banner));
  out += fmt::format(
      ", rpc_logging: RpcLogging {{ enabled: {}, hide_params: {}, anonymize_ip: {} }}",
      rpc_logging.enabled, rpc_logging.hide_params, rpc_logging.anonymize_ip);
  out += fmt::format(", zmq_addr: {}", optional_debug(zmq_addr, addr));
  out += fmt::format(", initial_sync_compaction: {}", initial_sync_compaction);
  out += fmt::format(", db_block_cache_mb: {}", db_block_cache_mb);
  out += fmt::format(", db_parallelism: {}", db_parallelism);
  out += fmt::format(", db_write_buffer_size_mb: {}", db_write_buffer_size_mb);
  out += " }";
  return out;
}

// The order matters: the arguments are copied first, so masking the originals afterwards cannot
// damage the parsed cookie. The logger is installed once its settings are known.
std::shared_ptr<const Config> Config::from_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto env = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the
    // temporary string. A variable that is set but empty is passed on as an empty string.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  auto result = parse_args(args, env);
  if (auto* e = std::get_if<Exit>(&result)) {
    // Help and version go to standard output with status 0, errors to standard error with status
    // 1.
    std::FILE* stream = e->to_stdout ? stdout : stderr;
    std::fprintf(stream, "%s\n", e->text.c_str());
    // This call must not return, since std::get below would throw when the result holds an Exit.
    util::exit_process(e->status);
  }
  auto config = std::make_shared<const Config>(std::move(std::get<Config>(result)));
  hide_cookie_argument(argc, argv);
  util::log::install_logger(config->log);
  // The configuration goes straight to standard error: it is no log line.
  std::fprintf(stderr, "%s\n", config->to_debug_string().c_str());
  std::fflush(stderr);
  return config;
}

}  // namespace quarvex::config
