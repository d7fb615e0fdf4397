#include "ftp/connection_info.h"

#include "frame/diagnostics.h"
#include "ftp/command_parser.h"
#include "ftp/prediction_base.h"
#include "platform/utf.h"

namespace prtc::ftp {

namespace {

bool ReadAddress(const uint16_t* text, uint32_t port, FtpConnectionInfo& info) {
  const uint16_t port16 = uint16_t(port);
  if (text == nullptr || port16 < 1) return false;
  info.address = platform::Utf16ZToUtf8(text);
  info.port = port16;
  info.haveAddress = true;
  return true;
}

}  // namespace

int32_t ReadConnectionInfo(void* hostConnection, GetConnectionInfo getInfo, FtpConnectionInfo& info) {
  ConnectionInfoBlock block{};
  block.requestCode = 3;
  if (getInfo == nullptr) return -1;
  const int32_t status = getInfo(hostConnection, &block);
  if (status != 0) {
    PRTC_LOG(LogChannel::Ftp,
             "INIT CONNECTION: Error! Can not extract Connection Information Data Block!\n");
    return status;
  }
  info = FtpConnectionInfo{};
  if (!ReadAddress(block.extendedAddress, block.extendedPort, info)) {
    PRTC_LOG(LogChannel::Ftp, "INIT CONNECTION: Warning! Can not extract Extended Connection "
                              "Information. Trying Plain Information\n");
    info.usedPlain = true;
    if (!ReadAddress(block.plainAddress, block.plainPort, info)) {
      PRTC_LOG(LogChannel::Ftp, "INIT CONNECTION: Error! Can not extract Plain Connection Information!\n");
    }
  }
  info.clientPid = block.processId;
  info.maxMilliseconds = block.cachingTimeLimit;
  info.maxSize = block.cachingSizeLimit;
  if (block.externalAddress != nullptr) info.externalAddress = platform::Utf16ZToUtf8(block.externalAddress);
  if (info.haveAddress) {
    PRTC_LOG(LogChannel::Ftp, "INIT CONNECTION: Self-Connection IP: ", info.address, "; Port: ", info.port,
             "\n");
    info.address = NormalizeConnectionAddress(info.address);
  }
  return 0;
}

std::string NormalizeConnectionAddress(const std::string& address) {
  if (address.find(':') != std::string::npos) {
    ExtendedAddress parsed;
    if (ParseExtendedAddress("|2|" + address + "|123|", &parsed, false)) {
      PRTC_LOG(LogChannel::Ftp, "INIT CONNECTION: IPv6 Address was received from Sentorix. After the "
                                "IP-address processor it is: ", parsed.address, "\n");
      return parsed.address;
    }
    return address;
  }
  return NormalizeHostText(address);
}

}  // namespace prtc::ftp
