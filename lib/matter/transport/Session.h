// Sessions as the layers above the message layer see them: who the peer is, how it was
// authenticated, and a handle that follows the session's life.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/transport/PeerAddress.h"

namespace chip {

namespace Access {

enum class AuthMode : uint8_t {
    kNone = 0,
    kInternalDeviceAccess = 1,
    kPase = 2,
    kCase = 3,
    kGroup = 4,
};

// Who asks: what access control decides on.
struct SubjectDescriptor {
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    AuthMode authMode = AuthMode::kNone;
    NodeId subject = kUndefinedNodeId; // a node id, or for PASE the PAKE key id (0xFFFFFFFB00000000 | 0)
    uint32_t cats[3] = {};             // the peer NOC's CASE authenticated tags, 0 = none
    bool isCommissioning = false;      // a PASE session, or CASE under an armed fail-safe of that fabric
};

} // namespace Access

// The MRP intervals a peer advertises (and we advertise): milliseconds.
struct ReliableMessageProtocolConfig {
    uint32_t idleRetransTimeout = 500;
    uint32_t activeRetransTimeout = 300;
    uint16_t activeThresholdTime = 4000;
};

namespace Transport {

class SecureSession;

class Session {
public:
    enum class SessionType : uint8_t { kUndefined, kUnauthenticated, kSecure };

    virtual ~Session() = default;
    virtual SessionType GetSessionType() const = 0;
    virtual Access::SubjectDescriptor GetSubjectDescriptor() const = 0;
    virtual const PeerAddress& GetPeerAddress() const = 0;
    virtual const ReliableMessageProtocolConfig& GetRemoteMRPConfig() const = 0;
    virtual FabricIndex GetFabricIndex() const { return kUndefinedFabricIndex; }
    virtual NodeId GetPeerNodeId() const = 0;
    // Whether the peer was heard from recently (the active interval applies to retransmissions).
    virtual bool IsPeerActive() const = 0;

    bool IsSecureSession() const { return GetSessionType() == SessionType::kSecure; }
    SecureSession* AsSecureSession();
};

} // namespace Transport

// A reference to a live session. Handles are short-lived (a call's argument); to keep a session
// across calls, hold it in a SessionHolder, which the session manager clears when the session goes.
class SessionHandle {
public:
    explicit SessionHandle(Transport::Session& session) : mSession(&session) {}
    Transport::Session* operator->() const { return mSession; }
    Transport::Session& Get() const { return *mSession; }
    bool operator==(const SessionHandle& other) const { return mSession == other.mSession; }

private:
    Transport::Session* mSession;
};

class SessionHolder {
public:
    SessionHolder() = default;
    SessionHolder(const SessionHolder&) = delete;
    SessionHolder& operator=(const SessionHolder&) = delete;
    virtual ~SessionHolder() { Release(); }

    // Follows `session` until Release() or until the session is released by the session manager.
    void Grab(const SessionHandle& session);
    void Release();
    explicit operator bool() const { return mSession != nullptr; }
    // Only while operator bool() holds.
    SessionHandle Get() const { return SessionHandle(*mSession); }
    Transport::Session* operator->() const { return mSession; }

    // Called by the session manager when the session ends (expiry, eviction, fabric removal).
    virtual void OnSessionReleased() { mSession = nullptr; }

private:
    friend class SessionManager;
    Transport::Session* mSession = nullptr;
    SessionHolder* mNext = nullptr; // the session manager's list of holders of one session
};

} // namespace chip
