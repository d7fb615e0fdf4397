#include "ftp/command_table.h"

#include <array>

namespace prtc::ftp {

namespace {

// Allowed replies per row, in table order (duplicates as the table has them).
constexpr uint16_t kHell[] = {120, 220, 421, 0};
constexpr uint16_t kUser[] = {230, 530, 500, 501, 421, 331, 332, 0};
constexpr uint16_t kPass[] = {230, 202, 530, 500, 501, 503, 421, 332, 0};
constexpr uint16_t kAcct[] = {230, 202, 530, 500, 501, 503, 421, 0};
constexpr uint16_t kCwd[] = {250, 500, 501, 502, 421, 530, 550, 0};
constexpr uint16_t kCdup[] = {200, 250, 500, 501, 502, 421, 530, 550, 0};
constexpr uint16_t kSmnt[] = {202, 250, 500, 501, 502, 421, 530, 550, 0};
constexpr uint16_t kRein[] = {120, 220, 220, 421, 500, 502, 0};
constexpr uint16_t kQuit[] = {221, 500, 0};
constexpr uint16_t kPort[] = {200, 500, 501, 421, 530, 0};
constexpr uint16_t kPasv[] = {227, 500, 501, 502, 421, 530, 0};
constexpr uint16_t kMode[] = {200, 500, 501, 504, 421, 530, 0};
constexpr uint16_t kStru[] = {200, 500, 501, 504, 421, 530, 0};
constexpr uint16_t kAllo[] = {200, 202, 500, 501, 504, 421, 530, 0};
constexpr uint16_t kRest[] = {500, 501, 502, 421, 530, 350, 0};
constexpr uint16_t kStor[] = {125, 150, 110, 226, 250, 425, 426, 451, 551, 552,
                              532, 450, 452, 553, 500, 501, 421, 530, 0};
constexpr uint16_t kStou[] = {125, 150, 110, 226, 250, 425, 426, 451, 551, 552,
                              532, 450, 452, 553, 500, 501, 421, 530, 0};
constexpr uint16_t kRetr[] = {125, 150, 110, 226, 250, 425, 426, 451,
                              450, 550, 500, 501, 421, 530, 0};
constexpr uint16_t kList[] = {125, 150, 226, 250, 425, 426, 451, 450, 500, 501, 502, 421, 530, 0};
constexpr uint16_t kNlst[] = {125, 150, 226, 250, 425, 426, 451, 450, 500, 501, 502, 421, 530, 0};
constexpr uint16_t kAppe[] = {125, 150, 110, 226, 250, 425, 426, 451, 551, 552,
                              532, 450, 550, 452, 553, 500, 501, 502, 421, 530, 0};
constexpr uint16_t kRnfr[] = {450, 550, 500, 501, 502, 421, 530, 350, 0};
constexpr uint16_t kRnto[] = {250, 532, 553, 500, 501, 502, 503, 421, 530, 0};
constexpr uint16_t kDele[] = {250, 450, 550, 500, 501, 502, 421, 530, 0};
constexpr uint16_t kRmd[] = {250, 500, 501, 502, 421, 530, 550, 0};
constexpr uint16_t kMkd[] = {257, 500, 501, 502, 421, 530, 550, 0};
constexpr uint16_t kPwd[] = {257, 500, 501, 502, 421, 550, 0};
constexpr uint16_t kAbor[] = {225, 226, 500, 501, 502, 421, 0};
constexpr uint16_t kSyst[] = {215, 500, 501, 502, 421, 0};
constexpr uint16_t kStat[] = {211, 212, 213, 450, 500, 501, 502, 421, 530, 0};
constexpr uint16_t kHelp[] = {211, 214, 500, 501, 502, 421, 0};
constexpr uint16_t kSite[] = {200, 202, 500, 501, 530, 0};
constexpr uint16_t kNoop[] = {200, 500, 421, 0};
constexpr uint16_t kType[] = {200, 500, 501, 504, 421, 530, 0};
constexpr uint16_t kFeat[] = {211, 500, 501, 502, 0};
constexpr uint16_t kOpts[] = {200, 451, 500, 501, 502, 0};
constexpr uint16_t kMdtm[] = {213, 500, 501, 502, 550, 0};
constexpr uint16_t kSize[] = {213, 500, 501, 502, 550, 0};
constexpr uint16_t kMlst[] = {150, 226, 250, 421, 425, 426, 450, 451, 500, 501, 502, 503, 530, 550, 553, 0};
constexpr uint16_t kMlsd[] = {150, 226, 250, 421, 425, 426, 450, 451, 500, 501, 502, 503, 530, 550, 553, 0};
constexpr uint16_t kEpsv[] = {229, 500, 501, 502, 503, 522, 530, 550, 553, 0};
constexpr uint16_t kEprt[] = {200, 500, 501, 502, 503, 522, 530, 550, 553, 0};

constexpr char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// A verb's first four bytes, upper case, packed into one word (missing bytes are 0).
constexpr uint32_t VerbKey(std::string_view verb) {
  uint32_t key = 0;
  for (size_t i = 0; i < 4; ++i) {
    key = (key << 8) | (i < verb.size() ? uint8_t(Upper(verb[i])) : 0u);
  }
  return key;
}

constexpr uint32_t VerbMask(size_t length) {
  return length >= 4 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (8 * length));
}

}  // namespace

constexpr FtpCommandInfo kCommandTable[] = {
    {"HELL", kHell, 0, true},  {"USER", kUser, 0, false}, {"PASS", kPass, 0, false},
    {"ACCT", kAcct, 1, true},  {"CWD", kCwd, 1, false},   {"CDUP", kCdup, 0, true},
    {"SMNT", kSmnt, 1, false}, {"REIN", kRein, 0, true},  {"QUIT", kQuit, 0, true},
    {"PORT", kPort, 1, true},  {"PASV", kPasv, 0, true},  {"MODE", kMode, 1, true},
    {"STRU", kStru, 1, true},  {"ALLO", kAllo, 1, false}, {"REST", kRest, 1, true},
    {"STOR", kStor, 1, false}, {"STOU", kStou, 0, true},  {"RETR", kRetr, 1, false},
    {"LIST", kList, 0, false}, {"NLST", kNlst, 0, false}, {"APPE", kAppe, 1, false},
    {"RNFR", kRnfr, 1, false}, {"RNTO", kRnto, 1, false}, {"DELE", kDele, 1, false},
    {"RMD", kRmd, 1, false},   {"MKD", kMkd, 1, false},   {"PWD", kPwd, 0, true},
    {"ABOR", kAbor, 0, true},  {"SYST", kSyst, 0, true},  {"STAT", kStat, 0, false},
    {"HELP", kHelp, 0, false}, {"SITE", kSite, 0, false}, {"NOOP", kNoop, 0, true},
    {"TYPE", kType, 1, false}, {"FEAT", kFeat, 0, true},  {"OPTS", kOpts, 1, false},
    {"MDTM", kMdtm, 1, true},  {"SIZE", kSize, 1, true},  {"MLST", kMlst, 0, false},
    {"MLSD", kMlsd, 0, false}, {"EPSV", kEpsv, 0, false}, {"EPRT", kEprt, 1, true},
    {"", nullptr, 0, false},
};

namespace {

constexpr size_t kRows = sizeof(kCommandTable) / sizeof(kCommandTable[0]) - 1;

struct RowKey {
  uint32_t key;
  uint32_t mask;
  uint8_t row;
};

// The rows grouped by first letter, in table order within a letter, with their verbs as packed
// words: a lookup compares one word per row of the verb's letter. Since a row can only match a
// verb with its own first letter, the first match in the group is the first match in the table.
struct RowIndex {
  std::array<RowKey, kRows> keys{};
  std::array<uint8_t, 27> start{};  // keys of letter i: [start[i], start[i + 1])
};

constexpr RowIndex kIndex = [] {
  RowIndex index;
  size_t next = 0;
  for (size_t letter = 0; letter < 26; ++letter) {
    index.start[letter] = uint8_t(next);
    for (size_t i = 0; i < kRows; ++i) {
      const std::string_view verb = kCommandTable[i].verb;
      if (size_t(verb[0] - 'A') != letter) continue;
      index.keys[next++] = {VerbKey(verb), VerbMask(verb.size()), uint8_t(i)};
    }
  }
  index.start[26] = uint8_t(next);
  return index;
}();

}  // namespace

const FtpCommandInfo* FindCommand(std::string_view verb) {
  if (verb.empty()) return nullptr;
  const char first = Upper(verb[0]);
  if (first < 'A' || first > 'Z') return nullptr;
  // The older names of the directory commands, which servers still run as these commands
  // (no row begins with X).
  if (first == 'X' && verb.size() == 4) {
    const uint32_t alias = VerbKey(verb) & 0x00FFFFFFu;
    if (alias == (VerbKey("CUP") >> 8)) return FindCommand("CDUP");
    for (std::string_view name : {"CWD", "PWD", "MKD", "RMD"}) {
      if (alias == (VerbKey(name) >> 8)) return FindCommand(name);
    }
    return nullptr;
  }
  const uint32_t key = VerbKey(verb);
  const size_t letter = size_t(first - 'A');
  for (size_t i = kIndex.start[letter]; i < kIndex.start[letter + 1]; ++i) {
    const RowKey& row = kIndex.keys[i];
    // A row matches when its verb is not longer than the line's and equals its start.
    if ((key & row.mask) == row.key && kCommandTable[row.row].verb.size() <= verb.size()) {
      return &kCommandTable[row.row];
    }
  }
  return nullptr;
}

const uint16_t* GreetingReplies() { return kCommandTable[0].allowedReplies; }

}  // namespace prtc::ftp
