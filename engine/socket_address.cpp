#include "socket_address.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>

#include <cstring>

namespace prtc::replay {

Endpoint SocketAddress::ToEndpoint() const {
  Endpoint endpoint;
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    endpoint.port = ntohs(in->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    endpoint.port = ntohs(in6->sin6_port);
  }
  endpoint.address = text;
  return endpoint;
}

bool PeerAddress(int fd, SocketAddress* out) {
  out->length = sizeof(out->storage);
  return getpeername(fd, reinterpret_cast<sockaddr*>(&out->storage), &out->length) == 0;
}

bool LocalAddress(int fd, SocketAddress* out) {
  out->length = sizeof(out->storage);
  return getsockname(fd, reinterpret_cast<sockaddr*>(&out->storage), &out->length) == 0;
}

bool OriginalDestination(int fd, SocketAddress* out) {
  SocketAddress local;
  if (!LocalAddress(fd, &local)) return false;
  out->length = sizeof(out->storage);
  if (local.Ipv6()) {
    return getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &out->storage, &out->length) == 0;
  }
  return getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &out->storage, &out->length) == 0;
}

bool ParseSocketAddress(const std::string& address, uint16_t port, SocketAddress* out) {
  *out = SocketAddress{};
  auto* in = reinterpret_cast<sockaddr_in*>(&out->storage);
  if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    out->length = sizeof(sockaddr_in);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
  if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    out->length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
  const Endpoint x = a.ToEndpoint();
  const Endpoint y = b.ToEndpoint();
  return x.port == y.port && x.address == y.address;
}

}  // namespace prtc::replay
