// command_line_reader NAME: prints, as UTF-8 and each followed by LF, the
// command line of every running process whose program file is NAME (say
// brindlefetch.exe), read from outside the way process viewers read it: the
// process parameters' CommandLine, found through the process environment
// block and copied with ReadProcessMemory. Exit status 1 when no such
// process could be read (one that ends meanwhile is left out). Windows only:
// the whole-program case that checks under Wine that the program blanks its
// --user and --pass values (tests/credentials_test.cc) runs it; tests running
// at the same time pick their own program's line.
#include <windows.h>
#include <winternl.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::vector<DWORD> findProcesses(const wchar_t* name) {
  std::vector<DWORD> found;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return found;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (::lstrcmpiW(entry.szExeFile, name) == 0) {
      found.push_back(entry.th32ProcessID);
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

// The command line of process `id` as UTF-8; false when it cannot be read
// (the process may have ended meanwhile).
bool commandLineOf(DWORD id, std::string& utf8) {
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
  if (process == nullptr) {
    return false;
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
    return false;
  }
  utf8.clear();
  if (!line.empty()) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, line.data(),
                                           static_cast<int>(line.size()),
                                           nullptr, 0, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    ::WideCharToMultiByte(CP_UTF8, 0, line.data(),
                          static_cast<int>(line.size()), utf8.data(), size,
                          nullptr, nullptr);
  }
  return true;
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
  const std::vector<DWORD> ids = findProcesses(name);
  if (ids.empty()) {
    std::fprintf(stderr, "no process %s\n", argv[1]);
    return 1;
  }
  bool any = false;
  for (const DWORD id : ids) {
    std::string line;
    if (commandLineOf(id, line)) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      any = true;
    }
  }
  if (!any) {
    std::fprintf(stderr, "cannot read the command line of any %s\n", argv[1]);
    return 1;
  }
  return 0;
}
