#pragma once
// Social network posts (SNAC 0x0003/0x0011 and 0x0003/0x0012): the sender's screen name and a
// JSON text whose activity texts are named like those of the web API's lifestream.
#include <cstdint>

namespace prtc::icq {

class IcqProtocollerContext;

// Adds the post's texts to the connection's request; false when the body or its JSON text
// does not parse.
bool ParseSocialNetworkPost(IcqProtocollerContext& connection, const uint8_t* body, uint32_t length);

}  // namespace prtc::icq
