// One exchange: a request and its responses between two nodes over one session, with MRP's
// acknowledgements and retransmissions handled underneath.
#pragma once

#include <cstdint>

#include "matter/core/BitFlags.h"
#include "matter/core/CHIPError.h"
#include "matter/messaging/ExchangeDelegate.h"
#include "matter/system/SystemClock.h"
#include "matter/system/SystemPacketBuffer.h"
#include "matter/transport/Session.h"

namespace chip::Messaging {

class ExchangeManager;

enum class SendMessageFlags : uint8_t {
    kNone = 0,
    kExpectResponse = 0x01,   // keep the exchange open and start the response time-out
    kNoAutoRequestAck = 0x02, // do not ask for an MRP acknowledgement (standalone acks, status on close)
};
using SendFlags = BitFlags<SendMessageFlags>;

class ExchangeContext {
public:
    // Sends on this exchange's session. Takes `message` in every case.
    CHIP_ERROR SendMessage(Protocols::Id protocol, uint8_t messageType, System::PacketBufferHandle&& message,
                           SendFlags flags = SendFlags(SendMessageFlags::kNone));
    // Each protocol's message-type enum has a `constexpr Protocols::Id ProtocolOf(ItsEnum)` beside it.
    template <typename MessageType>
    CHIP_ERROR SendMessage(MessageType type, System::PacketBufferHandle&& message,
                           SendFlags flags = SendFlags(SendMessageFlags::kNone)) {
        return SendMessage(ProtocolOf(type), uint8_t(type), std::move(message), flags);
    }

    // The delegate will send later (after OnMessageReceived returned): keep the exchange open.
    void WillSendMessage();
    // Closes gracefully: a pending acknowledgement is still sent. The delegate is not called again.
    void Close();
    // Closes at once, dropping pending retransmissions and acknowledgements.
    void Abort();

    void SetResponseTimeout(System::Clock::Timeout timeout);
    void SetDelegate(ExchangeDelegate* delegate);
    ExchangeDelegate* GetDelegate() const;

    bool HasSessionHandle() const;
    SessionHandle GetSessionHandle() const; // only while HasSessionHandle()
    bool IsInitiator() const;
    uint16_t GetExchangeId() const;
    ExchangeManager* GetExchangeMgr() const;
};

} // namespace chip::Messaging
