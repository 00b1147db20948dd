// The platform layer on Windows: Winsock, the standard handles, UTF-16 paths. Built only by
// the cross-compiler (make windows).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "cmd/corvane-connect/platform.h"

namespace corvane::connect {

namespace {

// Turns the handle that Socket stores as intptr_t back into a Winsock SOCKET.
SOCKET sockOf(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// Winsock and system error texts, worded as on Linux for the errors a user meets, so that a
// GUI shows the same message on both systems; others as Windows words them.
Error systemError(DWORD code) {
  // Both connect and getaddrinfo report Winsock codes here, so one switch covers the connection
  // and the name errors.
  switch (code) {
    case WSAECONNREFUSED: return Error::make("connection refused");
    case WSAECONNRESET: return Error::make("connection reset by peer");
    case WSAECONNABORTED: return Error::make("software caused connection abort");
    case WSAETIMEDOUT: return Error::make("connection timed out");
    case WSAEHOSTUNREACH: return Error::make("no route to host");
    case WSAENETUNREACH: return Error::make("network is unreachable");
    case WSAHOST_NOT_FOUND: return Error::make("name or service not known");
    case WSANO_DATA: return Error::make("no address associated with hostname");
    case WSATRY_AGAIN: return Error::make("temporary failure in name resolution");
    default: break;
  }
  char* text = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, hence the address of the
  // pointer and the LocalFree below; when no text is found, the number is used instead.
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string msg = n && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) ::LocalFree(text);
  // System texts end in a period and CR LF; removing these and lower-casing the first letter turns
  // Access is denied. with its line end into access is denied.
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) {
    msg.pop_back();
  }
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return Error::make(std::move(msg));
}

Error lastSocketError() { return systemError(static_cast<DWORD>(::WSAGetLastError())); }

std::wstring wide(const std::string& utf8) {
  // The first call measures the UTF-16 length and the second converts into a buffer of that size;
  // since the lengths are passed explicitly, no terminator is added.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& utf16) {
  // The same two calls as wide, in the other direction: measure the UTF-8 length, then convert.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

Error writeHandle(DWORD which, std::string_view data) {
  HANDLE h = ::GetStdHandle(which);
  while (!data.empty()) {
    // Writes at most 1 MiB per call so that the count fits in a DWORD; the loop goes on from
    // however much was written.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return systemError(::GetLastError());
    data.remove_prefix(written);
  }
  return {};
}

// Keepalive probes after a minute of silence, then every 10 s (Windows sends 10 before it
// gives up): a bridge that vanished without a close ends the relay within about three minutes.
void setSocketOptions(SOCKET s) {
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  // The fields are on or off, then the idle time and the interval in milliseconds. With 10 probes,
  // a silent peer is given up after about 60 + 10 × 10 = 160 s.
  tcp_keepalive ka{1, 60000, 10000};
  DWORD unused = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &unused, nullptr, nullptr);
}

}  // namespace

void closeSocket(std::intptr_t handle) { ::closesocket(sockOf(handle)); }

Error Socket::sendAll(std::string_view data) {
  while (!data.empty()) {
    // send takes an int length, so larger data goes out in pieces of at most INT_MAX bytes, and a
    // partial send continues from where it stopped.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    int n = ::send(sockOf(handle_), data.data(), chunk, 0);
    if (n == SOCKET_ERROR) return lastSocketError();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> Socket::receive(char* buf, std::size_t size) {
  // A time-out set through SO_RCVTIMEO fails with WSAETIMEDOUT, which systemError words as
  // connection timed out.
  int n = ::recv(sockOf(handle_), buf, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (n == SOCKET_ERROR) return lastSocketError();
  return static_cast<std::size_t>(n);
}

Error Socket::shutdownSend() {
  if (::shutdown(sockOf(handle_), SD_SEND) != 0) return lastSocketError();
  return {};
}

Error Socket::setReceiveTimeout(Duration limit) {
  // Winsock takes the time-out as a DWORD of milliseconds, so it is rounded up: 1.2 ms becomes 2
  // ms, and only a zero limit means none.
  DWORD ms = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(limit).count());
  if (::setsockopt(sockOf(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                   sizeof ms) != 0) {
    return lastSocketError();
  }
  return {};
}

Error initPlatform() {
  WSADATA data;
  // Asks for Winsock 2.2; WSAStartup returns its error code directly rather than through
  // WSAGetLastError.
  if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    return Error::wrap("starting Winsock", systemError(static_cast<DWORD>(rc)));
  }
  return {};
}

Result<std::vector<SocketAddress>> resolveHost(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  // The code is a Winsock one such as WSAHOST_NOT_FOUND, which systemError words as on Linux.
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return systemError(static_cast<DWORD>(rc));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    SocketAddress a;
    a.bytes.assign(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen);
    a.family = ai->ai_family;
    char text[NI_MAXHOST] = "";
    ::getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), text, sizeof text, nullptr,
                  0, NI_NUMERICHOST);
    a.text = text;
    out.push_back(std::move(a));
  }
  ::freeaddrinfo(list);
  return out;
}

Result<Socket> connectAddress(const SocketAddress& addr, Duration limit) {
  // Not inherited by programs this process might start, like close-on-exec on Linux.
  SOCKET s = ::WSASocketW(addr.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return lastSocketError();
  // Owned by sock from here on, so every early return closes the socket.
  Socket sock(static_cast<std::intptr_t>(s));
  setSocketOptions(s);
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  if (::connect(s, reinterpret_cast<const sockaddr*>(addr.bytes.data()),
                static_cast<int>(addr.bytes.size())) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return lastSocketError();
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    auto us = std::chrono::ceil<std::chrono::microseconds>(limit).count();
    timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
    // Winsock ignores the first argument. A failed attempt is reported in the exception set rather
    // than as writable.
    int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) return lastSocketError();
    if (n == 0) return errTimeout();
    if (FD_ISSET(s, &failed)) {
      int soerr = 0;
      int len = sizeof soerr;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
      // When SO_ERROR gives no code, the failure is reported as a refused connection.
      return systemError(static_cast<DWORD>(soerr ? soerr : WSAECONNREFUSED));
    }
  }
  nonBlocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  return sock;
}

Result<std::size_t> readStdin(char* buf, std::size_t size) {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  // A process started without a standard input reads as an immediate end of input.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};
  DWORD got = 0;
  // Reads at most 1 MiB at a time so that the size fits the DWORD count.
  if (!::ReadFile(h, buf, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)), &got, nullptr)) {
    DWORD err = ::GetLastError();
    // The writer closed its end of the pipe: the end of input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return systemError(err);
  }
  return static_cast<std::size_t>(got);
}

Error writeStdout(std::string_view data) { return writeHandle(STD_OUTPUT_HANDLE, data); }

void writeStderr(std::string_view data) { (void)writeHandle(STD_ERROR_HANDLE, data); }

std::string ownPath(const char* argv0) {
  // Starts at MAX_PATH characters and doubles while the name fills the whole buffer, which is how
  // GetModuleFileNameW signals truncation; argv0 is used only when the call fails.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return argv0 ? argv0 : "";
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Windows permissions are not owner, group and other bits, so no file is reported as readable by
// others.
bool readableByOthers(const std::string&) { return false; }

Result<std::string> readTextFile(const std::string& path) {
  // The UTF-8 path is widened so that names outside the ANSI code page open too; FILE_SHARE_READ
  // lets others read the file at the same time.
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::wrap("open " + path, systemError(::GetLastError()));
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      Error err = Error::wrap("read " + path, systemError(::GetLastError()));
      ::CloseHandle(h);
      return err;
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  ::CloseHandle(h);
  return out;
}

// ExitProcess ends every thread of the process, including one blocked in ReadFile on the standard
// input.
void exitNow(int status) { ::ExitProcess(static_cast<UINT>(status)); }

}  // namespace corvane::connect
