// Feeds arbitrary bytes to the relay's frame and message readers, as a station's peer could send
// them: frames are taken off the buffer within their limit, and every message kind is decoded
// from each frame. A message read whole is written again byte for byte the same.

#include "FuzzCheck.h"
#include "RelayProtocol.h"

#include <cstdint>

using namespace RelayProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray buffer(reinterpret_cast<const char*>(data), int(size));
    for (int frames = 0; frames < 16; ++frames) {
        QByteArray content;
        quint32 announced = 0;
        const FrameStatus status = takeFrame(buffer, MaxHandshakeFrame, &content, &announced);
        if (status != FrameStatus::Complete)
            break;
        require(quint32(content.size()) <= MaxHandshakeFrame);
        typeOf(content);
        Hello hello;
        if (decode(content, &hello))
            require(encode(hello) == content);
        Challenge challenge;
        if (decode(content, &challenge))
            require(encode(challenge) == content);
        QByteArray proof;
        decodeProof(content, MessageType::Proof, &proof);
        Request request;
        decode(content, &request);
        Reply reply;
        decode(content, &reply);
    }
    return 0;
}
