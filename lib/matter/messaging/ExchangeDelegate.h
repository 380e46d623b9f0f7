// What the layers above the message layer implement: a delegate per exchange, and a handler that
// takes the first message of an exchange a peer opens.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/system/SystemPacketBuffer.h"

namespace chip {
namespace Protocols {

// A protocol: vendor id (0 for the Matter ones) and protocol id.
struct Id {
    uint16_t vendorId;
    uint16_t protocolId;
    constexpr bool operator==(const Id& other) const {
        return vendorId == other.vendorId && protocolId == other.protocolId;
    }
};
inline constexpr Id SecureChannel{0, 0x0000};
inline constexpr Id InteractionModel{0, 0x0001};
inline constexpr Id BDX{0, 0x0002};
inline constexpr Id UserDirectedCommissioning{0, 0x0003};

} // namespace Protocols

namespace Messaging {

class ExchangeContext;

// The exchange-layer fields of a received message.
struct PayloadHeader {
    Protocols::Id protocolId{0, 0};
    uint8_t messageType = 0;
    uint16_t exchangeId = 0;
    bool isInitiator = false;   // the sender opened the exchange
    bool needsAck = false;      // the sender asked for an MRP acknowledgement
    bool hasAckCounter = false;
    uint32_t ackCounter = 0;

    bool HasMessageType(Protocols::Id protocol, uint8_t type) const {
        return protocolId == protocol && messageType == type;
    }
};

class ExchangeDelegate {
public:
    virtual ~ExchangeDelegate() = default;
    // A message on the exchange: never a duplicate, never a bare acknowledgement. The exchange
    // closes when this returns unless the delegate sent a message expecting a response or
    // called ExchangeContext::WillSendMessage().
    virtual CHIP_ERROR OnMessageReceived(ExchangeContext* exchange, const PayloadHeader& header,
                                         System::PacketBufferHandle&& payload) = 0;
    // No response within the exchange's response time-out (or the retransmissions gave up).
    // The exchange closes after this returns.
    virtual void OnResponseTimeout(ExchangeContext* exchange) = 0;
    // The exchange is going away: the last moment the delegate may look at it.
    virtual void OnExchangeClosing(ExchangeContext* exchange) { (void)exchange; }
};

class UnsolicitedMessageHandler {
public:
    virtual ~UnsolicitedMessageHandler() = default;
    // A peer opened an exchange; the handler names its delegate, which then receives the message
    // through OnMessageReceived. An error refuses the exchange (the message is acknowledged and dropped).
    virtual CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& header, ExchangeDelegate*& newDelegate) = 0;
    // The exchange for the delegate named above could not be made; give back what it holds.
    virtual void OnExchangeCreationFailed(ExchangeDelegate* delegate) { (void)delegate; }
};

} // namespace Messaging
} // namespace chip
