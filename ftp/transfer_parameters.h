#pragma once
// The parameters of an FTP transfer as the control connection learns them (STRU, TYPE, MODE)
// and the data connection decodes by: file structure, representation type bits and
// transmission mode.
#include <cstdint>

namespace prtc::ftp {

inline constexpr int32_t kStructureFile = 0;
inline constexpr int32_t kStructureRecord = 1;
inline constexpr int32_t kStructurePage = 2;
inline constexpr int32_t kTypeAscii = 0x01;
inline constexpr int32_t kTypeEbcdic = 0x02;
inline constexpr int32_t kTypeImage = 0x04;
inline constexpr int32_t kTypeLocal = 0x08;
inline constexpr int32_t kTypeNonPrint = 0x10;
inline constexpr int32_t kTypeTelnet = 0x20;
inline constexpr int32_t kTypeCarriageControl = 0x40;
// TYPE A N, the type of a session that has not asked for another.
inline constexpr int32_t kTypeDefault = kTypeAscii | kTypeNonPrint;
inline constexpr int32_t kModeStream = 0;
inline constexpr int32_t kModeBlock = 1;
inline constexpr int32_t kModeCompressed = 2;
inline constexpr int32_t kModeDeflate = 3;

struct TransferParameters {
  int32_t structure = kStructureFile;
  int32_t mode = kModeStream;
  int32_t type = kTypeDefault;
};

}  // namespace prtc::ftp
