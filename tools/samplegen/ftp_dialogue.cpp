#include <zlib.h>

#include <string>

#include "dialogues.h"

namespace prtc::samplegen {
namespace {

// Reproducible file contents of the given size.
std::string TextFile(const std::string& title, size_t size) {
  std::string text = title + "\r\n";
  for (int line = 1; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\r\n";
  }
  text.resize(size);
  return text;
}

void LogIn(CaptureBuilder::Connection& control) {
  control.ServerSends("220 prtc sample FTP server ready\r\n");
  control.ClientSends("USER demo\r\n");
  control.ServerSends("331 Password required for demo\r\n");
  control.ClientSends("PASS demo\r\n");
  control.ServerSends("230 User demo logged in\r\n");
  control.ClientSends("TYPE I\r\n");
  control.ServerSends("200 Type set to I\r\n");
}

// PASV and RETR of one file on data port 50000 + index; the transfer-complete reply comes
// before the data connection's close when `early`; the capture misses `lost` bytes in the middle
// of the file.
void PassiveDownload(CaptureBuilder& out, CaptureBuilder::Connection& control, int index,
                     const std::string& file, size_t size, bool early, size_t lost = 0) {
  const int port = 50000 + index;
  control.ClientSends("PASV\r\n");
  control.ServerSends("227 Entering Passive Mode (10,0,0,2," + std::to_string(port / 256) + "," +
                      std::to_string(port % 256) + ")\r\n");
  auto data = out.Open({"10.0.0.1", static_cast<uint16_t>(41000 + index)},
                       {"10.0.0.2", static_cast<uint16_t>(port)});
  control.ClientSends("RETR " + file + "\r\n");
  control.ServerSends("150 Opening BINARY mode data connection for " + file + "\r\n");
  const std::string content = TextFile(file, size);
  if (lost == 0) {
    data.ServerSends(content);
  } else {
    data.ServerSends(content.substr(0, size / 2));
    data.Lose(false, lost);
    data.ServerSends(content.substr(size / 2 + lost));
  }
  if (early) control.ServerSends("226 Transfer complete\r\n");
  data.Close(true);
  if (!early) control.ServerSends("226 Transfer complete\r\n");
}

}  // namespace

void WriteFtpModeZDialogue(CaptureBuilder& out) {
  auto control = out.Open({"10.0.0.1", 40300}, {"10.0.0.2", 21});
  LogIn(control);
  control.ClientSends("MODE Z\r\n");
  control.ServerSends("200 OK\r\n");
  control.ClientSends("PASV\r\n");
  control.ServerSends("227 Entering Passive Mode (10,0,0,2,195,180)\r\n");
  auto data = out.Open({"10.0.0.1", 41300}, {"10.0.0.2", 50100});
  control.ClientSends("RETR notes.txt\r\n");
  control.ServerSends("150 Opening BINARY mode data connection for notes.txt\r\n");
  // 20000 bytes of text with a phrase near the end, sent as one zlib stream.
  std::string text = TextFile("notes.txt", 19000) + "the secret phrase is here\r\n";
  text += TextFile("more notes", 20000 - text.size());
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9);
  packed.resize(size);
  data.Send(false, packed, 512);
  data.Close(true);
  control.ServerSends("226 Transfer complete\r\n");
  control.ClientSends("QUIT\r\n");
  control.ServerSends("221 Goodbye\r\n");
  control.Close(true);
}

void WriteFtpEarlyCompleteDialogue(CaptureBuilder& out) {
  auto control = out.Open({"10.0.0.1", 40100}, {"10.0.0.2", 21});
  LogIn(control);
  for (int i = 1; i <= 5; ++i) {
    PassiveDownload(out, control, i, "file-" + std::to_string(i) + ".bin", 20000 + 1000 * i, true);
  }
  control.ClientSends("QUIT\r\n");
  control.ServerSends("221 Goodbye\r\n");
  control.Close(true);
}

void WriteFtpHoleDialogue(CaptureBuilder& out) {
  auto control = out.Open({"10.0.0.1", 40200}, {"10.0.0.2", 21});
  LogIn(control);
  // 27 bytes the capture misses; the server answers them and acknowledges them.
  control.Lose(true, std::string_view("MDTM /pub/dir1/file-1.txt\r\n").size());
  control.ServerSends("213 20240101120000\r\n");
  for (int i = 1; i <= 4; ++i) {
    const std::string dir = "/pub/dir" + std::to_string(i);
    control.ClientSends("CWD " + dir + "\r\n");
    control.ServerSends("250 Directory successfully changed.\r\n");
    // The third file loses 500 bytes in the capture.
    PassiveDownload(out, control, 10 + i, "file-" + std::to_string(i) + ".txt", 3000, false,
                    i == 3 ? 500 : 0);
  }
  control.ClientSends("QUIT\r\n");
  control.ServerSends("221 Goodbye\r\n");
  control.Close(true);
}

void WriteFtpDownloadSession(CaptureBuilder& out, uint32_t seed) {
  auto control = out.Open({"10.0.0.1", 40400}, {"10.0.0.2", 21});
  LogIn(control);
  control.ClientSends("CWD /pub/set" + std::to_string(seed % 100) + "\r\n");
  control.ServerSends("250 Directory successfully changed.\r\n");
  // Sizes from a few kilobytes to half a megabyte; every fourth reply comes before the close.
  for (int i = 0; i < 6; ++i) {
    const size_t size = size_t{2048} << ((seed + static_cast<uint32_t>(i)) % 9);
    PassiveDownload(out, control, 20 + i, "part-" + std::to_string(i) + ".bin", size, i == 3);
  }
  control.ClientSends("QUIT\r\n");
  control.ServerSends("221 Goodbye\r\n");
  control.Close(true);
}

void WriteFtpDialogue(CaptureBuilder& out) {
  const Address client{"10.0.0.1", 40000};
  const Address server{"10.0.0.2", 21};
  auto control = out.Open(client, server);
  control.ServerSends("220 prtc sample FTP server ready\r\n");
  control.ClientSends("USER demo\r\n");
  control.ServerSends("331 Password required for demo\r\n");
  control.ClientSends("PASS demo\r\n");
  control.ServerSends("230 User demo logged in\r\n");
  control.ClientSends("SYST\r\n");
  control.ServerSends("215 UNIX Type: L8\r\n");
  control.ClientSends("PWD\r\n");
  control.ServerSends("257 \"/\" is the current directory\r\n");
  control.ClientSends("CWD /pub\r\n");
  control.ServerSends("250 Directory changed to /pub\r\n");
  control.ClientSends("TYPE I\r\n");
  control.ServerSends("200 Type set to I\r\n");

  // Passive transfer of a small text file (195 * 256 + 80 = 50000).
  control.ClientSends("PASV\r\n");
  control.ServerSends("227 Entering Passive Mode (10,0,0,2,195,80)\r\n");
  {
    auto data = out.Open({"10.0.0.1", 40001}, {"10.0.0.2", 50000});
    control.ClientSends("RETR readme.txt\r\n");
    control.ServerSends("150 Opening BINARY mode data connection for readme.txt (3000 bytes)\r\n");
    data.ServerSends(TextFile("readme.txt of the prtc sample server", 3000));
    data.Close(true);
  }
  control.ServerSends("226 Transfer complete\r\n");

  // Extended passive transfer of a file the demo policy blocks.
  control.ClientSends("EPSV\r\n");
  control.ServerSends("229 Entering Extended Passive Mode (|||50001|)\r\n");
  {
    auto data = out.Open({"10.0.0.1", 40002}, {"10.0.0.2", 50001});
    control.ClientSends("RETR /private/plans.txt\r\n");
    control.ServerSends("150 Opening BINARY mode data connection for /private/plans.txt\r\n");
    data.ServerSends(TextFile("plans.txt: confidential", 2000));
    data.Close(true);
  }
  control.ServerSends("226 Transfer complete\r\n");

  // A listing over another passive connection.
  control.ClientSends("PASV\r\n");
  control.ServerSends("227 Entering Passive Mode (10,0,0,2,195,82)\r\n");
  {
    auto data = out.Open({"10.0.0.1", 40003}, {"10.0.0.2", 50002});
    control.ClientSends("LIST\r\n");
    control.ServerSends("150 Here comes the directory listing\r\n");
    data.ServerSends(
        "-rw-r--r--    1 0        0            3000 Jan 01 12:00 readme.txt\r\n"
        "drwxr-xr-x    2 0        0            4096 Jan 01 12:00 private\r\n");
    data.Close(true);
  }
  control.ServerSends("226 Directory send OK\r\n");

  control.ClientSends("QUIT\r\n");
  control.ServerSends("221 Goodbye\r\n");
  control.Close(true);
}

}  // namespace prtc::samplegen
