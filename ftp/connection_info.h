#pragma once
// What prtc_ftp_ConnectionInit learns from the host's GetConnectionInfo: the server end of the
// connection (extended address first, then the plain one), the client's process id, the caching
// limits of data connections and the external address.
#include <cstdint>
#include <optional>
#include <string>

#include "prtc/prtc.h"

namespace prtc::ftp {

struct FtpConnectionInfo {
  // Empty with port 0 when neither address could be read (haveAddress false).
  std::string address;
  uint16_t port = 0;
  bool haveAddress = false;
  bool usedPlain = false;  // the extended form was missing or had no port
  uint32_t clientPid = 0;
  uint32_t maxMilliseconds = 0;
  uint32_t maxSize = 0;
  std::optional<std::string> externalAddress;
};

// Prepares the block (word 0 is 3, the others 0), asks the host and reads the words. Returns the
// host's result: non-zero means the block was not filled and `info` is untouched.
int32_t ReadConnectionInfo(void* hostConnection, GetConnectionInfo getInfo, FtpConnectionInfo& info);

// The address as the prediction base compares it: an IPv6 text (it has a colon) in the form the
// EPRT parser gives it (fe80::1 -> fe80:0:0:0:0:0:0:1; unchanged when the parser refuses it), an
// IPv4 text without leading zeros.
std::string NormalizeConnectionAddress(const std::string& address);

}  // namespace prtc::ftp
