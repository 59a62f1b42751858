/*
 * Checks how a command line and an environment lookup become either a Config or an Exit with a
 * status and a text, and how the parts of a Config then behave. The lookup is passed in, so tests
 * choose the HOME that parse_args sees, and two helpers unwrap the result for the side a test
 * expects. Further tests cover address parsing, the cookie read from a string or a file, and the
 * log line format. Some results depend on the machine's resolver or user database, and those tests
 * compare with the system's own answer or accept either outcome.
 */
#include "config.h"

#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "util/log.h"

namespace quarvex::config {
namespace {

using ::testing::HasSubstr;

// Answers for HOME alone and reports every other name as unset, so the real environment does not
// reach the parser through it. The string is captured by value because the lookup outlives this
// call.
EnvLookup env_with_home(std::string home) {
  return [home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };
}

// An unexpected exit is recorded with its text and a default Config is returned, so the caller
// runs on and may report further mismatches that only follow from the first. The arguments do not
// include a program name.
Config parse_ok(std::vector<std::string> args, const std::string& home = "/home/u") {
  auto r = parse_args(args, env_with_home(home));
  if (auto* e = std::get_if<Exit>(&r)) {
    ADD_FAILURE() << "unexpected exit " << e->status << ": " << e->text;
    return Config{};
  }
  return std::get<Config>(r);
}

// The counterpart of parse_ok for command lines that must stop: a successful parse is the failure
// here.
Exit parse_exit(std::vector<std::string> args) {
  auto r = parse_args(args, env_with_home("/home/u"));
  if (auto* e = std::get_if<Exit>(&r)) return *e;
  ADD_FAILURE() << "expected an exit";
  return Exit{};
}

struct NetworkCase {
  std::string name;
  Network network;
  std::string debug_name;
  uint16_t rpc, electrum, http, monitoring;
  std::string daemon_dir;
};

TEST(ConfigTest, DefaultsOfEachNetwork) {
  // Mainnet uses the daemon directory itself, while the other networks add a subdirectory. For
  // testnet that is testnet3, although the option and the database directory say testnet.
  const NetworkCase cases[] = {
      {"mainnet", Network::Bitcoin, "Bitcoin", 8332, 50001, 3000, 4224, "/home/u/.bitcoin"},
      {"testnet", Network::Testnet, "Testnet", 18332, 60001, 3001, 14224, "/home/u/.bitcoin/testnet3"},
      {"testnet4", Network::Testnet4, "Testnet4", 48332, 40001, 3004, 44224, "/home/u/.bitcoin/testnet4"},
      {"regtest", Network::Regtest, "Regtest", 18443, 60401, 3002, 24224, "/home/u/.bitcoin/regtest"},
      {"signet", Network::Signet, "Signet", 38332, 60601, 3003, 54224, "/home/u/.bitcoin/signet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = parse_ok({"--network", c.name});
    EXPECT_EQ(cfg.network_type, c.network);
    // The database path ends in the name given to the option, for mainnet too, so databases of
    // different networks never share a directory.
    EXPECT_EQ(cfg.db_path, std::filesystem::path("./db") / c.name);
    EXPECT_EQ(cfg.daemon_dir, c.daemon_dir);
    EXPECT_EQ(cfg.blocks_dir, c.daemon_dir + "/blocks");
    EXPECT_EQ(cfg.daemon_rpc_addr.to_string(), fmt::format("127.0.0.1:{}", c.rpc));
    EXPECT_EQ(cfg.electrum_rpc_addr.to_string(), fmt::format("127.0.0.1:{}", c.electrum));
    EXPECT_EQ(cfg.http_addr.to_string(), fmt::format("127.0.0.1:{}", c.http));
    EXPECT_EQ(cfg.monitoring_addr.to_string(), fmt::format("127.0.0.1:{}", c.monitoring));
    EXPECT_EQ(network_debug_name(cfg.network_type), c.debug_name);
  }
  // Mainnet is also what no arguments at all give, with the other defaults.
  Config cfg = parse_ok({});
  EXPECT_EQ(cfg.network_type, Network::Bitcoin);
  EXPECT_EQ(cfg.db_path, "./db/mainnet");
  EXPECT_EQ(cfg.daemon_parallelism, 4u);
  EXPECT_EQ(cfg.utxos_limit, 500u);
  EXPECT_EQ(cfg.electrum_txs_limit, 500u);
  EXPECT_EQ(cfg.db_block_cache_mb, 8u);
  EXPECT_EQ(cfg.db_parallelism, 2u);
  EXPECT_EQ(cfg.db_write_buffer_size_mb, 256u);
  EXPECT_FALSE(cfg.zmq_addr);
  EXPECT_FALSE(cfg.cookie);
  // Without -v only errors are shown; one, two and three switches give Warn, Info and Debug.
  EXPECT_EQ(cfg.log.level, LogLevel::Error);
  EXPECT_FALSE(cfg.log.timestamp);
  EXPECT_EQ(cfg.electrum_banner, "Welcome to quarvex-vantaro 0.4.1");
}

TEST(ConfigTest, DirectoriesAndValues) {
  // The subdirectory is added although --network comes after --daemon-dir, so the order of the two
  // options does not matter.
  Config a = parse_ok({"--daemon-dir", "/x", "--network", "regtest"});
  EXPECT_EQ(a.daemon_dir, "/x/regtest");
  EXPECT_EQ(a.blocks_dir, "/x/regtest/blocks");
  // An explicit blocks directory is taken as it stands, without the network's subdirectory.
  Config b = parse_ok({"--daemon-dir", "/x", "--network", "regtest", "--blocks-dir", "/b"});
  EXPECT_EQ(b.blocks_dir, "/b");
  // A value may be joined with an equals sign or follow as the next argument. Unlike the blocks
  // directory, --db-dir still gets the network name appended.
  Config c = parse_ok({"--daemon-dir=/data/node", "--network=testnet", "--db-dir", "/d"});
  EXPECT_EQ(c.daemon_dir, "/data/node/testnet3");
  EXPECT_EQ(c.db_path, "/d/testnet");
  Config d = parse_ok({"--daemon-dir", "/m"});  // mainnet appends nothing
  EXPECT_EQ(d.daemon_dir, "/m");

  Config e = parse_ok({"--utxos-limit", "+7", "--electrum-txs-limit=0", "--daemon-parallelism",
                       "18446744073709551615", "-vv", "--timestamp", "--electrum-banner", "-hi-",
                       "--enable-json-rpc-logging", "--anonymize-json-rpc-logging-source-ip",
                       "--zmq-addr", "127.0.0.1:28332", "--http-socket-file", "/tmp/s.sock",
                       "--lightmode", "--cors", "*"});
  // A single leading plus is allowed in a number.
  EXPECT_EQ(e.utxos_limit, 7u);
  EXPECT_EQ(e.electrum_txs_limit, 0u);
  // The argument is 2^64 - 1, the largest value that fits.
  EXPECT_EQ(e.daemon_parallelism, UINT64_MAX);
  EXPECT_EQ(e.log.level, LogLevel::Info);
  EXPECT_TRUE(e.log.timestamp);
  // The argument after an option that needs a value is its value, even when it starts with a dash.
  EXPECT_EQ(e.electrum_banner, "-hi-");
  EXPECT_TRUE(e.rpc_logging.enabled);
  // Switching logging on does not hide the parameters; that takes its own switch.
  EXPECT_FALSE(e.rpc_logging.hide_params);
  EXPECT_TRUE(e.rpc_logging.anonymize_ip);
  ASSERT_TRUE(e.zmq_addr);
  EXPECT_EQ(e.zmq_addr->to_string(), "127.0.0.1:28332");
  EXPECT_EQ(e.http_socket_file, std::filesystem::path("/tmp/s.sock"));
  EXPECT_TRUE(e.light_mode);
  EXPECT_EQ(e.cors, "*");

  // Surplus switches are no error: the level stays at Trace.
  EXPECT_EQ(parse_ok({"-vvvvvv"}).log.level, LogLevel::Trace);
  // Separate switches add up like joined ones, so -v is exempt from the rule that an option may be
  // given only once.
  EXPECT_EQ(parse_ok({"-v", "-v", "-v"}).log.level, LogLevel::Debug);
  EXPECT_EQ(parse_ok({"-v"}).log.level, LogLevel::Warn);
}

struct BadCase {
  std::vector<std::string> args;
  int status;
  std::string text;  // a substring of the message
};

TEST(ConfigTest, BadCommandLines) {
  // Numbers are taken strictly: no sign but one plus, no spaces, no exponent, and 2^64 is refused
  // as one too large. Sizes in MB must also fit once turned into bytes: 17592186044416 is 2^44,
  // and times 2^20 that is 2^64, just past the limit. Network names are case-sensitive, and the
  // directory name testnet3 is not accepted. The rows with two errors pin the order of the checks:
  // network, then addresses in their own order, with numbers before the logging switches.
  const BadCase cases[] = {
      {{"--no-such-option"}, 1, "unexpected argument '--no-such-option'"},
      {{"--db-dir"}, 1, "needs a value"},
      {{"--lightmode=1"}, 1, "the switch '--lightmode' takes no value"},
      {{"--db-dir", "a", "--db-dir", "b"}, 1, "'--db-dir' was given more than once"},
      {{"--lightmode", "--lightmode"}, 1, "more than once"},
      {{"stray"}, 1, "unexpected argument 'stray'"},
      {{"-x"}, 1, "unexpected argument '-x'"},
      {{"--utxos-limit", "-1"}, 1, "The argument '-1' isn't a valid value"},
      {{"--utxos-limit", "1e3"}, 1, "The argument '1e3' isn't a valid value"},
      {{"--utxos-limit="}, 1, "The argument '' isn't a valid value"},
      {{"--electrum-txs-limit", " 5"}, 1, "The argument ' 5' isn't a valid value"},
      {{"--daemon-parallelism", "18446744073709551616"}, 1,
       "The argument '18446744073709551616' isn't a valid value"},
      {{"--db-parallelism", "+"}, 1, "The argument '+' isn't a valid value"},
      {{"--network", "Testnet"}, 1, "unsupported Bitcoin network: \"Testnet\""},
      {{"--network", "testnet3"}, 1, "unsupported Bitcoin network: \"testnet3\""},
      {{"--anonymize-json-rpc-logging-source-ip"}, 1,
       "Flags '--hide-json-rpc-logging-parameters' or '--anonymize-json-rpc-logging-source-ip' "
       "require '--enable-json-rpc-logging'."},
      {{"--hide-json-rpc-logging-parameters"}, 1, "require '--enable-json-rpc-logging'."},
      {{"--http-addr", "3000"}, 1, "unable to resolve HTTP Server address"},
      {{"--daemon-rpc-addr", "127.0.0.1:65536"}, 1, "unable to resolve Bitcoin RPC address"},
      {{"--electrum-rpc-addr", "[::1]"}, 1, "unable to resolve Electrum RPC address"},
      {{"--zmq-addr", "nowhere"}, 1, "unable to resolve ZMQ addr address"},
      {{"--monitoring-addr", "1.2.3.4:x"}, 1, "unable to resolve Prometheus monitoring address"},
      // The first failure in the order of the checks is the one shown.
      {{"--network", "foo", "--utxos-limit", "x"}, 1, "unsupported Bitcoin network: \"foo\""},
      {{"--monitoring-addr", "x", "--http-addr", "y"}, 1, "unable to resolve HTTP Server address"},
      {{"--utxos-limit", "x", "--anonymize-json-rpc-logging-source-ip"}, 1,
       "The argument 'x' isn't a valid value"},
      {{"--db-block-cache-mb", "17592186044416"}, 1, "does not fit in 64 bits"},
      {{"--db-write-buffer-size-mb", "18446744073709551615"}, 1, "does not fit in 64 bits"},
      {{"--help"}, 0, "--electrum-txs-limit <electrum_txs_limit>"},
      {{"-h"}, 0, "Usage: quarvex"},
      {{"--version"}, 0, "Quarvex 0.4.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Exit e = parse_exit(c.args);
    EXPECT_EQ(e.status, c.status);
    // Help and version are answers, with status 0 and standard output; every error has status 1
    // and must not go there.
    EXPECT_EQ(e.to_stdout, c.status == 0);
    EXPECT_THAT(e.text, HasSubstr(c.text));
  }
  // The largest size whose byte count still fits is accepted.
  EXPECT_EQ(parse_ok({"--db-block-cache-mb", "17592186044415"}).db_block_cache_mb,
            17592186044415u);
}

TEST(ConfigTest, NoHomeDirectory) {
  // Without HOME the user database decides; with --daemon-dir neither is read.
  auto no_home = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto r = parse_args({"--daemon-dir", "/n"}, no_home);
  // A home directory is needed only for the default daemon directory, so its absence does no harm
  // when that option is given.
  ASSERT_TRUE(std::holds_alternative<Config>(r));
  // HOME is set here but empty, which must count as unset. Taken literally it would give the
  // relative path .bitcoin.
  auto empty_home = [](std::string_view) -> std::optional<std::string> { return std::string(); };
  auto r2 = parse_args({}, empty_home);
  // Whether the user database knows a home depends on the machine running the test, so both
  // outcomes are accepted and each is checked in its own way.
  if (auto* cfg = std::get_if<Config>(&r2)) {
    // The user database had a home: it must be used, never the empty HOME.
    EXPECT_NE(cfg->daemon_dir, ".bitcoin");
    EXPECT_EQ(cfg->daemon_dir.filename(), ".bitcoin");
  } else {
    EXPECT_EQ(std::get<Exit>(r2).text, "no homedir");
  }
}

TEST(ConfigTest, HelpListsEveryOptionWithItsText) {
  std::string help = help_text();
  const char* flags[] = {
      "-v",
      "--timestamp",
      "--db-dir",
      "--daemon-dir",
      "--blocks-dir",
      "--cookie",
      "--network",
      "--electrum-rpc-addr",
      "--http-addr",
      "--daemon-rpc-addr",
      "--daemon-parallelism",
      "--monitoring-addr",
      "--jsonrpc-import",
      "--lightmode",
      "--address-search",
      "--index-unspendables",
      "--cors",
      "--precache-scripts",
      "--utxos-limit",
      "--electrum-txs-limit",
      "--electrum-banner",
      "--enable-json-rpc-logging",
      "--hide-json-rpc-logging-parameters",
      "--anonymize-json-rpc-logging-source-ip",
      "--initial-sync-compaction",
      "--db-block-cache-mb",
      "--db-parallelism",
      "--db-write-buffer-size-mb",
      "--zmq-addr",
      "--http-socket-file",
  };
  // Each search starts at the previous hit, so an option listed too early is not found and the
  // order is tested along with the presence.
  size_t pos = 0;
  for (const char* f : flags) {
    // The short switch is looked for with its line end, because -v alone would also match inside
    // --version.
    size_t at = help.find(std::string(f) + (std::string(f) == "-v" ? "\n" : ""), pos);
    EXPECT_NE(at, std::string::npos) << f << " missing or out of order";
    // After a miss the position stays put, so one missing option does not make the following ones
    // fail too.
    if (at != std::string::npos) pos = at;
  }
  EXPECT_THAT(help, HasSubstr("Select network type (mainnet, testnet, testnet4, regtest, signet)"));
  EXPECT_THAT(help, HasSubstr("RocksDB write buffer size in MB per database. RAM usage = size * "
                              "max_write_buffers(2) * 3_databases [default: 256]"));
  EXPECT_THAT(help, HasSubstr("Number of JSONRPC requests to send in parallel [default: 4]"));
}

TEST(ConfigTest, PrintedConfigurationRedactsTheCookie) {
  Config cfg = parse_ok({"--cookie", "user:s3cr3t", "--network", "regtest", "--electrum-rpc-addr",
                         "[::1]:50001"});
  // The value itself is kept whole; only the printed form hides it.
  EXPECT_EQ(cfg.cookie, "user:s3cr3t");
  std::string printed = cfg.to_debug_string();
  EXPECT_THAT(printed, Not(HasSubstr("s3cr3t")));
  // The text still tells that a cookie was given, as opposed to None, which helps when reading a
  // logged configuration.
  EXPECT_THAT(printed, HasSubstr("cookie: Some(<redacted>)"));
  EXPECT_THAT(printed, HasSubstr("electrum_rpc_addr: [::1]:50001"));
  EXPECT_THAT(printed, HasSubstr("network_type: Regtest, db_path: \"./db/regtest\""));
  EXPECT_THAT(printed, testing::StartsWith("Config { log: "));
  EXPECT_THAT(printed, testing::EndsWith(" }"));
  EXPECT_THAT(parse_ok({}).to_debug_string(),
              HasSubstr("daemon_parallelism: 4, cookie: None, electrum_rpc_addr:"));
  EXPECT_THAT(parse_ok({}).to_debug_string(),
              HasSubstr("rpc_logging: RpcLogging { enabled: false, hide_params: false, "
                        "anonymize_ip: false }, zmq_addr: None"));
  // With --cookie the getter returns the given string and no cookie file is needed: none exists in
  // this test.
  auto getter = cfg.cookie_getter();
  auto got = getter->get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "user:s3cr3t");
}

TEST(SocketAddrTest, LiteralsAndResolution) {
  struct Case {
    std::string text;
    std::string shown;  // "" = refused
  };
  // One plus before the port is accepted and dropped from the shown form, while a second sign is
  // refused for names as well as for literals. The port is required and ends at 65535. A zone such
  // as %3 stays part of an IPv6 address.
  const Case cases[] = {
      {"127.0.0.1:3000", "127.0.0.1:3000"},
      {"0.0.0.0:+80", "0.0.0.0:80"},
      {"[::1]:50001", "[::1]:50001"},
      {"[fe80::1%3]:1", "[fe80::1%3]:1"},
      {"[::1]:65536", ""},
      {"3000", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:-1", ""},
      {"127.0.0.1:++80", ""},
      {"localhost:++3000", ""},
      {"localhost:+-3000", ""},
      {"nonexistent.invalid:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = str_to_socketaddr(c.text, "HTTP Server");
    if (c.shown.empty()) {
      ASSERT_FALSE(r.ok());
      // The second argument only labels the message; it has no part in the parsing.
      EXPECT_EQ(r.error().display(), "unable to resolve HTTP Server address");
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->to_string(), c.shown);
    }
  }
  auto v6 = str_to_socketaddr("[::1]:1", "x");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->is_ipv6());
}

TEST(SocketAddrTest, NamesTakeTheResolversLastAddress) {
  addrinfo hints{};
  // Either address family may come back, so localhost can give both an IPv4 and an IPv6 address,
  // which is when the choice of the last one matters.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &res), 0);
  util::SocketAddr last;
  // Each entry overwrites the one before, so the last of the list remains.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) last = util::SocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
  // The address is still read after the list is freed, so it must hold its own copy of the bytes.
  freeaddrinfo(res);
  for (const char* text : {"localhost:3000", "localhost:+3000"}) {
    SCOPED_TRACE(text);
    auto r = str_to_socketaddr(text, "HTTP Server");
    ASSERT_TRUE(r.ok());
    // The lookup above was made without a port, so address and port are compared separately.
    EXPECT_EQ(r->ip_string(), last.ip_string());
    EXPECT_EQ(r->port(), 3000);
  }
}

class CookieFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that happen at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("qv-cookie-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::create_directories(dir_);
  }
  // GoogleTest calls this after a failed assertion as well, so the directory does not stay behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(CookieFileTest, ReadsTheFileAnewOnEveryCall) {
  // The getter is created before the file exists and is used for all the direct reads below, so a
  // value remembered from an earlier call would show up as a mismatch.
  CookieFile getter(dir_);
  auto missing = getter.get();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::Tag::Connection));
  EXPECT_EQ(missing.error().display(),
            fmt::format("Connection error: failed to read cookie from \"{}\"", (dir_ / ".cookie").string()));
  // The outer error names the path, and the system's own reason is attached as its cause.
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_THAT(missing.error().cause()->display(), HasSubstr("No such file"));

  // The stream is a temporary: it is closed and flushed at the end of the statement, before the
  // next read.
  std::ofstream(dir_ / ".cookie") << "__cookie__:abc";
  auto first = getter.get();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "__cookie__:abc");
  // A restarted node writes a new cookie; a trailing newline is kept as is.
  std::ofstream(dir_ / ".cookie", std::ios::trunc) << "__cookie__:def\n";
  auto second = getter.get();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "__cookie__:def\n");

  // Without --cookie the configuration reads the file in daemon_dir.
  Config cfg = parse_ok({"--daemon-dir", dir_.string()});
  // No network is given, so mainnet applies and adds no subdirectory. On another network the file
  // would be looked for one level deeper.
  auto via_config = cfg.cookie_getter()->get();
  ASSERT_TRUE(via_config.ok());
  EXPECT_EQ(*via_config, "__cookie__:def\n");
}

TEST(LogFormatTest, LinesShowLevelAndOptionalLocalTimestamp) {
  std::ostringstream out;
  // The sink writes to a string instead of the terminal, and both loggers below share it.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  LogSettings plain;
  plain.level = LogLevel::Info;
  auto logger = util::log::make_logger(plain, sink);
  logger->info("hello {}", 1);
  logger->warn("careful");
  logger->error("bad");
  // Debug is below the Info level set above, so this line must leave no trace in the output.
  logger->debug("hidden");
  EXPECT_EQ(out.str(), "INFO hello 1\nWARN careful\nERROR bad\n");

  // Drops the first logger's lines, since the checks below expect only the two new ones.
  out.str("");
  LogSettings stamped;
  stamped.level = LogLevel::Trace;
  stamped.timestamp = true;
  // An offset with a half hour shows that the minutes are worked out too, and one that differs
  // from UTC shows that local time is used.
  setenv("TZ", "Asia/Kolkata", 1);
  // The C library may keep the zone it has already read, so it is told to read TZ again before the
  // first stamped line.
  tzset();
  logger = util::log::make_logger(stamped, sink);
  logger->trace("t");
  logger->debug("d");
  // The offset is fixed while the date and time may be any digits, since the clock is real.
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+05:30 - (TRACE t|DEBUG d)\n)");
  std::string text = out.str();
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(std::regex_match(text.substr(0, nl + 1), line)) << text;
  // The match must cover the rest of the text, so a third line would fail here.
  EXPECT_TRUE(std::regex_match(text.substr(nl + 1), line)) << text;
  // The zone belongs to the whole process, so it is reset for the tests that run after this one.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace quarvex::config
