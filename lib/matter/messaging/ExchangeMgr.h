// The exchanges of this node: opened by us or by peers, routed by exchange id and protocol.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/messaging/ExchangeContext.h"
#include "matter/messaging/ExchangeDelegate.h"
#include "matter/transport/Session.h"

namespace chip {

class SessionManager;

namespace Messaging {

class ExchangeManager {
public:
    CHIP_ERROR Init(SessionManager* sessionManager);
    void Shutdown();

    // An exchange we open on `session`; null when the pool is exhausted.
    ExchangeContext* NewContext(const SessionHandle& session, ExchangeDelegate* delegate, bool isInitiator = true);

    // Who takes exchanges a peer opens: by protocol, or by protocol and first message type.
    CHIP_ERROR RegisterUnsolicitedMessageHandlerForProtocol(Protocols::Id protocol, UnsolicitedMessageHandler* handler);
    CHIP_ERROR RegisterUnsolicitedMessageHandlerForType(Protocols::Id protocol, uint8_t messageType,
                                                        UnsolicitedMessageHandler* handler);
    CHIP_ERROR UnregisterUnsolicitedMessageHandlerForProtocol(Protocols::Id protocol);
    CHIP_ERROR UnregisterUnsolicitedMessageHandlerForType(Protocols::Id protocol, uint8_t messageType);

    // Aborts every exchange whose delegate is `delegate` (an object that is going away).
    void CloseAllContextsForDelegate(const ExchangeDelegate* delegate);

    SessionManager* GetSessionManager() const;
};

} // namespace Messaging
} // namespace chip
