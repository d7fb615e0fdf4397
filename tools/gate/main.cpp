// prtc-gate: a transparent TCP interception host. Connections that nftables redirects to it are
// accepted, their original destination is read from the socket, and the gate connects there and
// runs the protocol library on the connection as the traffic monitor would (the README, "The
// live gate", describes it and scripts/gate-demo).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host_options.h"
#include "live_engine.h"
#include "protocol_table.h"
#include "reports.h"
#include "socket_address.h"

namespace {

using namespace prtc::replay;

constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: prtc-gate [options]\n"
    "Accepts TCP connections redirected to it by nftables (REDIRECT), connects to their original\n"
    "destination and runs the protocol library on them as the host would.\n"
    "\n"
    "  --port N                 port to listen on (default 15021), IPv4 and IPv6\n"
    "  --address ADDR           listen on this address only\n"
    "  --library PATH           shared library (default: libprtc.so next to this program)\n"
    "  --protocols LIST         comma-separated, in the order the host asks them\n"
    "                           (default ftp,icq,jbr,mmp,yho; \"none\": the host alone)\n"
    "  --plain-relay            no library at all: relay the bytes (for comparison)\n"
    "connection information (FTP):\n"
    "  --pid N, --caching-time MS, --caching-size BYTES, --external-address ADDR\n"
    "policy (default: allow everything):\n"
    "  --block-url GLOB         block FTP URLs matching GLOB (repeatable)\n"
    "  --block-file-content TEXT  block file content blocks containing TEXT (repeatable)\n"
    "  --ignore-files           answer every file start block with \"ignore\"\n"
    "  --block-text REGEX       replace IM texts matching REGEX by \"[blocked]\" (repeatable)\n"
    "  --replace-text REGEX=TEXT  replace matches in IM texts (repeatable; \\= for '=')\n"
    "output:\n"
    "  --json                   JSON lines on stdout (one connection's events when it closes)\n"
    "  --connect-timeout-ms N   (default 10000)   --stall-ms N (default 250)\n"
    "SIGUSR1 prints the counters on stderr; SIGINT/SIGTERM end every connection, release the\n"
    "library and print the summary.\n";

struct Options {
  HostOptions host;
  LiveSettings live;
  uint16_t port = 15021;
  std::string address;
  bool json = false;
};

[[noreturn]] void UsageError(const std::string& text) {
  prtc::replay::UsageError("prtc-gate", kExitUsage, text);
}

Options Parse(CommandLine& line) {
  Options o;
  o.live.connection.maxEvents = 10000;
  while (line.Next()) {
    const std::string arg = line.Arg();
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (ParseHostOption(line, &o.host, &o.live.connection.info, &o.live.policy)) {
    } else if (arg == "--port") {
      const uint32_t port = line.Number();
      if (port == 0 || port > 65535) UsageError("--port needs 1..65535");
      o.port = static_cast<uint16_t>(port);
    } else if (arg == "--address") {
      o.address = line.Value();
    } else if (arg == "--plain-relay") {
      o.live.plainRelay = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--connect-timeout-ms") {
      o.live.connectTimeout = std::chrono::milliseconds(line.Number());
    } else if (arg == "--stall-ms") {
      o.live.stall = std::chrono::milliseconds(line.Number());
    } else {
      UsageError("unknown option " + arg);
    }
  }
  return o;
}

int g_signalPipe[2] = {-1, -1};

void OnSignal(int number) {
  const char byte = static_cast<char>(number);
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

int Listen(const SocketAddress& address) {
  const int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (address.Ipv6()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  if (bind(fd, address.Get(), address.length) != 0 || listen(fd, 1024) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void PrintStats(const LiveStats& s, const char* what) {
  std::fprintf(stderr,
               "prtc-gate: %s: %llu accepted, %llu open, %llu finished, %llu failed connects, "
               "%llu resets, %llu bytes from clients, %llu from servers\n",
               what, static_cast<unsigned long long>(s.accepted),
               static_cast<unsigned long long>(s.open), static_cast<unsigned long long>(s.finished),
               static_cast<unsigned long long>(s.failedConnects),
               static_cast<unsigned long long>(s.resets),
               static_cast<unsigned long long>(s.bytes[kClient]),
               static_cast<unsigned long long>(s.bytes[kServer]));
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line("prtc-gate", kExitUsage, argc, argv);
  Options options = Parse(line);
  CheckPolicy(line, options.live.policy);

  ProtocolLibrary library;
  std::vector<std::string> skipped;
  if (!options.live.plainRelay &&
      !LoadProtocols("prtc-gate", options.host, &library, &options.live.protocols, &skipped)) {
    return kExitUsage;
  }

  std::vector<SocketAddress> addresses;
  if (options.address.empty()) {
    for (const char* any : {"0.0.0.0", "::"}) {
      SocketAddress a;
      ParseSocketAddress(any, options.port, &a);
      addresses.push_back(a);
    }
  } else {
    SocketAddress a;
    if (!ParseSocketAddress(options.address, options.port, &a)) UsageError("bad --address");
    addresses.push_back(a);
  }
  std::vector<int> listeners;
  for (const SocketAddress& a : addresses) {
    const int fd = Listen(a);
    if (fd >= 0) {
      listeners.push_back(fd);
    } else if (!options.address.empty() || !a.Ipv6()) {
      std::cerr << "prtc-gate: cannot listen on " << a.ToEndpoint().address << " port "
                << options.port << ": " << std::strerror(errno) << "\n";
      return kExitUsage;
    }
  }

  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return kExitUsage;
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGUSR1}) sigaction(number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<ReportSink> report;
  if (options.json) {
    report = std::make_unique<JsonReport>(std::cout);
  } else {
    report = std::make_unique<TextReport>(std::cout);
  }
  LiveEngine engine(options.live, {report.get()});
  std::fprintf(stderr, "prtc-gate: listening on port %u (%s, %zu protocols)\n", options.port,
               options.live.plainRelay ? "plain relay" : "library", options.live.protocols.size());
  std::fflush(stderr);

  std::vector<pollfd> polls;
  for (int fd : listeners) polls.push_back({fd, POLLIN, 0});
  polls.push_back({g_signalPipe[0], POLLIN, 0});
  bool running = true;
  while (running) {
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polls.back().revents & POLLIN) {
      char number = 0;
      while (read(g_signalPipe[0], &number, 1) == 1) {
        if (number == SIGUSR1) {
          PrintStats(engine.Stats(), "counters");
        } else {
          running = false;
        }
      }
    }
    for (size_t i = 0; running && i + 1 < polls.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      const int fd = accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      SocketAddress client;
      SocketAddress destination;
      SocketAddress local;
      // Without a redirect the original destination is the gate itself: refused, no loop.
      if (!PeerAddress(fd, &client) || !OriginalDestination(fd, &destination) ||
          !LocalAddress(fd, &local) || SameAddress(destination, local)) {
        close(fd);
        continue;
      }
      engine.Accept(fd, client, destination);
    }
  }
  for (int fd : listeners) close(fd);
  const RunSummary summary = engine.Shutdown();
  PrintStats(engine.Stats(), "stopped");
  std::fprintf(stderr, "prtc-gate: %llu connections reported, %llu recognised\n",
               static_cast<unsigned long long>(summary.connections),
               static_cast<unsigned long long>(summary.recognised));
  return 0;
}
