// Socket addresses of live connections: the peer, the local end, and the destination a client
// asked for before nftables redirected its connection to the gate.
#pragma once

#include <sys/socket.h>

#include <string>

#include "connection_record.h"

namespace prtc::replay {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  bool Ipv6() const { return storage.ss_family == AF_INET6; }
  Endpoint ToEndpoint() const;
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

bool PeerAddress(int fd, SocketAddress* out);
bool LocalAddress(int fd, SocketAddress* out);
// SO_ORIGINAL_DST (IPv4) or IP6T_SO_ORIGINAL_DST (IPv6) of a redirected connection.
bool OriginalDestination(int fd, SocketAddress* out);
// "192.0.2.1" / "2001:db8::1" and the port; false for text that is neither.
bool ParseSocketAddress(const std::string& address, uint16_t port, SocketAddress* out);
bool SameAddress(const SocketAddress& a, const SocketAddress& b);  // address and port

}  // namespace prtc::replay
