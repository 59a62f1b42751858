"""Command line, printed configuration and log format of the real binary."""

import base64
import os
import pty
import re
import signal
import subprocess
import time

import pytest

from conftest import free_port, isolated_args, port_of, run_quarvex, scrape, wait_for_port

OPTIONS = [
    ("-v", "Increase logging verbosity"),
    ("--timestamp", "Prepend log lines with a timestamp"),
    ("--db-dir", "Directory to store index database (default: ./db/)"),
    ("--daemon-dir", "Data directory of Bitcoind (default: ~/.bitcoin/)"),
    ("--blocks-dir", "Analogous to bitcoind's -blocksdir option, this specifies the directory "
                     "containing the raw blocks files (blk*.dat) (default: ~/.bitcoin/blocks/)"),
    ("--cookie", "JSONRPC authentication cookie ('USER:PASSWORD', default: read from ~/.bitcoin/.cookie)"),
    ("--network", "Select network type (mainnet, testnet, testnet4, regtest, signet)"),
    ("--electrum-rpc-addr", "Electrum server JSONRPC 'addr:port' to listen on (default: "
                            "'127.0.0.1:50001' for mainnet, '127.0.0.1:60001' for testnet3, "
                            "'127.0.0.1:40001' for testnet4 and '127.0.0.1:60401' for regtest)"),
    ("--http-addr", "HTTP server 'addr:port' to listen on (default: '127.0.0.1:3000' for mainnet, "
                    "'127.0.0.1:3001' for testnet3 and '127.0.0.1:3004' for testnet4 and "
                    "'127.0.0.1:3002' for regtest)"),
    ("--daemon-rpc-addr", "Bitcoin daemon JSONRPC 'addr:port' to connect (default: 127.0.0.1:8332 "
                          "for mainnet, 127.0.0.1:18332 for testnet3 and 127.0.0.1:48332 for "
                          "testnet4 and 127.0.0.1:18443 for regtest)"),
    ("--daemon-parallelism", "Number of JSONRPC requests to send in parallel"),
    ("--monitoring-addr", "Prometheus monitoring 'addr:port' to listen on (default: 127.0.0.1:4224 "
                          "for mainnet, 127.0.0.1:14224 for testnet3 and 127.0.0.1:44224 for "
                          "testnet4 and 127.0.0.1:24224 for regtest)"),
    ("--jsonrpc-import", "Use JSONRPC instead of directly importing blk*.dat files. Useful for "
                         "remote full node or low memory system"),
    ("--lightmode", "Enable light mode for reduced storage"),
    ("--address-search", "Enable prefix address search"),
    ("--index-unspendables", "Enable indexing of provably unspendable outputs"),
    ("--cors", "Origins allowed to make cross-site requests"),
    ("--precache-scripts", "Path to file with list of scripts to pre-cache"),
    ("--utxos-limit", "Maximum number of utxos to process per address. Lookups for addresses with "
                      "more utxos will fail. Applies to the Electrum and HTTP APIs."),
    ("--electrum-txs-limit", "Maximum number of transactions returned by Electrum history queries. "
                             "Lookups with more results will fail."),
    ("--electrum-banner", "Welcome banner for the Electrum server, shown in the console to clients."),
    ("--enable-json-rpc-logging", "turns on rpc logging"),
    ("--hide-json-rpc-logging-parameters", "disables parameter printing in rpc logs"),
    ("--anonymize-json-rpc-logging-source-ip", "enables ip anonymization in rpc logs"),
    ("--initial-sync-compaction", "Perform compaction during initial sync (slower but less disk "
                                  "space required)"),
    ("--db-block-cache-mb", "RocksDB block cache size in MB per database"),
    ("--db-parallelism", "RocksDB parallelism level. Set to number of CPU cores for optimal performance"),
    ("--db-write-buffer-size-mb", "RocksDB write buffer size in MB per database. RAM usage = size * "
                                  "max_write_buffers(2) * 3_databases"),
    ("--zmq-addr", "Optional zmq socket address of the bitcoind daemon"),
    ("--http-socket-file", "HTTP server 'unix socket file' to listen on (default disabled, enabling "
                           "this disables the http server)"),
]


def test_help_lists_every_option_in_order(quarvex_bin, home):
    r = run_quarvex(quarvex_bin, ["--help"], home)
    assert r.returncode == 0
    assert r.stderr == ""
    assert len(OPTIONS) == 30
    pos = 0
    for k, (flag, text) in enumerate(OPTIONS):
        flag_at = r.stdout.find(f" {flag} " if flag != "-v" else " -v\n", pos)
        if flag_at < 0:
            flag_at = r.stdout.find(f" {flag}\n", pos)
        assert flag_at >= 0, f"{flag} missing or out of order"
        end = r.stdout.find(f" {OPTIONS[k + 1][0]}", flag_at + 1) if k + 1 < len(OPTIONS) else len(r.stdout)
        assert flag_at < r.stdout.find(text, flag_at) < end, f"help text of {flag} misplaced"
        pos = flag_at + 1
    for default in ("[default: 4]", "[default: 500]", "[default: 8]", "[default: 2]", "[default: 256]"):
        assert default in r.stdout


def test_version(quarvex_bin, home):
    r = run_quarvex(quarvex_bin, ["--version"], home)
    assert (r.returncode, r.stdout, r.stderr) == (0, "Quarvex 0.4.1\n", "")


@pytest.mark.parametrize("args,text", [
    (["--bogus"], "unexpected argument '--bogus'"),
    (["--db-dir"], "needs a value"),
    (["--lightmode=1"], "the switch '--lightmode' takes no value"),
    (["--db-dir", "a", "--db-dir", "b"], "'--db-dir' was given more than once"),
    (["extra"], "unexpected argument 'extra'"),
    (["--utxos-limit", "-1"], "The argument '-1' isn't a valid value"),
    (["--utxos-limit", "1e3"], "The argument '1e3' isn't a valid value"),
    (["--electrum-txs-limit="], "The argument '' isn't a valid value"),
    (["--daemon-parallelism", "18446744073709551616"], "The argument '18446744073709551616' isn't a valid value"),
    (["--network", "Testnet"], 'unsupported Bitcoin network: "Testnet"'),
    (["--network", "testnet3"], 'unsupported Bitcoin network: "testnet3"'),
    (["--anonymize-json-rpc-logging-source-ip"],
     "Flags '--hide-json-rpc-logging-parameters' or '--anonymize-json-rpc-logging-source-ip' "
     "require '--enable-json-rpc-logging'."),
    (["--http-addr", "3000"], "unable to resolve HTTP Server address"),
    (["--daemon-rpc-addr", "localhost"], "unable to resolve Bitcoin RPC address"),
    (["--zmq-addr", "host.invalid:28332"], "unable to resolve ZMQ addr address"),
    (["--monitoring-addr", "127.0.0.1:99999"], "unable to resolve Prometheus monitoring address"),
    (["--network", "foo", "--utxos-limit", "x"], 'unsupported Bitcoin network: "foo"'),
    (["--db-write-buffer-size-mb", "18446744073709551615"], "does not fit in 64 bits"),
])
def test_usage_and_configuration_errors(quarvex_bin, home, tmp_path, args, text):
    r = run_quarvex(quarvex_bin, args, home, cwd=tmp_path)
    assert r.returncode == 1
    assert text in r.stderr
    assert r.stdout == ""
    assert "Config {" not in r.stderr  # nothing starts after a refusal


@pytest.mark.parametrize("home_value", [None, ""])
def test_home_directory_comes_from_the_user_database_without_home(quarvex_bin, tmp_path, home_value):
    # The check after the home directory's (the numbers) ends the run at once.
    env = {k: v for k, v in os.environ.items() if k != "HOME"}
    if home_value is not None:
        env["HOME"] = home_value
    r = subprocess.run([quarvex_bin, "--utxos-limit", "x"], env=env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    import pwd
    try:
        has_entry = bool(pwd.getpwuid(os.getuid()).pw_dir)
    except KeyError:
        has_entry = False
    if has_entry:
        assert "The argument 'x' isn't a valid value" in r.stderr
    else:
        assert r.stderr.strip() == "no homedir"


def printed_config(proc_stderr):
    lines = [l for l in proc_stderr.splitlines() if l.startswith("Config { ")]
    assert len(lines) == 1, proc_stderr
    return lines[0]


NETWORKS = [
    ("mainnet", "Bitcoin", 8332, 50001, 3000, 4224, ""),
    ("testnet", "Testnet", 18332, 60001, 3001, 14224, "/testnet3"),
    ("testnet4", "Testnet4", 48332, 40001, 3004, 44224, "/testnet4"),
    ("regtest", "Regtest", 18443, 60401, 3002, 24224, "/regtest"),
    ("signet", "Signet", 38332, 60601, 3003, 54224, "/signet"),
]


@pytest.mark.parametrize("name,debug,rpc,electrum,http,mon,subdir", NETWORKS)
def test_printed_configuration_per_network(quarvex, home, name, debug, rpc, electrum, http, mon, subdir):
    # The default monitoring port may be taken on a shared machine, so it is
    # the one address given; the printed line must still show the others'
    # defaults. The server is stopped as soon as it has printed.
    mon_port = free_port()
    p = quarvex(["--network", name, "--monitoring-addr", f"127.0.0.1:{mon_port}"])
    p.wait_for_line(r"^Config \{ ")
    p.signal(signal.SIGTERM)
    p.wait()
    line = printed_config(p.stderr_text())
    dd = f"{home}/.bitcoin{subdir}"
    expected = [
        f"network_type: {debug}, db_path: \"./db/{name}\", daemon_dir: \"{dd}\", blocks_dir: \"{dd}/blocks\", "
        f"daemon_rpc_addr: 127.0.0.1:{rpc}, daemon_parallelism: 4, cookie: None, "
        f"electrum_rpc_addr: 127.0.0.1:{electrum}, http_addr: 127.0.0.1:{http}, http_socket_file: None, "
        f"monitoring_addr: 127.0.0.1:{mon_port}, jsonrpc_import: false, light_mode: false, "
        f"address_search: false, index_unspendables: false, cors: None, precache_scripts: None, "
        f"utxos_limit: 500, electrum_txs_limit: 500, electrum_banner: \"Welcome to quarvex-vantaro 0.4.1\", "
        f"rpc_logging: RpcLogging {{ enabled: false, hide_params: false, anonymize_ip: false }}, "
        f"zmq_addr: None, initial_sync_compaction: false, db_block_cache_mb: 8, db_parallelism: 2, "
        f"db_write_buffer_size_mb: 256 }}",
    ]
    for part in expected:
        assert part in line
    assert line.startswith("Config { log: ")


def test_cookie_never_shown(quarvex, make_node, tmp_path):
    secret = "s3cr3t-Pa55"
    cookie = f"rpcuser:{secret}"
    token = base64.b64encode(cookie.encode()).decode()
    node = make_node(user="rpcuser", password=secret)
    args = isolated_args(tmp_path, node=node) + ["--cookie", cookie, "-vvvv", "--timestamp"]
    p = quarvex(args)
    p.wait_for_line(r"^Config \{ ")
    # The node was asked with the credentials (trace lines of every kind by now).
    mon = port_of(args, "--monitoring-addr")
    wait_for_port(mon)
    deadline = time.monotonic() + 30
    while "quarvex_main_loop_count" not in scrape(mon)[2]:
        assert time.monotonic() < deadline, p.stderr_text()
        time.sleep(0.1)
    assert node.requests()
    # Nor to other local users through the process's argument list.
    with open(f"/proc/{p.pid}/cmdline", "rb") as f:
        cmdline = f.read()
    assert secret.encode() not in cmdline
    assert b"--cookie" in cmdline
    p.signal(signal.SIGTERM)
    assert p.wait() == 0
    out = p.stdout_text() + p.stderr_text()
    assert secret not in out
    assert token not in out
    assert "cookie: Some(<redacted>)" in printed_config(p.stderr_text())


def test_timestamped_lines_in_local_time_without_colour_on_a_pipe(quarvex, node, tmp_path):
    p = quarvex(isolated_args(tmp_path, node=node) + ["--timestamp", "-vvvv"], env={"TZ": "Asia/Kolkata"})
    p.wait_for_line(r" - TRACE thread exporter started$")
    p.signal(signal.SIGTERM)
    assert p.wait() == 0
    logged = [l for l in p.stderr_lines if not l.startswith("Config { ")]
    assert logged, p.stderr_text()
    rx = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+05:30 - (ERROR|WARN|INFO|DEBUG|TRACE) ")
    for line in logged:
        assert rx.match(line), line
    assert "\x1b" not in p.stderr_text()


def test_plain_lines_and_colour_on_a_terminal(quarvex_bin, home, node, tmp_path):
    # Standard error on a pseudo-terminal: the level is coloured.
    master, slave = pty.openpty()
    args = isolated_args(tmp_path, node=node) + ["-vvvv"]
    env = dict(os.environ, HOME=str(home), TERM="xterm")
    proc = subprocess.Popen([quarvex_bin, *args], env=env, cwd=tmp_path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    data = b""
    try:
        import select
        import time
        deadline = time.monotonic() + 15
        while b"thread exporter started" not in data and time.monotonic() < deadline:
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                data += os.read(master, 65536)
        proc.send_signal(signal.SIGTERM)
        while True:
            r, _, _ = select.select([master], [], [], 5)
            if not r:
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
    text = data.decode("utf-8", "replace")
    assert "\x1b[" in text
    # Without --timestamp the line is the level and the message only.
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    assert re.search(r"(?m)^INFO stopping server: Iterrupted by signal 15\r?$", plain), plain


def test_name_resolution_takes_the_last_address(quarvex, tmp_path):
    getent = subprocess.run(["getent", "ahosts", "localhost"], capture_output=True, text=True)
    stream = [l.split()[0] for l in getent.stdout.splitlines() if l.split()[1:2] == ["STREAM"]]
    if not stream:
        pytest.skip("localhost does not resolve here")
    last = stream[-1]
    shown = f"[{last}]:3000" if ":" in last else f"{last}:3000"
    args = isolated_args(tmp_path)
    i = args.index("--http-addr")
    args[i + 1] = "localhost:3000"
    p = quarvex(args)
    p.wait_for_line(r"^Config \{ ")
    p.signal(signal.SIGTERM)
    p.wait()
    assert f"http_addr: {shown}," in printed_config(p.stderr_text())
