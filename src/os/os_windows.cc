// os on Windows: Windows Sockets 2 and the Win32 file and console calls.
// Link with ws2_32 (sockets), shell32 (CommandLineToArgvW) and ntdll
// (NtQueryInformationProcess).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// gethostbyname and inet_addr are the calls this program is built on; keep
// MSVC from flagging them as deprecated.
#ifndef _WINSOCK_DEPRECATED_NO_WARNINGS
#define _WINSOCK_DEPRECATED_NO_WARNINGS
#endif

// winsock2.h must come before windows.h, which would otherwise pull in the
// old winsock.h; shellapi.h needs windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <winternl.h>
// clang-format on

#include <climits>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "os/command_line.h"
#include "os/host_entry.h"
#include "os/os.h"

namespace brindlefetch::os {

namespace {

// One lastError() answers for both families of calls, but Windows keeps two
// codes: GetLastError for files, WSAGetLastError for sockets. Each wrapper
// records the right one here when its call fails.
thread_local int lastError_ = 0;

int recordFileError() {
  lastError_ = static_cast<int>(::GetLastError());
  return lastError_;
}

int recordSocketError() {
  lastError_ = ::WSAGetLastError();
  return lastError_;
}

HANDLE toHandle(FileHandle h) {
  return reinterpret_cast<HANDLE>(h);
}

SOCKET toSocket(SocketHandle s) {
  return static_cast<SOCKET>(s);
}

// Send, recv and WriteFile take an int or DWORD count, and `long` is 32 bits
// here: a larger request becomes a short transfer, which the callers repeat.
constexpr std::size_t kMaxTransfer = INT_MAX;

int clampCount(std::size_t n) {
  return static_cast<int>(n < kMaxTransfer ? n : kMaxTransfer);
}

std::string toUtf8(const wchar_t* text, int length) {
  if (length <= 0) {
    return std::string();
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0,
                                         nullptr, nullptr);
  if (size <= 0) {
    return std::string();
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr,
                        nullptr);
  return out;
}

std::wstring fromUtf8(const std::string& text) {
  if (text.empty() || text.size() > INT_MAX) {
    return std::wstring();
  }
  const int length = static_cast<int>(text.size());
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) {
    return std::wstring();
  }
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

std::string toAnsi(const std::wstring& text) {
  if (text.empty()) {
    return std::string();
  }
  const int length = static_cast<int>(text.size());
  const int size = ::WideCharToMultiByte(CP_ACP, 0, text.data(), length,
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    return std::string();
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text.data(), length, out.data(), size,
                        nullptr, nullptr);
  return out;
}

// Windows 95, 98 and Me set the top bit of GetVersion; they have no working
// CreateFileW, so the name goes through the ANSI code page there.
bool isOlderWindowsFamily() {
#ifdef _MSC_VER
#pragma warning(suppress : 4996)
#endif
  return (::GetVersion() & 0x80000000u) != 0;
}

}  // namespace

// --- Process -------------------------------------------------------------

// No SIGPIPE here: a send or WriteFile to a closed peer simply fails. What
// must not happen is a dialog box ("insert a disk", "cannot open file") that
// blocks a console program run from a script.
void prepareProcess() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // No signal to ignore: a broken pipe or a write past a size limit makes
  // WriteFile fail, which the caller reports.
}

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t),
              "the command line is UTF-16 text");

std::u16string toU16(const wchar_t* text) {
  return std::u16string(text, text + std::wcslen(text));
}

// The command line as it was when arguments() split it, and that split:
// every blank goes by them, so that the spans stay where they were however
// earlier blanks change the line's split.
std::u16string originalLine_;
std::vector<std::u16string> originalArguments_;

}  // namespace

// argc/argv come from the C runtime's own split of the ANSI command line,
// which loses every character outside the code page; the wide command line
// keeps them all.
std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    for (int i = 0; i < argc; ++i) {
      args.emplace_back(argv[i]);
    }
    return args;
  }
  args.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  originalLine_ = toU16(::GetCommandLineW());
  originalArguments_.clear();
  for (int i = 0; i < count; ++i) {
    args.push_back(toUtf8(wide[i], static_cast<int>(std::wcslen(wide[i]))));
    originalArguments_.push_back(toU16(wide[i]));
  }
  ::LocalFree(wide);
  return args;
}

void blankArgumentBytes(std::size_t argument, std::size_t offset,
                        std::size_t length) {
  if (argument >= originalArguments_.size())
    return;
  const std::vector<SpelledArgument> args = spellArguments(originalLine_);
  if (argument >= args.size() ||
      spelledText(args[argument]) != originalArguments_[argument])
    return;  // a line the rule does not split as the system does

  // Other processes read the command line from the process's parameters;
  // GetCommandLineW hands out that same buffer, or a copy made at start-up.
  wchar_t* buffers[2] = {nullptr, ::GetCommandLineW()};
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  const PEB* peb = nullptr;
  if (::NtQueryInformationProcess(::GetCurrentProcess(),
                                  ProcessBasicInformation, &basic, sizeof basic,
                                  &size) == 0) {
    peb = basic.PebBaseAddress;
  }
  if (peb != nullptr && peb->ProcessParameters != nullptr) {
    const UNICODE_STRING& line = peb->ProcessParameters->CommandLine;
    if (line.Length / sizeof(wchar_t) == originalLine_.size())
      buffers[0] = line.Buffer;
  }
  if (buffers[1] == buffers[0] ||
      (buffers[1] != nullptr &&
       std::wcslen(buffers[1]) != originalLine_.size())) {
    buffers[1] = nullptr;
  }

  for (const LineSpan& span : spellingOfBytes(args[argument], offset, length)) {
    for (wchar_t* line : buffers) {
      if (line == nullptr)
        continue;
      for (std::size_t k = span.begin; k < span.end; ++k) line[k] = L' ';
    }
  }
}

// The system's own wording, as UTF-8 like every other text of the program.
std::string errorText(int code) {
  wchar_t buf[512];
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf,
      static_cast<DWORD>(sizeof buf / sizeof buf[0]), nullptr);
  if (length == 0) {
    return "Unknown error " + std::to_string(code);
  }
  while (length > 0 && (buf[length - 1] == L'\n' || buf[length - 1] == L'\r')) {
    --length;
  }
  return toUtf8(buf, static_cast<int>(length));
}

// --- Files and standard output --------------------------------------------

FileHandle standardOutput() {
  return reinterpret_cast<FileHandle>(::GetStdHandle(STD_OUTPUT_HANDLE));
}

bool isCharacterDevice(FileHandle h) {
  return ::GetFileType(toHandle(h)) == FILE_TYPE_CHAR;
}

FileHandle openNewOutput(const std::string& name) {
  const std::wstring wide = fromUtf8(name);
  HANDLE h;
  if (isOlderWindowsFamily()) {
    h = ::CreateFileA(toAnsi(wide).c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      CREATE_ALWAYS, 0, nullptr);
  } else {
    h = ::CreateFileW(wide.c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      CREATE_ALWAYS, 0, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    recordFileError();
    return kInvalidFile;
  }
  return reinterpret_cast<FileHandle>(h);
}

long writeFile(FileHandle h, const void* data, std::size_t n) {
  DWORD written = 0;
  if (!::WriteFile(toHandle(h), data, static_cast<DWORD>(clampCount(n)),
                   &written, nullptr)) {
    recordFileError();
    return -1;
  }
  return static_cast<long>(written);
}

bool closeFile(FileHandle h) {
  if (!::CloseHandle(toHandle(h))) {
    recordFileError();
    return false;
  }
  return true;
}

int lastError() {
  return lastError_;
}

// What WriteFile reports when the volume is full.
int noSpaceError() {
  return ERROR_DISK_FULL;
}

// WriteFile on the handles standard output can be (a console, a pipe, a
// file) waits until the system has taken the bytes, or fails; it has no
// "would block" failure, so there is never a wait to make. (A pipe put in
// the old PIPE_NOWAIT mode, kept for LAN Manager, reports a short write as a
// success instead.)
bool wouldBlock(int) {
  return false;
}

bool waitUntilWritable(FileHandle) {
  return true;
}

// --- Sockets ---------------------------------------------------------------

int startSockets() {
  WSADATA data;
  return ::WSAStartup(0x2020, &data);
}

void endSockets() {
  ::WSACleanup();
}

static_assert(AF_INET == kIpv4AddressType);

bool lookupHost(const std::string& name, HostEntry* entry) {
  const hostent* he = ::gethostbyname(name.c_str());
  if (he == nullptr) {
    recordSocketError();
    return false;
  }
  copyHostEntry(he->h_addrtype, he->h_length, he->h_name, he->h_aliases,
                he->h_addr_list, entry);
  return true;
}

std::uint32_t parseDottedAddress(const std::string& text) {
  return static_cast<std::uint32_t>(::inet_addr(text.c_str()));
}

std::uint32_t hostToNetwork32(std::uint32_t v) {
  return static_cast<std::uint32_t>(::htonl(v));
}
std::uint32_t networkToHost32(std::uint32_t v) {
  return static_cast<std::uint32_t>(::ntohl(v));
}
std::uint16_t hostToNetwork16(std::uint16_t v) {
  return ::htons(v);
}

SocketHandle createTcpSocket() {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    recordSocketError();
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(s);
}

int connectSocket(SocketHandle s, std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  sa.sin_addr.s_addr = address;
  if (::connect(toSocket(s), reinterpret_cast<const sockaddr*>(&sa),
                sizeof sa) == 0) {
    return 0;
  }
  return recordSocketError();
}

bool countsAsConnected(int code) {
  return code == WSAEWOULDBLOCK;
}

// A send to a reset peer fails with WSAECONNRESET; there is no signal to
// suppress.
long sendBytes(SocketHandle s, const void* data, std::size_t n) {
  const int sent =
      ::send(toSocket(s), static_cast<const char*>(data), clampCount(n), 0);
  if (sent == SOCKET_ERROR) {
    recordSocketError();
    return -1;
  }
  return sent;
}

// Windows Sockets hands over the queued bytes before a pending error, and
// nothing here batches: no error is ever held.
long receiveBytes(SocketHandle s, void* data, std::size_t n, ReceiveState*) {
  const int received =
      ::recv(toSocket(s), static_cast<char*>(data), clampCount(n), 0);
  if (received == SOCKET_ERROR) {
    recordSocketError();
    return -1;
  }
  return received;
}

long peekBytes(SocketHandle s, void* data, std::size_t n, ReceiveState*) {
  const int received =
      ::recv(toSocket(s), static_cast<char*>(data), clampCount(n), MSG_PEEK);
  if (received == SOCKET_ERROR) {
    recordSocketError();
    return -1;
  }
  return received;
}

long receiveBlocks(SocketHandle s, std::uint8_t* data, std::size_t block,
                   std::size_t count, std::size_t* sizes, ReceiveState* state) {
  // Windows Sockets has no batched receive for a stream: one receive.
  if (count == 0)
    return 0;
  const long received = receiveBytes(s, data, block, state);
  if (received < 0)
    return -1;
  sizes[0] = static_cast<std::size_t>(received);
  return 1;
}

bool querySocketType(SocketHandle s) {
  int type = 0;
  int length = sizeof type;
  if (::getsockopt(toSocket(s), SOL_SOCKET, SO_TYPE,
                   reinterpret_cast<char*>(&type), &length) != 0) {
    recordSocketError();
    return false;
  }
  return true;
}

void closeSocket(SocketHandle s) {
  ::closesocket(toSocket(s));
}

Failure classify(int code) {
  switch (code) {
    case WSAEINTR:
      return Failure::kInterrupted;
    case WSAEWOULDBLOCK:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
      return Failure::kTransient;
    default:
      return Failure::kFatal;
  }
}

// --- Memory --------------------------------------------------------------

std::uint8_t* reserveAddressSpace(std::size_t size) {
  return static_cast<std::uint8_t*>(
      ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
}

bool commitAddressSpace(std::uint8_t* base, std::size_t size, std::size_t) {
  // Pages already committed stay as they are.
  return ::VirtualAlloc(base, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// Windows cannot move pages: the caller copies them to a new reservation.
std::uint8_t* moveAddressSpace(std::uint8_t*, std::size_t, std::size_t*,
                               std::size_t) {
  return nullptr;
}

void releaseAddressSpace(std::uint8_t* base, std::size_t) {
  ::VirtualFree(base, 0, MEM_RELEASE);
}

// --- Time ------------------------------------------------------------------

// Sleep(INFINITE) would never return; the longest finite pause is one
// millisecond shorter.
void sleepMilliseconds(std::uint32_t ms) {
  ::Sleep(ms == INFINITE ? INFINITE - 1 : ms);
}

}  // namespace brindlefetch::os
