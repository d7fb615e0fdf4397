#pragma once
// What the analysis of one connection's units keeps from one unit to the next, so that the
// usual unit allocates nothing: the arrays handed to the host with their text buffers, the
// rendered party names, the scratch text of a field being normalised and the group ends.
#include <cstddef>
#include <string>
#include <vector>

#include "im/host_texts.h"
#include "im/party_names.h"

namespace prtc {

struct AnalysisStorage {
  HostTexts texts;
  PartyNameCache names;
  std::string scratch;  // kept up to kKeptTextBytes
  std::vector<size_t> groupEnds;
};

}  // namespace prtc
