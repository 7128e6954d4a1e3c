// command_line_reader NAME: prints, as UTF-8 and followed by LF, the command
// line of the running process whose program file is NAME (say
// brindlefetch.exe), read from outside the way process viewers read it: the
// process parameters' CommandLine, found through the process environment
// block and copied with ReadProcessMemory. Exit status 1 when there is no
// such process or it cannot be read. Windows only: the check under Wine
// that the program blanks its --user and --pass values (scripts/
// windows-test.sh).
#include <windows.h>
#include <winternl.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

DWORD findProcess(const wchar_t* name) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return 0;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (::lstrcmpiW(entry.szExeFile, name) == 0) {
      found = entry.th32ProcessID;
      break;
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

bool readFrom(HANDLE process, const void* address, void* into,
              std::size_t size) {
  SIZE_T got = 0;
  return ::ReadProcessMemory(process, address, into, size, &got) && got == size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: command_line_reader NAME.exe\n");
    return 2;
  }
  wchar_t name[MAX_PATH];
  if (::MultiByteToWideChar(CP_ACP, 0, argv[1], -1, name, MAX_PATH) == 0) {
    return 2;
  }
  const DWORD id = findProcess(name);
  if (id == 0) {
    std::fprintf(stderr, "no process %s\n", argv[1]);
    return 1;
  }
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
  if (process == nullptr) {
    std::fprintf(stderr, "OpenProcess: %lu\n", ::GetLastError());
    return 1;
  }
  PROCESS_BASIC_INFORMATION basic;
  ULONG length = 0;
  PEB peb;
  RTL_USER_PROCESS_PARAMETERS parameters;
  std::wstring line;
  bool ok =
      ::NtQueryInformationProcess(process, ProcessBasicInformation, &basic,
                                  sizeof basic, &length) == 0 &&
      readFrom(process, basic.PebBaseAddress, &peb, sizeof peb) &&
      readFrom(process, peb.ProcessParameters, &parameters, sizeof parameters);
  if (ok) {
    line.resize(parameters.CommandLine.Length / sizeof(wchar_t));
    ok = readFrom(process, parameters.CommandLine.Buffer, line.data(),
                  line.size() * sizeof(wchar_t));
  }
  ::CloseHandle(process);
  if (!ok) {
    std::fprintf(stderr, "cannot read the command line of %lu\n", id);
    return 1;
  }
  std::string utf8;
  if (!line.empty()) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, line.data(),
                                           static_cast<int>(line.size()),
                                           nullptr, 0, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    ::WideCharToMultiByte(CP_UTF8, 0, line.data(),
                          static_cast<int>(line.size()), utf8.data(), size,
                          nullptr, nullptr);
  }
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
