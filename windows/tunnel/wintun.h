// The entry points of the Wintun library (0.14) that the device calls, as
// function pointer types, looked up by name after loading. A function that
// returns a null handle or pointer reports its cause through the thread's
// last-error code. Windows builds only.
#pragma once

#ifndef _WIN32
#error "wintun.h is for Windows builds"
#endif

#include <windows.h>
#include <ifdef.h>

namespace vardel::tunnel::wintun {

// Opaque handles owned by the library.
struct Adapter;
struct Session;

// The largest IP packet a ring carries.
inline constexpr DWORD kMaxIpPacketSize = 0xFFFF;
// A session ring's capacity is a power of two within these bounds.
inline constexpr DWORD kMinRingCapacity = 0x20000;
inline constexpr DWORD kMaxRingCapacity = 0x4000000;

using CreateAdapterFunc = Adapter*(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
using CloseAdapterFunc = void(WINAPI*)(Adapter* adapter);
using StartSessionFunc = Session*(WINAPI*)(Adapter* adapter, DWORD capacity);
using EndSessionFunc = void(WINAPI*)(Session* session);
using GetReadWaitEventFunc = HANDLE(WINAPI*)(Session* session);
// The packet stays in the ring until it is released.
using ReceivePacketFunc = BYTE*(WINAPI*)(Session* session, DWORD* packetSize);
using ReleaseReceivePacketFunc = void(WINAPI*)(Session* session, const BYTE* packet);
// A slot in the send ring; it goes out when it is sent.
using AllocateSendPacketFunc = BYTE*(WINAPI*)(Session* session, DWORD packetSize);
using SendPacketFunc = void(WINAPI*)(Session* session, const BYTE* packet);
using GetAdapterLuidFunc = void(WINAPI*)(Adapter* adapter, NET_LUID* luid);
using DeleteDriverFunc = BOOL(WINAPI*)();

// The exported names, in the order the device looks them up.
inline constexpr const char* kCreateAdapter = "WintunCreateAdapter";
inline constexpr const char* kCloseAdapter = "WintunCloseAdapter";
inline constexpr const char* kStartSession = "WintunStartSession";
inline constexpr const char* kEndSession = "WintunEndSession";
inline constexpr const char* kGetReadWaitEvent = "WintunGetReadWaitEvent";
inline constexpr const char* kReceivePacket = "WintunReceivePacket";
inline constexpr const char* kReleaseReceivePacket = "WintunReleaseReceivePacket";
inline constexpr const char* kAllocateSendPacket = "WintunAllocateSendPacket";
inline constexpr const char* kSendPacket = "WintunSendPacket";
inline constexpr const char* kGetAdapterLuid = "WintunGetAdapterLUID";
inline constexpr const char* kDeleteDriver = "WintunDeleteDriver";

}  // namespace vardel::tunnel::wintun
